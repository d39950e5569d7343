#!/usr/bin/env node
// Starts the regtest chain and its Esplora facade on loopback.
//   node server.js [--host 127.0.0.1] [--port 3000] [--ready-file PATH]
// Port 0 picks a free port. Once the chain is past segwit activation and the facade listens,
// the URL is printed (and written to the ready file, when given).
'use strict';

const fs = require('fs');
const { RegtestChain } = require('./chain');
const { EsploraFacade } = require('./esplora');

function parse_args(argv) {
    const options = { host: '127.0.0.1', port: 3000, ready_file: null };
    for (let i = 0; i < argv.length; i += 2) {
        const [flag, value] = [argv[i], argv[i + 1]];
        if (value === undefined) throw new Error(`${flag} needs a value`);
        if (flag === '--host') options.host = value;
        else if (flag === '--port') options.port = Number(value);
        else if (flag === '--ready-file') options.ready_file = value;
        else throw new Error(`unknown option ${flag}`);
    }
    if (!Number.isInteger(options.port) || options.port < 0 || options.port > 65535) {
        throw new Error('--port must be a number from 0 to 65535');
    }
    return options;
}

async function main() {
    const options = parse_args(process.argv.slice(2));
    const chain = await RegtestChain.create();
    const facade = new EsploraFacade(chain);
    const server = await facade.listen(options.host, options.port);
    const url = `http://${options.host}:${server.address().port}`;
    if (options.ready_file) {
        fs.writeFileSync(`${options.ready_file}.tmp`, `${url}\n`);
        fs.renameSync(`${options.ready_file}.tmp`, options.ready_file);
    }
    console.log(`regtest chain at height ${chain.tip().height}, Esplora at ${url}`);

    const shut_down = async () => {
        server.close();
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
