// What the channel manager needs from the chain and the on-chain wallet, behind one interface:
// the node implements it over its Esplora client and wallet, tests over a fake. Every call runs
// on the node's loop and may wait for the chain source.
#pragma once

#include "bitcoin/script.hpp"
#include "bitcoin/transaction.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ln::channel {

struct FundingTx {
    bitcoin::Transaction tx;
    std::uint32_t output_index = 0;
};

//! Where a transaction stands on the chain.
struct TxDepth {
    //! 0 while unconfirmed; absent when the chain source does not know the transaction.
    std::optional<std::uint32_t> confirmations;
    //! BOLT 7's short channel id of an output of a confirmed transaction: block height, index
    //! of the transaction in its block, output index.
    std::optional<std::uint64_t> short_channel_id;
    //! The transaction exists but its output does not pay what the channel expects (a funder
    //! that lied about its funding): why, in words.
    std::optional<std::string> wrong_output;
};

//! The transaction that spends an output, and how deep it is.
struct OutputSpend {
    bitcoin::Hash256 txid{};
    //! 0 while unconfirmed.
    std::uint32_t confirmations = 0;
};

//! Our channels' own fees (commitments, closes) aim at confirming within this many blocks.
inline constexpr std::uint32_t CHANNEL_FEE_TARGET_BLOCKS = 6;

//! The rate in `table` (blocks → sat/kw) for CHANNEL_FEE_TARGET_BLOCKS: that target's, else the
//! nearest faster one's, else the first; the relay floor for an empty table.
inline std::uint32_t channel_feerate(const std::map<std::uint32_t, std::uint32_t>& table) {
    std::uint32_t rate = table.empty() ? 253 : table.begin()->second;
    for (const auto& [blocks, per_kw] : table)
        if (blocks <= CHANNEL_FEE_TARGET_BLOCKS) rate = per_kw;
    return rate;
}

class ChainAccess {
public:
    virtual ~ChainAccess() = default;

    //! A signed transaction paying `amount_sat` to `script` from the wallet, not broadcast; its
    //! inputs stay reserved until broadcast_funding or release_funding.
    virtual Result<FundingTx> fund(const bitcoin::Script& script, std::uint64_t amount_sat) = 0;
    virtual void release_funding(const bitcoin::Hash256& txid) = 0;
    //! The funding transactions whose inputs are still reserved (an open cut short by a crash).
    virtual std::vector<bitcoin::Hash256> reserved_fundings() = 0;
    //! Broadcasts a transaction; one the chain already has counts as sent.
    virtual Result<void> broadcast(const bitcoin::Transaction& tx, bool is_funding) = 0;
    //! A fresh script of the wallet for a cooperative close output.
    virtual Result<bitcoin::Script> new_close_script() = 0;
    //! The chain's feerate estimate for the next few blocks.
    virtual Result<std::uint32_t> feerate_per_kw() = 0;
    //! The chain's estimates by confirmation target: blocks → sat/kw. A source that knows one rate
    //! quotes it for every target.
    virtual Result<std::map<std::uint32_t, std::uint32_t>> fee_estimates() {
        auto rate = feerate_per_kw();
        if (!rate) return std::unexpected(rate.error());
        return std::map<std::uint32_t, std::uint32_t>{{1, *rate}};
    }
    virtual Result<std::uint32_t> tip_height() = 0;
    //! The depth of output `vout` of `txid`, with its short channel id once confirmed, and whether
    //! the output pays `amount_sat` to `script`. Fails only when the chain source does.
    virtual Result<TxDepth> output_depth(const bitcoin::Hash256& txid, std::uint32_t vout,
                                         const bitcoin::Script& script, std::uint64_t amount_sat) = 0;
    //! The depth of a transaction (a closing transaction).
    virtual Result<TxDepth> tx_depth(const bitcoin::Hash256& txid) = 0;
    //! What spends output `vout` of `txid`, if anything (in a block or the mempool).
    virtual Result<std::optional<OutputSpend>> spend_of(const bitcoin::OutPoint& outpoint) = 0;
    //! A transaction the chain source knows.
    virtual Result<bitcoin::Transaction> transaction(const bitcoin::Hash256& txid) = 0;
    //! A fresh script of the wallet for an output taken back from a channel closed on the chain.
    virtual Result<bitcoin::Script> new_sweep_script() = 0;
    //! Adds wallet coins (and change) to a transaction others signed part of, so that it pays
    //! `feerate_per_kw` plus `extra_fee_sats`; see OnchainWallet::add_fee_inputs.
    virtual Result<bitcoin::Transaction> add_fee_inputs(bitcoin::Transaction tx, std::uint64_t foreign_input_sats,
                                                        std::size_t foreign_witness_weight,
                                                        std::uint32_t feerate_per_kw, std::uint64_t extra_fee_sats) = 0;
    //! Tells the wallet that money arrived or left through a channel: it syncs.
    virtual void wallet_changed() = 0;
};

}  // namespace ln::channel
