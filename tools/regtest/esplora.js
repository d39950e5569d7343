// The Esplora facade: the subset of the Esplora HTTP API that our node library's client speaks,
// answered from the in-process regtest chain, plus test-only endpoints under /regtest/.
'use strict';

const http = require('http');
const bcoin = require('bcoin');

const CONFIRMED_PAGE = 25;
const MEMPOOL_PAGE = 50;
const MAX_BODY_BYTES = 8 * 1024 * 1024;

// bcoin's fee estimator gives nothing useful on regtest; every target gets a fixed rate at or
// above the 2 sat/vB below which bcoin never mines.
const BASE_FEE_TABLE = {
    1: 25.0, 2: 20.0, 3: 12.5, 4: 10.0, 5: 8.0, 6: 6.25, 7: 5.5, 8: 5.0, 9: 4.5, 10: 4.0,
    11: 3.9, 12: 3.8, 13: 3.7, 14: 3.6, 15: 3.5, 16: 3.4, 17: 3.3, 18: 3.2, 19: 3.1, 20: 3.0,
    21: 3.0, 22: 3.0, 23: 3.0, 24: 3.0, 25: 3.0, 144: 2.5, 504: 2.0, 1008: 2.0,
};
// What both servers quote; POST /regtest/fees scales it in place (tests of fee updates).
const FEE_TABLE = { ...BASE_FEE_TABLE };

// bcoin's script type names as Esplora spells them.
const ESPLORA_TYPES = {
    pubkeyhash: 'p2pkh', scripthash: 'p2sh', witnesspubkeyhash: 'v0_p2wpkh',
    witnessscripthash: 'v0_p2wsh', pubkey: 'p2pk', multisig: 'multisig', nulldata: 'op_return',
};

class HttpError extends Error {
    constructor(status, message) {
        super(message);
        this.status = status;
    }
}

const HEX64 = /^[0-9a-fA-F]{64}$/;

// Esplora shows hashes byte-reversed; bcoin keys them in internal order.
function internal_hash(text) {
    if (!HEX64.test(text)) throw new HttpError(400, 'Invalid hex string');
    return Buffer.from(text, 'hex').reverse().toString('hex');
}

function display_hash(internal) {
    return Buffer.from(internal, 'hex').reverse().toString('hex');
}

class EsploraFacade {
    constructor(chain) {
        this.chain = chain;
        this.node = chain.node;
        this.requests = 0;
        this.routes = [
            ['GET', /^\/blocks\/tip\/height$/, () => this.text(String(this.chain.tip().height))],
            ['GET', /^\/blocks\/tip\/hash$/, () => this.text(this.chain.tip().rhash())],
            ['GET', /^\/block-height\/(\d{1,10})$/, (m) => this.block_hash(Number(m[1]))],
            ['GET', /^\/block\/([^/]+)\/header$/, (m) => this.block_header(m[1])],
            ['GET', /^\/block\/([^/]+)\/txids$/, (m) => this.block_txids(m[1])],
            ['GET', /^\/address\/([^/]+)\/txs$/, (m) => this.address_txs(m[1], true, true, null)],
            ['GET', /^\/address\/([^/]+)\/txs\/chain$/, (m) => this.address_txs(m[1], false, true, null)],
            ['GET', /^\/address\/([^/]+)\/txs\/chain\/([^/]+)$/,
                (m) => this.address_txs(m[1], false, true, m[2])],
            ['GET', /^\/address\/([^/]+)\/txs\/mempool$/, (m) => this.address_txs(m[1], true, false, null)],
            ['GET', /^\/tx\/([^/]+)$/, (m) => this.tx_json(m[1])],
            ['GET', /^\/tx\/([^/]+)\/hex$/, (m) => this.tx_hex(m[1])],
            ['GET', /^\/tx\/([^/]+)\/status$/, (m) => this.tx_status(m[1])],
            ['GET', /^\/tx\/([^/]+)\/outspend\/(\d{1,10})$/, (m) => this.outspend(m[1], Number(m[2]))],
            ['POST', /^\/tx$/, (m, body) => this.broadcast(body)],
            ['GET', /^\/fee-estimates$/, () => this.json(FEE_TABLE)],
            ['POST', /^\/regtest\/mine$/, (m, body) => this.regtest_mine(body)],
            ['POST', /^\/regtest\/send$/, (m, body) => this.regtest_send(body)],
            ['POST', /^\/regtest\/invalidate$/, (m, body) => this.regtest_invalidate(body)],
            ['POST', /^\/regtest\/fees$/, (m, body) => this.regtest_fees(body)],
            ['POST', /^\/regtest\/min-mine-rate$/, (m, body) => this.regtest_min_mine_rate(body)],
            ['GET', /^\/regtest\/stats$/, () => this.json({ requests: this.requests })],
        ];
    }

