/*
 * Polls an Esplora server and turns the difference between two snapshots into events. The watch
 * functions add entries to two maps holding what was last reported; poll() fetches the tip and the
 * state of every entry, builds new maps beside the old ones, and compares them pair by pair. The
 * new maps and tip replace the old only after all answers have been read, so an error on the way
 * loses no change.
 */
#include "chain/watcher.hpp"

#include "chain/esplora_json.hpp"

#include <algorithm>

namespace ln::chain {
namespace {

// A confirmed status without a height counts as unconfirmed, since no depth could be worked out
// from it. A missing hash becomes an empty string, which same_block() accepts as a match for any
// hash at that height.
std::optional<BlockRef> block_of(const TxStatus& status) {
    if (!status.confirmed || !status.block_height) return std::nullopt;
    return BlockRef{*status.block_height, status.block_hash.value_or("")};
}

// Blocks are told apart by hash; a server that leaves the hash out is compared by height alone.
bool same_block(const BlockRef& a, const BlockRef& b) {
    return a.height == b.height && (a.hash.empty() || b.hash.empty() || a.hash == b.hash);
}

// Used instead of the defaulted ==, which would see a change whenever the server gives a hash once
// and leaves it out the next time. A spender moving from the mempool into a block does count as a
// change.
bool same_spend(const WatchedSpend& a, const WatchedSpend& b) {
    if (a.spending_txid != b.spending_txid || a.block.has_value() != b.block.has_value()) return false;
    return !a.block || same_block(*a.block, *b.block);
}

// A transaction in the tip block has one confirmation. A block the server put above the tip it
// gave a moment earlier (a block arrived between the two answers) counts as the tip.
std::uint32_t confirmations_at(const BlockRef& block, std::uint32_t tip_height) {
    // With the tip at 105, a block at 103 gives 105 - 103 + 1 = 3. For a block at 106 the unsigned
    // subtraction would wrap, hence the fixed 1.
    return tip_height >= block.height ? tip_height - block.height + 1 : 1;
}

// What the newest answer about a transaction changes in what was reported.
void compare_tx(const std::string& txid, const WatchedTx& before, const WatchedTx& now,
                std::vector<ChainEvent>& events) {
    if (now.block) {
        // Another block is reported as a new confirmation even if the depth is equal, so a
        // reorganisation between two polls gives one TxConfirmed and no TxUnconfirmed before it.
        if (!before.block || !same_block(*before.block, *now.block)) {
            events.push_back(TxConfirmed{txid, *now.block, now.confirmations});
        } else if (before.confirmations != now.confirmations) {
            events.push_back(TxConfirmationsChanged{txid, *now.block, now.confirmations});
        }
    } else if (before.block || (before.known && !now.known)) {
        // Reached on losing the block or on vanishing from the server. A transaction that merely
        // appears in the mempool produces no event.
        events.push_back(TxUnconfirmed{txid, now.known});
    }
}

void compare_spend(const Outpoint& outpoint, const std::optional<WatchedSpend>& before,
                   const std::optional<WatchedSpend>& now, std::vector<ChainEvent>& events) {
    if (now) {
        // A spender replaced by another gives a single OutpointSpent for the new one, without an
        // OutpointUnspent for the old.
        if (!before || !same_spend(*before, *now)) {
            events.push_back(OutpointSpent{outpoint, now->spending_txid, now->spending_vin, now->block});
        }
    } else if (before) {
        events.push_back(OutpointUnspent{outpoint, before->spending_txid});
    }
}

}  // namespace

Result<void> ChainWatcher::watch_tx(std::string_view txid, std::optional<BlockRef> reported) {
    auto id = read_hash(txid);
    if (!id) return fail("cannot watch transaction '" + std::string(txid.substr(0, 80)) + "': not a txid");
    auto [it, inserted] = txs_.try_emplace(*id);
    // Only a new entry takes over the caller's block; an existing one keeps what polls have found.
    // The confirmations stay 0, so the first poll that finds the same block sends
    // TxConfirmationsChanged rather than TxConfirmed.
    if (inserted && reported) {
        it->second.known = true;
        it->second.block = std::move(reported);
    }
    return {};
}

void ChainWatcher::unwatch_tx(std::string_view txid) {
    auto id = read_hash(txid);
    // Text that is no txid can never have been added, so it is ignored.
    if (id) txs_.erase(*id);
}

Result<void> ChainWatcher::watch_outpoint(const Outpoint& outpoint, std::optional<WatchedSpend> reported) {
    auto id = read_hash(outpoint.txid);
    if (!id) return fail("cannot watch output '" + outpoint.txid.substr(0, 80) + "': not a txid");
    // Leaves an output that is already watched, and its known spend, untouched.
    outpoints_.try_emplace(Outpoint{*id, outpoint.vout}, std::move(reported));
    return {};
}

void ChainWatcher::unwatch_outpoint(const Outpoint& outpoint) {
    auto id = read_hash(outpoint.txid);
    if (id) outpoints_.erase(Outpoint{*id, outpoint.vout});
}

Result<std::vector<ChainEvent>> ChainWatcher::poll(EsploraClient& client, std::size_t max_parallel) {
    auto height = client.tip_height();
    if (!height) return std::unexpected(height.error());
    auto hash = client.tip_hash();
    if (!hash) return std::unexpected(hash.error());
    const BlockRef tip{*height, std::move(*hash)};

    std::vector<std::string> txids;
    // This list fixes the order of the requests: statuses[i] below belongs to txids[i], and the
    // same holds for outpoints and spends.
    for (const auto& [txid, watched] : txs_) txids.push_back(txid);
    auto statuses = client.find_tx_statuses(txids, max_parallel);
    std::vector<Outpoint> outpoints;
    for (const auto& [outpoint, spend] : outpoints_) outpoints.push_back(outpoint);
    auto spends = client.outspends(outpoints, max_parallel);

    // Everything is read before anything changes: a failed poll leaves the state as it was.
    auto next_txs = txs_;
    for (std::size_t i = 0; i < txids.size(); ++i) {
        if (!statuses[i]) return std::unexpected(statuses[i].error());
        // Starts from an empty record, so a block or depth from the previous poll cannot linger
        // when the transaction is now unconfirmed or unknown.
        WatchedTx now;
        now.known = statuses[i]->has_value();
        if (now.known) now.block = block_of(**statuses[i]);
        if (now.block) now.confirmations = confirmations_at(*now.block, tip.height);
        next_txs[txids[i]] = std::move(now);
    }
    auto next_outpoints = outpoints_;
    for (std::size_t i = 0; i < outpoints.size(); ++i) {
        if (!spends[i]) return std::unexpected(spends[i].error());
        std::optional<WatchedSpend> now;
        if (spends[i]->spent && spends[i]->txid) {
            now = WatchedSpend{*spends[i]->txid, spends[i]->vin,
                               spends[i]->status ? block_of(*spends[i]->status) : std::nullopt};
        }
        next_outpoints[outpoints[i]] = std::move(now);
    }

    std::vector<ChainEvent> events;
    // at() finds every key because next_txs began as a copy of txs_ and gained none. The
    // comparison needs the old maps, so it has to come before the moves below.
    for (const auto& [txid, now] : next_txs) compare_tx(txid, txs_.at(txid), now, events);
    for (const auto& [outpoint, now] : next_outpoints)
        compare_spend(outpoint, outpoints_.at(outpoint), now, events);
    tip_ = tip;
    txs_ = std::move(next_txs);
    outpoints_ = std::move(next_outpoints);
    return events;
}

}  // namespace ln::chain
