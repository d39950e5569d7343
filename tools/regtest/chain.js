// The regtest chain for tests: a bcoin full node in memory, in this process, with Bitcoin
// Core's regtest address formats, a miner and a funded wallet of the harness's own.
'use strict';

const bcoin = require('bcoin');
const networks = require('bcoin/lib/protocol/networks');

const COINBASE_MATURITY = 100;
// Segwit activates at height 432 on bcoin's regtest; mine a little past it.
const START_HEIGHT = 440;
// bcoin's miner never takes transactions below 2 sat/vB; the harness pays more.
const HARNESS_FEE_RATE_SAT_PER_KVB = 5000;
// Bitcoin Core's incremental relay fee: what a replacement must add per vbyte of its own.
const INCREMENTAL_RELAY_SAT_PER_KVB = 1000;

// Core's regtest prefixes (bcrt1…, m/n…, 2…, WIF 0xef), which our wallet uses. They must be
// set before bcoin creates its regtest network object.
function use_core_regtest_prefixes() {
    const regtest = networks.regtest;
    regtest.keyPrefix.privkey = 0xef;
    regtest.keyPrefix.xpubkey = 0x043587cf;
    regtest.keyPrefix.xprivkey = 0x04358394;
    regtest.keyPrefix.xpubkey58 = 'tpub';
    regtest.keyPrefix.xprivkey58 = 'tprv';
    regtest.addressPrefix.pubkeyhash = 0x6f;
    regtest.addressPrefix.scripthash = 0xc4;
    regtest.addressPrefix.bech32 = 'bcrt';
}

// Serialises the operations that pick coins, so two sends never choose the same coin.
class Lock {
    constructor() { this.tail = Promise.resolve(); }
    run(job) {
        const result = this.tail.then(job, job);
        this.tail = result.catch(() => {});
        return result;
    }
}

class RegtestChain {
    static async create() {
        use_core_regtest_prefixes();
        const node = new bcoin.FullNode({
            network: 'regtest',
            memory: true,
            listen: false,
            workers: false,
            indexTX: true,
            indexAddress: true,
            logLevel: 'error',
            logConsole: false,
        });
        // bcoin's own HTTP/RPC server is not wanted: it would bind a fixed port (clashing with
        // any other chain on the machine) and its broadcast reports false success.
        node.http.open = async () => {};
        node.http.close = async () => {};
        await node.open();
        const chain = new RegtestChain(node);
        await chain.mine(START_HEIGHT, chain.address);
        return chain;
    }

    constructor(node) {
        this.node = node;
        this.network = node.network;
        this.ring = bcoin.KeyRing.generate(true);
        this.ring.witness = true;
        this.address = this.ring.getAddress('string', this.network);
        this.lock = new Lock();
        // Test knob (POST /regtest/min-mine-rate): blocks take only transactions whose package
        // (with their unconfirmed ancestors) pays at least this, as a busy mainnet's would; 0 takes
        // all. sat per 1000 vbytes.
        this.min_mine_rate = 0;
        const miner = node.miner;
        const assemble = miner.assemble.bind(miner);
        miner.assemble = (attempt) => {
            assemble(attempt);
            if (this.min_mine_rate > 0) this.drop_cheap(attempt);
        };
    }

    // Keeps in a block template only the transactions whose ancestor package pays the minimum
    // rate, and the ancestors of those (a child may pay for its parent, as in Bitcoin Core).
    drop_cheap(attempt) {
        const items = new Map(attempt.items.map((item) => [item.hash, item]));
        const ancestors = (item, seen) => {
            for (const { prevout } of item.tx.inputs) {
                const parent = items.get(prevout.hash);
                if (parent && !seen.has(parent.hash)) {
                    seen.add(parent.hash);
                    ancestors(parent, seen);
                }
            }
            return seen;
        };
        const keep = new Set();
        for (const item of attempt.items) {
            const family = ancestors(item, new Set());
            let fee = item.fee;
            let size = item.tx.getVirtualSize();
            for (const hash of family) {
                fee += items.get(hash).fee;
                size += items.get(hash).tx.getVirtualSize();
            }
            if (fee * 1000 >= this.min_mine_rate * size) {
                keep.add(item.hash);
                for (const hash of family) keep.add(hash);
            }
        }
        attempt.items = attempt.items.filter((item) => keep.has(item.hash));
        attempt.fees = attempt.items.reduce((sum, item) => sum + item.fee, 0);
        attempt.refresh();
    }

    async close() { await this.node.close(); }

    tip() { return this.node.chain.tip; }

    parse_address(text) {
        if (typeof text !== 'string' || text.length === 0 || text.length > 100) {
            throw new Error('address missing or too long');
        }
        return bcoin.Address.fromString(text, this.network);
    }

