/*
 * Answers the channel code's questions about chain and wallet by translating between its types and
 * those of the Esplora client and the on-chain wallet. Source errors are passed up, while a
 * transaction the source does not know or an unspent output is a normal, empty result. Depths are
 * worked out from the current tip on each call and nothing is cached here, so two answers may rest
 * on different tips.
 */
#include "node/node_chain_access.hpp"

#include <algorithm>

namespace ln {
namespace {

// Matches by case-sensitive substring, because servers wrap the reason in other text. Missing or
// spent inputs count as well, so a successful broadcast does not prove that the transaction was
// accepted; its depth has to be asked for.
bool already_known(const std::string& reason) {
    for (const char* known : {"already in block chain", "already known", "txn-already", "already have",
                              "bad-txns-inputs-missingorspent", "transaction already"})
        if (reason.find(known) != std::string::npos) return true;
    return false;
}

}  // namespace

Result<channel::FundingTx> NodeChainAccess::fund(const bitcoin::Script& script, std::uint64_t amount_sat) {
    auto funding = wallet_.prepare_funding(esplora_, script, amount_sat);
    if (!funding) return std::unexpected(funding.error());
    return channel::FundingTx{std::move(funding->tx), funding->output_index};
}

void NodeChainAccess::release_funding(const bitcoin::Hash256& txid) {
    (void)wallet_.release_funding(bitcoin::hash_to_hex(txid));
}

std::vector<bitcoin::Hash256> NodeChainAccess::reserved_fundings() {
    std::vector<bitcoin::Hash256> txids;
    // Entries that do not parse as a txid are left out, not reported.
    for (const auto& text : wallet_.reserved_funding_txids())
        if (auto txid = bitcoin::hash_from_hex(text)) txids.push_back(*txid);
    return txids;
}

Result<void> NodeChainAccess::broadcast(const bitcoin::Transaction& tx, bool is_funding) {
    if (is_funding) {
        // Funding transactions go through the wallet, and its errors are returned as they are,
        // without the already_known filter below.
        auto sent = wallet_.broadcast_funding(esplora_, tx);
        if (!sent) return std::unexpected(sent.error());
        return {};
    }
    auto sent = esplora_.broadcast(tx.serialize());
    if (!sent && !already_known(sent.error().message)) return std::unexpected(sent.error());
    return {};
}

Result<bitcoin::Script> NodeChainAccess::new_close_script() { return wallet_.new_change_script(); }

Result<std::uint32_t> NodeChainAccess::feerate_per_kw() {
    auto table = fee_estimates();
    if (!table) return std::unexpected(table.error());
    return channel::channel_feerate(*table);
}

Result<std::map<std::uint32_t, std::uint32_t>> NodeChainAccess::fee_estimates() {
    auto estimates = esplora_.fee_estimates();
    if (!estimates) return std::unexpected(estimates.error());
    std::map<std::uint32_t, std::uint32_t> table;
    // One vbyte is 4 weight units, so sat per vbyte times 250 gives sat per 1000 weight: 10
    // becomes 2500, while 1 would be 250 and is raised to 253. Clamping before the cast keeps the
    // value within 32 bits.
    for (const auto& [blocks, sat_per_vbyte] : *estimates)
        table.emplace(blocks, static_cast<std::uint32_t>(std::clamp(sat_per_vbyte * 250.0, 253.0, 2'000'000.0)));
    return table;
}

Result<std::uint32_t> NodeChainAccess::tip_height() { return esplora_.tip_height(); }

Result<channel::TxDepth> NodeChainAccess::depth_of(const chain::EsploraTx& tx, std::optional<std::uint32_t> vout) {
    channel::TxDepth depth;
    // Unconfirmed needs no tip, so this returns without asking the server.
    if (!tx.status.confirmed || !tx.status.block_height) {
        depth.confirmations = 0;
        return depth;
    }
    auto tip = esplora_.tip_height();
    if (!tip) return std::unexpected(tip.error());
    const std::uint32_t height = *tx.status.block_height;
    // The block holding the transaction counts as the first confirmation: height 100 gives 1 at
    // tip 100 and 3 at tip 102. A tip below the height, possible as the two come from separate
    // requests, gives 0 and not an unsigned wrap.
    depth.confirmations = *tip >= height ? *tip - height + 1 : 0;
    if (vout && tx.status.block_hash) {
        auto txids = esplora_.block_txids(*tx.status.block_hash);
        if (!txids) return std::unexpected(txids.error());
        const auto at = std::find(txids->begin(), txids->end(), tx.txid);
        // Packs block height, position in the block and output index as BOLT 7 does, 24, 16 and 16
        // bits. Height 800000, position 5, output 1 is 800000x5x1. If the block's list lacks the
        // txid, the id is left unset.
        if (at != txids->end())
            depth.short_channel_id = (std::uint64_t{height} << 40) |
                                     (static_cast<std::uint64_t>(at - txids->begin()) << 16) | (*vout & 0xffff);
    }
    return depth;
}

Result<channel::TxDepth> NodeChainAccess::output_depth(const bitcoin::Hash256& txid, std::uint32_t vout,
                                                       const bitcoin::Script& script, std::uint64_t amount_sat) {
    auto tx = esplora_.find_tx(bitcoin::hash_to_hex(txid));
    if (!tx) return std::unexpected(tx.error());
    // Not found is a default depth, not an error, so callers can tell it from a source that
    // failed.
    if (!*tx) return channel::TxDepth{};
    // Checked before indexing, since vout comes from the caller.
    if (vout >= (*tx)->outputs.size()) {
        channel::TxDepth wrong;
        wrong.wrong_output = "it has no output " + std::to_string(vout);
        return wrong;
    }
    const auto& output = (*tx)->outputs[vout];
    // Both amount and script must match; the message is the same whichever one differs.
    if (output.value != amount_sat || output.script_pubkey != script) {
        channel::TxDepth wrong;
        wrong.wrong_output = "output " + std::to_string(vout) + " pays " + std::to_string(output.value) +
                             " sat to another script than the channel's " + std::to_string(amount_sat) + " sat";
        return wrong;
    }
    return depth_of(**tx, vout);
}

Result<channel::TxDepth> NodeChainAccess::tx_depth(const bitcoin::Hash256& txid) {
    auto tx = esplora_.find_tx(bitcoin::hash_to_hex(txid));
    if (!tx) return std::unexpected(tx.error());
    if (!*tx) return channel::TxDepth{};
    // Without an output index no short channel id is built, which saves fetching the block's
    // txids.
    return depth_of(**tx, std::nullopt);
}

Result<std::optional<channel::OutputSpend>> NodeChainAccess::spend_of(const bitcoin::OutPoint& outpoint) {
    auto spend = esplora_.outspend(bitcoin::hash_to_hex(outpoint.txid), outpoint.index);
    if (!spend) return std::unexpected(spend.error());
    if (!spend->spent || !spend->txid) return std::optional<channel::OutputSpend>{};
    auto txid = bitcoin::hash_from_hex(*spend->txid);
    if (!txid) return std::unexpected(txid.error());
    // A spend still in the mempool is reported with 0 confirmations, which differs from the empty
    // result for an unspent output.
    channel::OutputSpend out{*txid, 0};
    if (spend->status && spend->status->confirmed && spend->status->block_height) {
        auto tip = esplora_.tip_height();
        if (!tip) return std::unexpected(tip.error());
        const auto height = *spend->status->block_height;
        out.confirmations = *tip >= height ? *tip - height + 1 : 0;
    }
    return std::optional<channel::OutputSpend>{out};
}

Result<bitcoin::Transaction> NodeChainAccess::transaction(const bitcoin::Hash256& txid) {
    auto raw = esplora_.tx_raw(bitcoin::hash_to_hex(txid));
    if (!raw) return std::unexpected(raw.error());
    auto tx = bitcoin::Transaction::parse(*raw);
    if (!tx) return std::unexpected(tx.error());
    // The server's bytes must be the transaction asked for.
    if (tx->txid() != txid) return fail("the chain source sent another transaction than " + bitcoin::hash_to_hex(txid));
    return tx;
}

}  // namespace ln
