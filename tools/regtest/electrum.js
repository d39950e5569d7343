// An Electrum-protocol server (protocol 1.4: newline-delimited JSON-RPC 2.0 over plain TCP)
// answered from the in-process regtest chain, so an independent Electrum wallet can use it.
// Subscribers are told of a new tip or a changed script status by polling every half second.
'use strict';

const crypto = require('crypto');
const net = require('net');
const bcoin = require('bcoin');
const { FEE_TABLE } = require('./esplora');
const { ScriptIndex, display_hash } = require('./script-index');

const PROTOCOL_VERSION = '1.4';
const SERVER_NAME = 'korvalt-regtest 1.0';
const POLL_MS = 500;
const MAX_LINE_BYTES = 16 * 1024 * 1024;
const MAX_HEADERS = 2016;
const SATS_PER_BTC = 100000000;
const RELAY_FEE_SAT_PER_KVB = 1000;

// JSON-RPC error codes: the standard ones, and 1 for a well-formed request the server refuses
// (what Electrum servers answer for an unknown transaction or a rejected broadcast).
const PARSE_ERROR = -32700;
const INVALID_REQUEST = -32600;
const METHOD_NOT_FOUND = -32601;
const INVALID_PARAMS = -32602;
const BAD_REQUEST = 1;

class RpcError extends Error {
    constructor(code, message) {
        super(message);
        this.code = code;
    }
}

const HEX64 = /^[0-9a-fA-F]{64}$/;

function hash_param(value, what) {
    if (typeof value !== 'string' || !HEX64.test(value)) {
        throw new RpcError(INVALID_PARAMS, `${what} must be 64 hex digits`);
    }
    return value.toLowerCase();
}

function height_param(value, what) {
    if (!Number.isSafeInteger(value) || value < 0) {
        throw new RpcError(INVALID_PARAMS, `${what} must be a non-negative whole number`);
    }
    return value;
}

function no_checkpoint(cp_height) {
    if (cp_height !== undefined && cp_height !== 0) {
        throw new RpcError(BAD_REQUEST, 'checkpoint proofs are not served on regtest');
    }
}

function sha256d(data) {
    const once = crypto.createHash('sha256').update(data).digest();
    return crypto.createHash('sha256').update(once).digest();
}

// The merkle branch of the transaction at `pos` among a block's transaction hashes (internal
// byte order), as Electrum wants it: display-order hex, from the leaves up.
function merkle_branch(hashes, pos) {
    let level = hashes.map((hash) => Buffer.from(hash, 'hex'));
    let index = pos;
    const branch = [];
    while (level.length > 1) {
        if (level.length % 2 === 1) level.push(level[level.length - 1]);
        branch.push(Buffer.from(level[index ^ 1]).reverse().toString('hex'));
        const next = [];
        for (let i = 0; i < level.length; i += 2) next.push(sha256d(Buffer.concat([level[i], level[i + 1]])));
        level = next;
        index >>= 1;
    }
    return branch;
}

function btc_per_kvb(sat_per_vb) {
    return Number(((sat_per_vb * 1000) / SATS_PER_BTC).toFixed(8));
}

// The fixed fee table of the Esplora facade, by the nearest target at or below the one asked.
function fee_for_target(blocks) {
    const targets = Object.keys(FEE_TABLE).map(Number).filter((t) => t <= blocks);
    if (targets.length === 0) return -1;
    return btc_per_kvb(FEE_TABLE[Math.max(...targets)]);
}

class ElectrumSession {
    constructor(server, socket) {
        this.server = server;
        this.socket = socket;
        this.buffer = '';
        this.wants_headers = false;
        this.last_tip = null;
        // Subscribed script hashes and the status last told to this client.
        this.scripts = new Map();
        this.queue = Promise.resolve();
        socket.setEncoding('utf8');
        socket.on('data', (chunk) => this.receive(chunk));
        socket.on('error', () => socket.destroy());
        socket.on('close', () => server.sessions.delete(this));
    }