    // Mines `count` blocks paying `address` (the harness's own when absent) and returns their
    // hashes. Mempool transactions that pay enough go into the first block.
    async mine(count, address) {
        return this.lock.run(async () => {
            const target = address ? this.parse_address(address) : this.parse_address(this.address);
            const hashes = [];
            for (let i = 0; i < count; i++) {
                const block = await this.node.miner.mineBlock(null, target);
                const entry = await this.node.chain.add(block);
                if (!entry) throw new Error('the chain refused a mined block');
                hashes.push(entry.rhash());
            }
            return hashes;
        });
    }

    // Sends `sats` to `address` from the harness's wallet and returns the transaction. Only
    // confirmed, mature coins are spent, so a send never waits on another.
    async send(address, sats) {
        return this.lock.run(async () => {
            const target = this.parse_address(address);
            const mtx = new bcoin.MTX();
            mtx.addOutput(target, sats);
            await mtx.fund(await this.spendable_coins(), {
                changeAddress: this.address,
                rate: HARNESS_FEE_RATE_SAT_PER_KVB,
            });
            mtx.sign(this.ring);
            const tx = mtx.toTX();
            await this.submit(tx);
            return tx;
        });
    }

    async spendable_coins() {
        const height = this.tip().height;
        const script = this.ring.getAddress().toString(this.network);
        const coins = await this.node.getCoinsByAddress([this.ring.getAddress()]);
        return coins.filter((coin) => coin.height !== -1
            && (!coin.coinbase || height + 1 - coin.height >= COINBASE_MATURITY)
            && coin.getAddress().toString(this.network) === script);
    }

    // Puts a transaction into the mempool. bcoin's own broadcast paths report success even
    // for rejected transactions; addTX throws with the real reason. The very same transaction
    // sent again while it waits in the mempool is accepted, as Bitcoin Core does: both sides of
    // a cooperative close broadcast it, often at the same moment, and the second must not hear
    // of a failure. bcoin looks for a known transaction only once it holds that transaction's
    // lock, so the repeat is recognised from its refusal, not by looking first.
    async submit(tx) {
        let missing;
        try {
            missing = await this.node.mempool.addTX(tx);
        } catch (err) {
            const waiting = this.node.mempool.getEntry(tx.hash('hex'));
            if (err.reason === 'txn-already-in-mempool' && waiting
                && waiting.tx.witnessHash('hex') === tx.witnessHash('hex')) return;
            if (err.reason !== 'bad-txns-inputs-spent') throw err;
            missing = await this.replace(tx);
        }
        if (missing && missing.length > 0) {
            throw new Error('missing inputs (orphan transaction)');
        }
    }
}

// bcoin refuses every double spend of its mempool; Bitcoin Core (full RBF, its default since
// version 28) replaces the transactions `tx` conflicts with, and their descendants, when `tx` pays
// a higher feerate than each one it conflicts with, at least their fees together, and on top the
// incremental relay fee for its own size. Refused otherwise with Core's reason.
RegtestChain.prototype.replace = async function replace(tx) {
    const mempool = this.node.mempool;
    const conflicts = new Map();
    for (const { prevout } of tx.inputs) {
        const spender = mempool.getSpent(prevout.hash, prevout.index);
        if (spender) conflicts.set(spender.txid(), spender);
    }
    const evicted = new Map(conflicts);
    for (const entry of conflicts.values())
        for (const descendant of mempool.getDescendants(entry)) evicted.set(descendant.txid(), descendant);
    const view = await mempool.getCoinView(tx);
    const fee = tx.getFee(view);
    const vsize = tx.getVirtualSize();
    const rate = (fee * 1000) / vsize;
    let replaced_fees = 0;
    for (const entry of evicted.values()) replaced_fees += entry.fee;
    const refuse = (why) => {
        const err = new Error(why);
        err.reason = 'insufficient fee';
        throw err;
    };
    for (const entry of conflicts.values()) {
        if (rate <= (entry.fee * 1000) / entry.size) {
            refuse(`insufficient fee, rejecting replacement ${tx.txid()}; new feerate ${rate} <= old feerate`);
        }
    }
    if (fee < replaced_fees + Math.ceil((vsize * INCREMENTAL_RELAY_SAT_PER_KVB) / 1000)) {
        refuse(`insufficient fee, rejecting replacement ${tx.txid()}, not enough additional fees to relay; ${fee} < ${replaced_fees} + relay`);
    }
    const removed = [...evicted.values()].map((entry) => entry.tx);
    for (const entry of conflicts.values()) mempool.evictEntry(entry);
    try {
        return await mempool.addTX(tx);
    } catch (err) {
        // The replacement failed after all: the transactions it was to replace come back.
        for (const old of removed) {
            try {
                await mempool.addTX(old);
            } catch (ignored) {
                // no longer fits
            }
        }
        throw err;
    }
};

module.exports = { RegtestChain };