    text(body, status = 200) { return { status, type: 'text/plain', body }; }
    json(value, status = 200) { return { status, type: 'application/json', body: JSON.stringify(value) }; }

    listen(host, port) {
        const server = http.createServer((req, res) => this.handle(req, res));
        return new Promise((resolve, reject) => {
            server.once('error', reject);
            server.listen(port, host, () => resolve(server));
        });
    }

    handle(req, res) {
        this.requests++;
        let size = 0;
        const chunks = [];
        req.on('data', (chunk) => {
            size += chunk.length;
            if (size > MAX_BODY_BYTES) {
                this.reply(res, this.text('request body too large', 413));
                req.destroy();
                return;
            }
            chunks.push(chunk);
        });
        req.on('end', async () => {
            if (size > MAX_BODY_BYTES) return;
            let answer;
            try {
                answer = await this.route(req.method, req.url, Buffer.concat(chunks).toString('utf8'));
            } catch (err) {
                const status = err instanceof HttpError ? err.status : 400;
                answer = this.text(err.message || String(err), status);
            }
            this.reply(res, answer);
        });
    }

    reply(res, answer) {
        if (res.headersSent) return;
        res.writeHead(answer.status, { 'Content-Type': answer.type });
        res.end(answer.body);
    }

    async route(method, url, body) {
        const path = url.split('?')[0];
        for (const [want, pattern, handler] of this.routes) {
            const match = pattern.exec(path);
            if (match && want === method) return handler(match, body);
        }
        throw new HttpError(404, 'Not found');
    }

    async block_hash(height) {
        const entry = await this.node.chain.getEntry(height);
        if (!entry) throw new HttpError(404, 'Block not found');
        return this.text(entry.rhash());
    }

    async block_txids(hash_text) {
        const block = await this.node.chain.getBlock(internal_hash(hash_text));
        if (!block) throw new HttpError(404, 'Block not found');
        return this.json(block.txs.map((tx) => tx.txid()));
    }

    async block_header(hash_text) {
        const entry = await this.node.chain.getEntry(internal_hash(hash_text));
        if (!entry) throw new HttpError(404, 'Block not found');
        return this.text(entry.toHeaders().toHead().toString('hex'));
    }

    async find_meta(txid_text) {
        const meta = await this.node.getMeta(internal_hash(txid_text));
        if (!meta) throw new HttpError(404, 'Transaction not found');
        return meta;
    }

    async tx_hex(txid_text) {
        const meta = await this.find_meta(txid_text);
        return this.text(meta.tx.toRaw().toString('hex'));
    }

    async tx_status(txid_text) {
        return this.json(this.status_of(await this.find_meta(txid_text)));
    }

    async tx_json(txid_text) {
        const meta = await this.find_meta(txid_text);
        return this.json(this.describe(meta, await this.node.getMetaView(meta)));
    }

    // Like Esplora: an output nobody is seen spending (unknown ones included) is unspent.
    async outspend(txid_text, vout) {
        const hash = internal_hash(txid_text);
        const unspent = this.json({ spent: false });
        const meta = await this.node.getMeta(hash);
        if (!meta || vout >= meta.tx.outputs.length) return unspent;
        const waiting = this.node.mempool.getSpent(hash, vout);
        if (waiting) return this.json(this.spender(waiting.tx, hash, vout, { confirmed: false }));
        if (meta.height === -1 || await this.node.chain.getCoin(hash, vout)) return unspent;
        // Spent in a block: bcoin keeps no spender index, so the blocks from the output's own
        // onwards are searched (a regtest chain is short).
        for (let height = meta.height; height <= this.chain.tip().height; height++) {
            const entry = await this.node.chain.getEntry(height);
            const block = entry && await this.node.chain.getBlock(entry.hash);
            if (!block) continue;
            for (const tx of block.txs) {
                const found = this.spender(tx, hash, vout, {
                    confirmed: true, block_height: height, block_hash: entry.rhash(), block_time: entry.time,
                });
                if (found) return this.json(found);
            }
        }
        return unspent;
    }

