// The history of every script on the regtest chain, keyed the Electrum way: sha256 of the
// scriptPubKey, byte-reversed, in hex. bcoin's own address index is keyed by address hash and
// cannot answer a script hash, so this one is built from the blocks and the mempool.
'use strict';

const crypto = require('crypto');

function script_hash(script) {
    return crypto.createHash('sha256').update(script.toRaw()).digest().reverse().toString('hex');
}

function display_hash(internal) {
    return Buffer.from(internal, 'hex').reverse().toString('hex');
}

function outpoint_key(prevout) {
    return `${prevout.hash}:${prevout.index}`;
}

class ScriptIndex {
    constructor(node) {
        this.node = node;
        this.reset();
        this.mempool = { history: new Map(), fees: new Map() };
        this.running = null;
    }

    reset() {
        // Block hashes already indexed, by height: a mismatch with the chain means a reorg.
        this.block_hashes = [];
        // Every output ever confirmed, so a spend can be traced to the script it spends.
        this.outputs = new Map();
        // Confirmed history per script: {txid, height}, in block order.
        this.history = new Map();
    }

    // Brings the index up to the chain's tip and mempool. Concurrent callers share one pass.
    sync() {
        if (!this.running) {
            this.running = this.catch_up().finally(() => { this.running = null; });
        }
        return this.running;
    }

    async catch_up() {
        const chain = this.node.chain;
        const tip = chain.tip;
        if (!(await this.still_on_main_chain())) this.reset();
        for (let height = this.block_hashes.length; height <= tip.height; height++) {
            const entry = await chain.getEntry(height);
            const block = await chain.getBlock(entry.hash);
            if (!block) throw new Error(`block ${height} is missing`);
            this.add_block(block, height);
            this.block_hashes.push(entry.hash);
        }
        this.index_mempool();
    }

    async still_on_main_chain() {
        const top = this.block_hashes.length - 1;
        if (top < 0) return true;
        const hash = await this.node.chain.getHash(top);
        return hash === this.block_hashes[top];
    }

    add_block(block, height) {
        for (const tx of block.txs) {
            const touched = this.touched_scripts(tx, (key) => this.outputs.get(key));
            tx.outputs.forEach((output, index) => {
                this.outputs.set(`${tx.hash('hex')}:${index}`, script_hash(output.script));
            });
            for (const hash of touched) {
                const list = this.history.get(hash) || [];
                list.push({ txid: tx.txid(), height });
                this.history.set(hash, list);
            }
        }
    }

    // The script hashes a transaction pays to or spends from, each once.
    touched_scripts(tx, find_spent) {
        const touched = new Set();
        for (const output of tx.outputs) touched.add(script_hash(output.script));
        if (!tx.isCoinbase()) {
            for (const input of tx.inputs) {
                const spent = find_spent(outpoint_key(input.prevout));
                if (spent) touched.add(spent);
            }
        }
        return touched;
    }

    // The mempool is small on regtest: it is indexed afresh each pass. A transaction with an
    // unconfirmed parent gets height -1, others 0, as Electrum expects.
    index_mempool() {
        const entries = [...this.node.mempool.map.values()];
        const pending_outputs = new Map();
        for (const entry of entries) {
            entry.tx.outputs.forEach((output, index) => {
                pending_outputs.set(`${entry.tx.hash('hex')}:${index}`, script_hash(output.script));
            });
        }
        const history = new Map();
        const fees = new Map();
        entries.sort((a, b) => (a.tx.txid() < b.tx.txid() ? -1 : 1));
        for (const entry of entries) {
            const tx = entry.tx;
            const unconfirmed_parent = tx.inputs.some((input) => pending_outputs.has(outpoint_key(input.prevout)));
            const touched = this.touched_scripts(tx,
                (key) => this.outputs.get(key) || pending_outputs.get(key));
            fees.set(tx.txid(), entry.fee);
            for (const hash of touched) {
                const list = history.get(hash) || [];
                list.push({ txid: tx.txid(), height: unconfirmed_parent ? -1 : 0 });
                history.set(hash, list);
            }
        }
        this.mempool = { history, fees };
    }

    // Confirmed entries in block order, then mempool ones (with their fee).
    history_of(hash) {
        const confirmed = this.history.get(hash) || [];
        const pending = (this.mempool.history.get(hash) || []).map((item) => (
            { ...item, fee: this.mempool.fees.get(item.txid) }));
        return [...confirmed, ...pending];
    }

    // The Electrum status: sha256 of "txid:height:" for each history entry, or null.
    status_of(hash) {
        const history = this.history_of(hash);
        if (history.length === 0) return null;
        const text = history.map((item) => `${item.txid}:${item.height}:`).join('');
        return crypto.createHash('sha256').update(text).digest('hex');
    }

    // The script's outputs not spent by any transaction of its history (confirmed or not).
    async unspent_of(hash) {
        const history = this.history_of(hash);
        const spent = new Set();
        const candidates = [];
        for (const item of history) {
            const meta = await this.node.getMeta(display_hash(item.txid));
            if (!meta) continue;
            const tx = meta.tx;
            if (!tx.isCoinbase()) {
                for (const input of tx.inputs) spent.add(outpoint_key(input.prevout));
            }
            tx.outputs.forEach((output, index) => {
                if (script_hash(output.script) === hash) {
                    candidates.push({ key: `${tx.hash('hex')}:${index}`, txid: item.txid, index,
                        height: item.height, value: output.value });
                }
            });
        }
        // A spend always touches the script it spends, so its spender is in this history.
        return candidates.filter((coin) => !spent.has(coin.key));
    }
}

module.exports = { ScriptIndex, script_hash, display_hash };
