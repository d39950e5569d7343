#!/usr/bin/env node
// Starts the regtest chain and its Esplora facade on loopback, and its Electrum server when asked.
//   node server.js [--host 127.0.0.1] [--port 3000] [--ready-file PATH]
//                  [--electrum-port PORT [--electrum-file PATH]]
// Port 0 picks a free port. Once the chain is past segwit activation and both servers listen,
// the Electrum server's HOST:PORT is written to the electrum file and then the Esplora URL is
// printed (and written to the ready file, when given): the ready file appears last.
'use strict';

const fs = require('fs');
const { RegtestChain } = require('./chain');
const { EsploraFacade } = require('./esplora');
const { ElectrumServer } = require('./electrum');

function parse_args(argv) {
    const options = {
        host: '127.0.0.1', port: 3000, ready_file: null, electrum_port: null, electrum_file: null,
    };
    for (let i = 0; i < argv.length; i += 2) {
        const [flag, value] = [argv[i], argv[i + 1]];
        if (value === undefined) throw new Error(`${flag} needs a value`);
        if (flag === '--host') options.host = value;
        else if (flag === '--port') options.port = Number(value);
        else if (flag === '--ready-file') options.ready_file = value;
        else if (flag === '--electrum-port') options.electrum_port = Number(value);
        else if (flag === '--electrum-file') options.electrum_file = value;
        else throw new Error(`unknown option ${flag}`);
    }
    for (const [flag, port] of [['--port', options.port], ['--electrum-port', options.electrum_port]]) {
        if (port !== null && (!Number.isInteger(port) || port < 0 || port > 65535)) {
            throw new Error(`${flag} must be a number from 0 to 65535`);
        }
    }
    if (options.electrum_file && options.electrum_port === null) {
        throw new Error('--electrum-file needs --electrum-port');
    }
    return options;
}

function write_atomically(path, text) {
    fs.writeFileSync(`${path}.tmp`, text);
    fs.renameSync(`${path}.tmp`, path);
}

async function main() {
    const options = parse_args(process.argv.slice(2));
    const chain = await RegtestChain.create();
    const facade = new EsploraFacade(chain);
    const server = await facade.listen(options.host, options.port);
    const url = `http://${options.host}:${server.address().port}`;
    let electrum = null;
    let electrum_server = null;
    if (options.electrum_port !== null) {
        electrum = new ElectrumServer(chain);
        electrum_server = await electrum.listen(options.host, options.electrum_port);
        const address = `${options.host}:${electrum_server.address().port}`;
        if (options.electrum_file) write_atomically(options.electrum_file, `${address}\n`);
        console.log(`Electrum server at ${address}`);
    }
    if (options.ready_file) write_atomically(options.ready_file, `${url}\n`);
    console.log(`regtest chain at height ${chain.tip().height}, Esplora at ${url}`);

    const shut_down = async () => {
        server.close();
        if (electrum_server) {
            electrum_server.close();
            electrum.close_sessions();
        }
        await chain.close();
        process.exit(0);
    };
    process.on('SIGTERM', shut_down);
    process.on('SIGINT', shut_down);
}

main().catch((err) => {
    console.error(`regtest: ${err.stack || err}`);
    process.exit(1);
});
