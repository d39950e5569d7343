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
            throw err;
        }
        if (missing && missing.length > 0) {
            throw new Error('missing inputs (orphan transaction)');
        }
    }
}

module.exports = { RegtestChain };
