// The chain as the channel manager reads it on the node's loop: answers fetched beforehand on
// the chain thread, so that a slow chain source never holds up channel messages. The channels
// ask what they ask today (depths, spends, transactions); a question asked for the first time is
// answered "not looked up yet" and looked up in the next round, which follows at once. Rounds
// ask everything again only when the tip moved, something new was asked or broadcast for the first
// time, or every few rounds for what the mempool alone shows; otherwise a round costs one request
// (the tip) and the rebroadcasts.
// Writes go to the wallet at once, and so does a transaction's first broadcast; sending it again
// (at each look until it confirms) is the chain thread's, its outcome known from the next round.
#pragma once

#include "channel/chain_access.hpp"

#include <map>
#include <optional>
#include <set>
#include <vector>

namespace ln {

struct OutputDepthQuery {
    bitcoin::Hash256 txid{};
    std::uint32_t vout = 0;
    bitcoin::Script script;
    std::uint64_t amount_sat = 0;
    auto operator<=>(const OutputDepthQuery&) const = default;
};

//! What the channels asked of the chain during one look.
struct ChainQueries {
    std::set<OutputDepthQuery> output_depths;
    std::set<bitcoin::Hash256> tx_depths;
    std::set<bitcoin::OutPoint> spends;
    std::set<bitcoin::Hash256> transactions;

    void merge(const ChainQueries& other);
};

//! One round of work for the chain thread.
struct ChainRound {
    ChainQueries queries;
    std::vector<bitcoin::Transaction> broadcasts;
    //! Ask every query again even when the tip has not moved.
    bool ask_all = false;
    //! The tip the last round saw.
    std::optional<std::uint32_t> last_tip;
};

//! What the chain source answered in one round.
struct ChainAnswers {
    Result<std::uint32_t> tip = fail("not asked");
    //! Whether the queries were asked (the tip moved, or the round asked for all): only then do
    //! the answers below replace the earlier ones, and the channels look at them.
    bool asked_all = false;
    Result<std::uint32_t> feerate_per_kw = fail("not asked");
    Result<std::map<std::uint32_t, std::uint32_t>> fee_estimates = fail("not asked");
    std::map<OutputDepthQuery, Result<channel::TxDepth>> output_depths;
    std::map<bitcoin::Hash256, Result<channel::TxDepth>> tx_depths;
    std::map<bitcoin::OutPoint, Result<std::optional<channel::OutputSpend>>> spends;
    std::map<bitcoin::Hash256, Result<bitcoin::Transaction>> transactions;
    std::map<bitcoin::Hash256, Result<void>> broadcasts;
};

//! Runs one round against the chain source (on the chain thread): broadcasts first, so that
//! their spends show, then the tip, then every query when the round asks for all or the tip moved.
ChainAnswers look_up(channel::ChainAccess& chain, const ChainRound& round);

class ChainView final : public channel::ChainAccess {
public:
    //! `direct` serves the wallet's calls and fundings' broadcasts, and the tip and feerate
    //! until a first round has answered them.
    explicit ChainView(channel::ChainAccess& direct) : direct_(direct) {}

    //! The next round's work: the queries of the last look (and any asked since), the
    //! broadcasts waiting. `periodic` asks for all even when nothing is new.
    ChainRound next_round(bool periodic);
    //! Takes a round's answers; true when the channels should look at the chain again.
    bool apply(ChainAnswers answers);
    //! Something was asked that no round has answered yet, or a transaction was just broadcast
    //! (the next round shows what it spends).
    bool has_new_work() const { return new_work_; }

    Result<channel::FundingTx> fund(const bitcoin::Script& script, std::uint64_t amount_sat) override {
        return direct_.fund(script, amount_sat);
    }
    void release_funding(const bitcoin::Hash256& txid) override { direct_.release_funding(txid); }
    std::vector<bitcoin::Hash256> reserved_fundings() override { return direct_.reserved_fundings(); }
    Result<void> broadcast(const bitcoin::Transaction& tx, bool is_funding) override;
    Result<bitcoin::Script> new_close_script() override { return direct_.new_close_script(); }
    Result<std::uint32_t> feerate_per_kw() override;
    Result<std::map<std::uint32_t, std::uint32_t>> fee_estimates() override;
    Result<std::uint32_t> tip_height() override;
    Result<channel::TxDepth> output_depth(const bitcoin::Hash256& txid, std::uint32_t vout,
                                          const bitcoin::Script& script, std::uint64_t amount_sat) override;
    Result<channel::TxDepth> tx_depth(const bitcoin::Hash256& txid) override;
    Result<std::optional<channel::OutputSpend>> spend_of(const bitcoin::OutPoint& outpoint) override;
    Result<bitcoin::Transaction> transaction(const bitcoin::Hash256& txid) override;
    Result<bitcoin::Script> new_sweep_script() override { return direct_.new_sweep_script(); }
    Result<bitcoin::Transaction> add_fee_inputs(bitcoin::Transaction tx, std::uint64_t foreign_input_sats,
                                                std::size_t foreign_witness_weight, std::uint32_t feerate_per_kw,
                                                std::uint64_t extra_fee_sats) override {
        return direct_.add_fee_inputs(std::move(tx), foreign_input_sats, foreign_witness_weight, feerate_per_kw,
                                      extra_fee_sats);
    }
    void wallet_changed() override { direct_.wallet_changed(); }

private:
    template <class Key, class Value>
    Result<Value> answer(const std::map<Key, Result<Value>>& answers, std::set<Key> ChainQueries::*asked,
                         const Key& key);

    channel::ChainAccess& direct_;
    std::optional<std::uint32_t> tip_;
    std::optional<std::uint32_t> feerate_;
    std::optional<std::map<std::uint32_t, std::uint32_t>> fee_estimates_;
    ChainAnswers answers_;
    //! The queries the next round asks: those of the last look, and any asked since.
    ChainQueries queries_;
    //! Asked since the channels last looked.
    ChainQueries asked_;
    bool looked_since_round_ = false;
    bool new_work_ = false;
    std::map<bitcoin::Hash256, bitcoin::Transaction> pending_broadcasts_;
    //! Sent for the first time since the channels last looked.
    std::set<bitcoin::Hash256> fresh_broadcasts_;
    //! The outcome of each transaction's last broadcast, until the channels stop sending it.
    std::map<bitcoin::Hash256, Result<void>> broadcast_results_;
};

}  // namespace ln