    spender(tx, hash, vout, status) {
        const vin = tx.inputs.findIndex((input) => input.prevout.hash === hash && input.prevout.index === vout);
        if (vin === -1) return null;
        return { spent: true, txid: tx.txid(), vin, status };
    }

    status_of(meta) {
        if (meta.height === -1) return { confirmed: false };
        return {
            confirmed: true,
            block_height: meta.height,
            block_hash: display_hash(meta.block),
            block_time: meta.time,
        };
    }

    describe_output(output) {
        const address = output.getAddress();
        const described = {
            scriptpubkey: output.script.toRaw().toString('hex'),
            scriptpubkey_type: ESPLORA_TYPES[output.getType()] || 'unknown',
            value: output.value,
        };
        if (address) described.scriptpubkey_address = address.toString(this.chain.network);
        return described;
    }

    // The Esplora transaction format, with each input's previous output from `view`.
    describe(meta, view) {
        const tx = meta.tx;
        const coinbase = tx.isCoinbase();
        const vin = tx.inputs.map((input) => {
            const entry = {
                txid: display_hash(input.prevout.hash),
                vout: input.prevout.index,
                is_coinbase: coinbase,
                scriptsig: input.script.toRaw().toString('hex'),
                witness: input.witness.items.map((item) => item.toString('hex')),
                sequence: input.sequence,
                prevout: null,
            };
            const output = coinbase ? null : view.getOutputFor(input);
            if (output) entry.prevout = this.describe_output(output);
            return entry;
        });
        const fee = coinbase ? 0 : tx.getFee(view);
        return {
            txid: tx.txid(),
            version: tx.version,
            locktime: tx.locktime,
            size: tx.getSize(),
            weight: tx.getWeight(),
            fee,
            vin,
            vout: tx.outputs.map((output) => this.describe_output(output)),
            status: this.status_of(meta),
        };
    }

    // Transactions touching `address_text`, newest first: mempool ones (at most 50) and/or a
    // page of 25 confirmed ones after `last_seen`. bcoin indexes addresses by hash alone, so
    // P2PKH and P2WPKH of one key share an entry: matches are checked against the script.
    async address_txs(address_text, with_mempool, with_chain, last_seen) {
        let address;
        try {
            address = this.chain.parse_address(decodeURIComponent(address_text));
        } catch (err) {
            throw new HttpError(400, 'Invalid Bitcoin address');
        }
        const script = bcoin.Script.fromAddress(address).toRaw().toString('hex');
        const metas = await this.node.getMetaByAddress([address]);
        const mempool = [];
        const confirmed = [];
        for (const meta of metas) {
            const view = await this.node.getMetaView(meta);
            const described = this.describe(meta, view);
            const touches = described.vout.some((o) => o.scriptpubkey === script)
                || described.vin.some((i) => i.prevout && i.prevout.scriptpubkey === script);
            if (!touches) continue;
            if (meta.height === -1) mempool.push({ meta, described });
            else confirmed.push({ meta, described });
        }
        mempool.sort((a, b) => b.meta.mtime - a.meta.mtime);
        confirmed.sort((a, b) => (b.meta.height - a.meta.height) || (b.meta.index - a.meta.index));

        let start = 0;
        if (last_seen !== null) {
            if (!HEX64.test(last_seen)) throw new HttpError(400, 'Invalid hex string');
            const at = confirmed.findIndex((item) => item.described.txid === last_seen.toLowerCase());
            if (at === -1) throw new HttpError(422, 'last_seen_txid not found in the history');
            start = at + 1;
        }
        const page = [];
        if (with_mempool) page.push(...mempool.slice(0, MEMPOOL_PAGE));
        if (with_chain) page.push(...confirmed.slice(start, start + CONFIRMED_PAGE));
        return this.json(page.map((item) => item.described));
    }

    // Broadcast through mempool.addTX, so a rejection is real and its reason reaches the caller.
    async broadcast(body) {
        const text = body.trim();
        if (!/^([0-9a-fA-F]{2})+$/.test(text)) throw new HttpError(400, 'Invalid hex string');
        let tx;
        try {
            tx = bcoin.TX.fromRaw(Buffer.from(text, 'hex'));
        } catch (err) {
            throw new HttpError(400, `TX decode failed: ${err.message}`);
        }
        try {
            await this.chain.submit(tx);
        } catch (err) {
            const reason = err.reason ? `${err.reason} (${err.message})` : err.message;
            throw new HttpError(400, `transaction rejected: ${reason}`);
        }
        return this.text(tx.txid());
    }

