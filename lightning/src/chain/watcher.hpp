// Follows chosen transactions and outputs on the chain through an Esplora server: how deep each
// transaction is buried and in which block, and whether each output is spent and by what. The
// owner polls it (no threads, no timers) and gets only what changed since the last poll; the
// whole state is a plain value, so it can be copied, inspected and rebuilt after a restart.
#pragma once

#include "chain/esplora_client.hpp"
#include "chain/esplora_types.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ln::chain {

struct BlockRef {
    std::uint32_t height = 0;
    std::string hash;

    bool operator==(const BlockRef&) const = default;
};

//! The transaction is in a block it was not reported in before: newly confirmed, or moved to
//! another block by a reorganisation.
struct TxConfirmed {
    std::string txid;
    BlockRef block;
    std::uint32_t confirmations = 0;
};

//! The transaction is still in the block last reported, now under a different number of blocks.
struct TxConfirmationsChanged {
    std::string txid;
    BlockRef block;
    std::uint32_t confirmations = 0;
};

//! A transaction reported confirmed is in no block any more (a reorganisation), or one the
//! server knew is gone from it altogether (dropped from its mempool).
struct TxUnconfirmed {
    std::string txid;
    //! Whether the server still knows the transaction (waiting in its mempool).
    bool known = false;
};

//! The output is spent by a transaction not reported before, or its spender's block changed.
struct OutpointSpent {
    Outpoint outpoint;
    std::string spending_txid;
    std::optional<std::uint32_t> spending_vin;
    //! The spending transaction's block, when it is confirmed.
    std::optional<BlockRef> block;
};

//! An output reported spent is unspent again: its spender left the chain and the mempool.
struct OutpointUnspent {
    Outpoint outpoint;
    std::string former_spending_txid;
};

using ChainEvent =
    std::variant<TxConfirmed, TxConfirmationsChanged, TxUnconfirmed, OutpointSpent, OutpointUnspent>;

//! What was last reported about a watched transaction.
struct WatchedTx {
    //! Whether the server knew the transaction at the last poll (false before the first).
    //! Esplora itself answers "unconfirmed" for transactions it has never seen, so there this
    //! tells "in no block" only; servers that answer 404 (like the regtest facade) tell more.
    bool known = false;
    std::optional<BlockRef> block;
    std::uint32_t confirmations = 0;
};

//! What was last reported about a watched output: its spender, if any.
struct WatchedSpend {
    std::string spending_txid;
    std::optional<std::uint32_t> spending_vin;
    std::optional<BlockRef> block;

    bool operator==(const WatchedSpend&) const = default;
};

class ChainWatcher {
public:
    //! Watches a transaction. `reported` is the block the caller already knows it in (from
    //! before a restart), so the next poll reports only a change; without it, a confirmed
    //! transaction is reported at the next poll. Watching a watched transaction again changes
    //! nothing. Fails for a txid that is not 64 hex digits.
    Result<void> watch_tx(std::string_view txid, std::optional<BlockRef> reported = {});
    void unwatch_tx(std::string_view txid);

    //! Watches an output; `reported` is the spend the caller already knows of.
    Result<void> watch_outpoint(const Outpoint& outpoint, std::optional<WatchedSpend> reported = {});
    void unwatch_outpoint(const Outpoint& outpoint);

    //! Asks the server for the chain tip, then about each watched transaction and output, and
    //! returns what changed: transactions first, then outputs, each in txid order. A
    //! transaction the server does not know is not an error: it stays unconfirmed. When any
    //! request fails the poll fails with its message and the state stays as it was, so the
    //! next poll reports everything this one would have.
    Result<std::vector<ChainEvent>> poll(EsploraClient& client, std::size_t max_parallel = 8);

    //! The chain tip at the last successful poll.
    const std::optional<BlockRef>& tip() const { return tip_; }
    const std::map<std::string, WatchedTx, std::less<>>& txs() const { return txs_; }
    const std::map<Outpoint, std::optional<WatchedSpend>>& outpoints() const { return outpoints_; }

private:
    std::optional<BlockRef> tip_;
    std::map<std::string, WatchedTx, std::less<>> txs_;
    std::map<Outpoint, std::optional<WatchedSpend>> outpoints_;
};

}  // namespace ln::chain