    receive(chunk) {
        this.buffer += chunk;
        if (this.buffer.length > MAX_LINE_BYTES && this.buffer.indexOf('\n') === -1) {
            this.socket.destroy();
            return;
        }
        let end;
        while ((end = this.buffer.indexOf('\n')) !== -1) {
            const line = this.buffer.slice(0, end).trim();
            this.buffer = this.buffer.slice(end + 1);
            // Requests are answered in order, so a client never sees replies overtake each other.
            if (line.length > 0) {
                this.queue = this.queue.then(() => this.answer_line(line)).catch((err) => {
                    console.error(`electrum: ${err.stack || err}`);
                    this.socket.destroy();
                });
            }
        }
    }

    send(message) {
        if (!this.socket.destroyed) this.socket.write(`${JSON.stringify(message)}\n`);
    }

    notify(method, params) {
        this.send({ jsonrpc: '2.0', method, params });
    }

    async answer_line(line) {
        let message;
        try {
            message = JSON.parse(line);
        } catch (err) {
            this.send({ jsonrpc: '2.0', error: { code: PARSE_ERROR, message: 'invalid JSON' }, id: null });
            return;
        }
        if (Array.isArray(message)) {
            if (message.length === 0) {
                this.send({ jsonrpc: '2.0', error: { code: INVALID_REQUEST, message: 'empty batch' }, id: null });
                return;
            }
            const replies = [];
            for (const request of message) {
                const reply = await this.answer(request);
                if (reply) replies.push(reply);
            }
            if (replies.length > 0) this.send(replies);
            return;
        }
        const reply = await this.answer(message);
        if (reply) this.send(reply);
    }

    // One request's reply, or null for a notification (no id).
    async answer(request) {
        const has_id = request && typeof request === 'object' && 'id' in request;
        const id = has_id ? request.id : null;
        try {
            if (!request || typeof request !== 'object' || typeof request.method !== 'string') {
                throw new RpcError(INVALID_REQUEST, 'not a JSON-RPC request');
            }
            const params = request.params === undefined ? [] : request.params;
            if (!Array.isArray(params)) throw new RpcError(INVALID_PARAMS, 'params must be a list');
            const result = await this.server.call(this, request.method, params);
            return has_id ? { jsonrpc: '2.0', result: result === undefined ? null : result, id } : null;
        } catch (err) {
            if (!has_id && request && typeof request === 'object' && 'method' in request) return null;
            const code = err instanceof RpcError ? err.code : BAD_REQUEST;
            return { jsonrpc: '2.0', error: { code, message: err.message || String(err) }, id };
        }
    }
}

class ElectrumServer {
    constructor(chain) {
        this.chain = chain;
        this.node = chain.node;
        this.index = new ScriptIndex(this.node);
        this.sessions = new Set();
        this.timer = null;
        this.methods = {
            'server.version': (s, p) => this.version(p),
            'server.banner': () => 'Korvalt regtest chain (bcoin, in memory)',
            'server.donation_address': () => '',
            'server.peers.subscribe': () => [],
            'server.ping': () => null,
            'server.features': () => this.features(),
            'blockchain.headers.subscribe': (s) => this.subscribe_headers(s),
            'blockchain.block.header': (s, p) => this.block_header(p[0], p[1]),
            'blockchain.block.headers': (s, p) => this.block_headers(p[0], p[1], p[2]),
            'blockchain.estimatefee': (s, p) => this.estimate_fee(p[0]),
            'blockchain.relayfee': () => btc_per_kvb(RELAY_FEE_SAT_PER_KVB / 1000),
            'mempool.get_fee_histogram': () => this.fee_histogram(),
            'blockchain.scripthash.subscribe': (s, p) => this.subscribe_script(s, p[0]),
            'blockchain.scripthash.unsubscribe': (s, p) => this.unsubscribe_script(s, p[0]),
            'blockchain.scripthash.get_history': (s, p) => this.script_history(p[0]),
            'blockchain.scripthash.get_mempool': (s, p) => this.script_mempool(p[0]),
            'blockchain.scripthash.get_balance': (s, p) => this.script_balance(p[0]),
            'blockchain.scripthash.listunspent': (s, p) => this.script_unspent(p[0]),
            'blockchain.transaction.get': (s, p) => this.transaction(p[0], p[1]),
            'blockchain.transaction.get_merkle': (s, p) => this.merkle(p[0], p[1]),
            'blockchain.transaction.broadcast': (s, p) => this.broadcast(p[0]),
        };
    }