    parse_json(body) {
        try {
            const value = JSON.parse(body);
            if (value && typeof value === 'object') return value;
        } catch (err) {
            // fall through
        }
        throw new HttpError(400, 'body must be a JSON object');
    }

    // Scales every fee estimate by `scale` (1 restores the table), as a busier or quieter
    // mempool would.
    regtest_fees(body) {
        const request = this.parse_json(body);
        const scale = request.scale;
        if (typeof scale !== 'number' || !(scale >= 0.1 && scale <= 1000)) {
            throw new HttpError(400, 'scale must be a number from 0.1 to 1000');
        }
        for (const [target, rate] of Object.entries(BASE_FEE_TABLE)) FEE_TABLE[target] = rate * scale;
        return this.json(FEE_TABLE);
    }

    // Blocks mined from now on take only transactions whose package pays at least `sat_per_vb`
    // (0 takes all again), as a busy mainnet's would: a transaction that pays too little waits.
    regtest_min_mine_rate(body) {
        const request = this.parse_json(body);
        const rate = request.sat_per_vb;
        if (typeof rate !== 'number' || !(rate >= 0 && rate <= 100000)) {
            throw new HttpError(400, 'sat_per_vb must be a number from 0 to 100000');
        }
        this.chain.min_mine_rate = Math.round(rate * 1000);
        return this.json({ sat_per_kvb: this.chain.min_mine_rate });
    }

    async regtest_mine(body) {
        const request = this.parse_json(body);
        const blocks = request.blocks === undefined ? 1 : request.blocks;
        if (!Number.isSafeInteger(blocks) || blocks < 1 || blocks > 1000) {
            throw new HttpError(400, 'blocks must be a whole number from 1 to 1000');
        }
        const hashes = await this.chain.mine(blocks, request.address);
        return this.json({ hashes, height: this.chain.tip().height });
    }

    // Like Bitcoin Core's invalidateblock: the block and its descendants leave the chain and
    // their transactions go back to the mempool (those that still fit it). With "drop": true they
    // do not: the competing branch's miners never saw them, so a conflicting transaction may
    // take their place.
    async regtest_invalidate(body) {
        const request = this.parse_json(body);
        if (typeof request.hash !== 'string') throw new HttpError(400, 'hash must be a block hash');
        if (request.drop !== undefined && typeof request.drop !== 'boolean') {
            throw new HttpError(400, 'drop must be true or false');
        }
        const hash = internal_hash(request.hash);
        return this.chain.lock.run(async () => {
            const chain = this.node.chain;
            const entry = await chain.getEntry(hash);
            if (!entry || !(await chain.isMainChain(entry))) throw new HttpError(404, 'Block not found');
            if (entry.height === 0) throw new HttpError(400, 'the genesis block stays');
            const txs = [];
            for (let height = entry.height; height <= chain.tip.height; height++) {
                const block = await chain.getBlock((await chain.getEntry(height)).hash);
                txs.push(...block.txs.filter((tx) => !tx.isCoinbase()));
            }
            await chain.invalidate(hash);
            // bcoin's reset empties the mempool but leaves its idea of the tip behind, and the
            // miner refuses to build on a mismatch.
            this.node.mempool.tip = chain.tip.hash;
            for (const tx of request.drop ? [] : txs) {
                try {
                    await this.chain.submit(tx);
                } catch (err) {
                    // It no longer fits (say, it spent a coinbase of the removed blocks): dropped.
                }
            }
            return this.json({ height: chain.tip.height, hash: chain.tip.rhash() });
        });
    }

    async regtest_send(body) {
        const request = this.parse_json(body);
        if (!Number.isSafeInteger(request.sats) || request.sats <= 0) {
            throw new HttpError(400, 'sats must be a positive whole number');
        }
        const tx = await this.chain.send(request.address, request.sats);
        return this.json({ txid: tx.txid(), hex: tx.toRaw().toString('hex') });
    }
}

module.exports = { EsploraFacade, FEE_TABLE };