    listen(host, port) {
        const server = net.createServer((socket) => this.sessions.add(new ElectrumSession(this, socket)));
        return new Promise((resolve, reject) => {
            server.once('error', reject);
            server.listen(port, host, () => {
                this.timer = setInterval(() => this.poll().catch((err) => {
                    console.error(`electrum: ${err.stack || err}`);
                }), POLL_MS);
                server.on('close', () => clearInterval(this.timer));
                resolve(server);
            });
        });
    }

    close_sessions() {
        for (const session of this.sessions) session.socket.destroy();
    }

    async call(session, method, params) {
        const handler = this.methods[method];
        if (!handler) throw new RpcError(METHOD_NOT_FOUND, `unknown method "${method}"`);
        return handler(session, params);
    }

    version(params) {
        const wanted = params[1] === undefined ? PROTOCOL_VERSION : params[1];
        const [min, max] = Array.isArray(wanted) ? wanted : [wanted, wanted];
        const number = (text) => String(text).split('.').map(Number);
        const compare = (a, b) => {
            const [x, y] = [number(a), number(b)];
            for (let i = 0; i < Math.max(x.length, y.length); i++) {
                if ((x[i] || 0) !== (y[i] || 0)) return (x[i] || 0) - (y[i] || 0);
            }
            return 0;
        };
        if (compare(min, PROTOCOL_VERSION) > 0 || compare(max, PROTOCOL_VERSION) < 0) {
            throw new RpcError(BAD_REQUEST, `unsupported protocol version: ${JSON.stringify(wanted)}`);
        }
        return [SERVER_NAME, PROTOCOL_VERSION];
    }

    async features() {
        const genesis = await this.node.chain.getEntry(0);
        return {
            genesis_hash: genesis.rhash(),
            hosts: {},
            protocol_min: PROTOCOL_VERSION,
            protocol_max: PROTOCOL_VERSION,
            pruning: null,
            server_version: SERVER_NAME,
            hash_function: 'sha256',
        };
    }

    tip_header() {
        const tip = this.node.chain.tip;
        return { height: tip.height, hex: tip.toHeaders().toHead().toString('hex') };
    }

    subscribe_headers(session) {
        session.wants_headers = true;
        const tip = this.tip_header();
        session.last_tip = tip.hex;
        return tip;
    }

    async header_at(height) {
        const entry = await this.node.chain.getEntry(height);
        return entry ? entry.toHeaders().toHead() : null;
    }

    async block_header(height, cp_height) {
        height_param(height, 'height');
        no_checkpoint(cp_height);
        const header = await this.header_at(height);
        if (!header) throw new RpcError(BAD_REQUEST, `height ${height} out of range`);
        return header.toString('hex');
    }

    async block_headers(start, count, cp_height) {
        height_param(start, 'start_height');
        height_param(count, 'count');
        no_checkpoint(cp_height);
        const last = Math.min(start + Math.min(count, MAX_HEADERS), this.node.chain.tip.height + 1);
        const headers = [];
        for (let height = start; height < last; height++) headers.push(await this.header_at(height));
        return { hex: Buffer.concat(headers).toString('hex'), count: headers.length, max: MAX_HEADERS };
    }

    estimate_fee(blocks) {
        height_param(blocks, 'number');
        return fee_for_target(blocks);
    }

    // [fee rate sat/vB, total vsize] pairs, highest rate first, one per distinct rate.
    fee_histogram() {
        const sizes = new Map();
        for (const entry of this.node.mempool.map.values()) {
            const rate = Math.floor(entry.fee / entry.size);
            sizes.set(rate, (sizes.get(rate) || 0) + entry.size);
        }
        return [...sizes.entries()].sort((a, b) => b[0] - a[0]);
    }

    async subscribe_script(session, hash_text) {
        const hash = hash_param(hash_text, 'scripthash');
        await this.index.sync();
        const status = this.index.status_of(hash);
        session.scripts.set(hash, status);
        return status;
    }

    unsubscribe_script(session, hash_text) {
        return session.scripts.delete(hash_param(hash_text, 'scripthash'));
    }

    async script_history(hash_text) {
        const hash = hash_param(hash_text, 'scripthash');
        await this.index.sync();
        return this.index.history_of(hash).map((item) => {
            const entry = { tx_hash: item.txid, height: item.height };
            if (item.height <= 0) entry.fee = item.fee;
            return entry;
        });
    }

    async script_mempool(hash_text) {
        const history = await this.script_history(hash_text);
        return history.filter((item) => item.height <= 0);
    }

    async script_unspent(hash_text) {
        const hash = hash_param(hash_text, 'scripthash');
        await this.index.sync();
        const coins = await this.index.unspent_of(hash);
        return coins.map((coin) => ({
            tx_hash: coin.txid, tx_pos: coin.index, height: coin.height, value: coin.value,
        }));
    }

    async script_balance(hash_text) {
        const coins = await this.script_unspent(hash_text);
        const sum = (list) => list.reduce((total, coin) => total + coin.value, 0);
        return {
            confirmed: sum(coins.filter((coin) => coin.height > 0)),
            unconfirmed: sum(coins.filter((coin) => coin.height <= 0)),
        };
    }

    async transaction(txid_text, verbose) {
        const txid = hash_param(txid_text, 'tx_hash');
        if (verbose) throw new RpcError(BAD_REQUEST, 'verbose transactions are not served');
        const meta = await this.node.getMeta(display_hash(txid));
        if (!meta) throw new RpcError(BAD_REQUEST, `no such transaction ${txid}`);
        return meta.tx.toRaw().toString('hex');
    }

    async merkle(txid_text, height) {
        const txid = hash_param(txid_text, 'tx_hash');
        height_param(height, 'height');
        const entry = await this.node.chain.getEntry(height);
        const block = entry ? await this.node.chain.getBlock(entry.hash) : null;
        if (!block) throw new RpcError(BAD_REQUEST, `no block at height ${height}`);
        const hashes = block.txs.map((tx) => tx.hash('hex'));
        const pos = hashes.indexOf(display_hash(txid));
        if (pos === -1) throw new RpcError(BAD_REQUEST, `tx ${txid} is not in the block at height ${height}`);
        return { block_height: height, merkle: merkle_branch(hashes, pos), pos };
    }

    // Through mempool.addTX like the Esplora facade, so a rejection carries the chain's reason.
    async broadcast(hex) {
        if (typeof hex !== 'string' || !/^([0-9a-fA-F]{2})+$/.test(hex)) {
            throw new RpcError(INVALID_PARAMS, 'raw_tx must be hex');
        }
        let tx;
        try {
            tx = bcoin.TX.fromRaw(Buffer.from(hex, 'hex'));
        } catch (err) {
            throw new RpcError(BAD_REQUEST, `TX decode failed: ${err.message}`);
        }
        try {
            await this.chain.submit(tx);
        } catch (err) {
            const reason = err.reason ? `${err.reason} (${err.message})` : err.message;
            throw new RpcError(BAD_REQUEST, `the transaction was rejected by network rules.\n\n${reason}\n[${hex}]`);
        }
        return tx.txid();
    }

    // Tells subscribers about a new tip first, so a script's new confirmation never arrives
    // before the header its merkle proof needs.
    async poll() {
        if (this.sessions.size === 0) return;
        await this.index.sync();
        const tip = this.tip_header();
        for (const session of this.sessions) {
            if (session.wants_headers && session.last_tip !== tip.hex) {
                session.last_tip = tip.hex;
                session.notify('blockchain.headers.subscribe', [tip]);
            }
        }
        const statuses = new Map();
        for (const session of this.sessions) {
            for (const [hash, told] of session.scripts) {
                if (!statuses.has(hash)) statuses.set(hash, this.index.status_of(hash));
                const status = statuses.get(hash);
                if (status !== told) {
                    session.scripts.set(hash, status);
                    session.notify('blockchain.scripthash.subscribe', [hash, status]);
                }
            }
        }
    }
}

module.exports = { ElectrumServer, merkle_branch };
