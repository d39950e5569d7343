/*
 * Keeps channel code off the chain source by answering its questions from the last round's
 * results. A round runs in a circle: next_round() packs the recorded questions and waiting
 * rebroadcasts, look_up() puts them to the source, and apply() stores what came back. Each lookup
 * made in between is recorded in asked_, and that record shapes the following round. ChainView
 * takes no lock, so next_round(), apply() and the lookups belong on one thread, while look_up()
 * touches only its arguments and can run on another.
 */
#include "node/node_chain_view.hpp"

namespace ln {
namespace {

const char* const NOT_LOOKED_UP = "not looked up on the chain yet";

}  // namespace

void ChainQueries::merge(const ChainQueries& other) {
    output_depths.insert(other.output_depths.begin(), other.output_depths.end());
    tx_depths.insert(other.tx_depths.begin(), other.tx_depths.end());
    spends.insert(other.spends.begin(), other.spends.end());
    transactions.insert(other.transactions.begin(), other.transactions.end());
}

ChainAnswers look_up(channel::ChainAccess& chain, const ChainRound& round) {
    ChainAnswers answers;
    // The second argument is false because a funding's first broadcast goes out through
    // ChainView::broadcast(), so only repeats come this way.
    for (const auto& tx : round.broadcasts) answers.broadcasts.emplace(tx.txid(), chain.broadcast(tx, false));
    answers.tip = chain.tip_height();
    // A failed tip request does not count as a move; a first known tip does, since last_tip is
    // then empty.
    const bool moved = answers.tip && (!round.last_tip || *answers.tip != *round.last_tip);
    answers.asked_all = round.ask_all || moved;
    if (!answers.asked_all) return answers;
    // One request for both: the channels' own rate is the table's at their target.
    answers.fee_estimates = chain.fee_estimates();
    if (answers.fee_estimates) answers.feerate_per_kw = channel::channel_feerate(*answers.fee_estimates);
    else answers.feerate_per_kw = std::unexpected(answers.fee_estimates.error());
    const auto& q = round.queries;
    for (const auto& d : q.output_depths)
        answers.output_depths.emplace(d, chain.output_depth(d.txid, d.vout, d.script, d.amount_sat));
    for (const auto& txid : q.tx_depths) answers.tx_depths.emplace(txid, chain.tx_depth(txid));
    for (const auto& outpoint : q.spends) answers.spends.emplace(outpoint, chain.spend_of(outpoint));
    for (const auto& txid : q.transactions) answers.transactions.emplace(txid, chain.transaction(txid));
    return answers;
}

ChainRound ChainView::next_round(bool periodic) {
    // Only a full round calls for a new look. After one, asked_ holds all that is still wanted and
    // replaces queries_; otherwise it holds just additions, and replacing would lose the earlier
    // questions.
    if (looked_since_round_) {
        queries_ = std::exchange(asked_, {});
        // The outcomes kept are those of what the channels still send.
        std::erase_if(broadcast_results_, [&](const auto& item) {
            return !pending_broadcasts_.contains(item.first) && !fresh_broadcasts_.contains(item.first);
        });
        // Cleared after the pruning above, which needs it: a first broadcast is not in
        // pending_broadcasts_, and without its outcome it would count as new again.
        fresh_broadcasts_.clear();
        looked_since_round_ = false;
    } else {
        queries_.merge(std::exchange(asked_, {}));
    }
    ChainRound round;
    round.queries = queries_;
    for (auto& [_, tx] : pending_broadcasts_) round.broadcasts.push_back(std::move(tx));
    pending_broadcasts_.clear();
    round.ask_all = periodic || new_work_ || !tip_;
    round.last_tip = tip_;
    // Reset while the round is being handed out, so a question that comes up during the round sets
    // it again and gets a round of its own.
    new_work_ = false;
    return round;
}

bool ChainView::apply(ChainAnswers answers) {
    for (auto& [txid, result] : answers.broadcasts) broadcast_results_.insert_or_assign(txid, std::move(result));
    // A failed request leaves the earlier tip, and likewise the fee values below, in place.
    if (answers.tip) tip_ = *answers.tip;
    if (!answers.asked_all) return false;
    if (answers.feerate_per_kw) feerate_ = *answers.feerate_per_kw;
    if (answers.fee_estimates) fee_estimates_ = *answers.fee_estimates;
    // Only what was asked is kept: answers nobody asks for again go with the next round.
    answers_ = std::move(answers);
    looked_since_round_ = true;
    asked_ = {};
    return true;
}

Result<void> ChainView::broadcast(const bitcoin::Transaction& tx, bool is_funding) {
    const auto txid = tx.txid();
    auto known = broadcast_results_.find(txid);
    if (known == broadcast_results_.end()) {
        // The first time it goes out at once, from here: what depends on it (the user's open or
        // force close, a penalty) does not wait for a round, and a funding's wallet keeps it.
        auto sent = direct_.broadcast(tx, is_funding);
        broadcast_results_.insert_or_assign(txid, sent);
        fresh_broadcasts_.insert(txid);
        // The next round shows what it spends.
        new_work_ = true;
        return sent;
    }
    // Sent again at each look until it confirms: by the chain thread, with the next round.
    pending_broadcasts_.insert_or_assign(txid, tx);
    // This is the previous outcome, a failure included; the repeat's own result shows after
    // apply().
    return known->second;
}

Result<std::uint32_t> ChainView::tip_height() {
    if (!tip_) {
        auto tip = direct_.tip_height();
        if (!tip) return tip;
        tip_ = *tip;
    }
    return *tip_;
}

Result<std::uint32_t> ChainView::feerate_per_kw() {
    if (!feerate_) {
        auto rate = direct_.feerate_per_kw();
        if (!rate) return rate;
        feerate_ = *rate;
    }
    return *feerate_;
}

Result<std::map<std::uint32_t, std::uint32_t>> ChainView::fee_estimates() {
    if (!fee_estimates_) {
        auto table = direct_.fee_estimates();
        if (!table) return table;
        fee_estimates_ = *table;
    }
    return *fee_estimates_;
}

template <class Key, class Value>
Result<Value> ChainView::answer(const std::map<Key, Result<Value>>& answers, std::set<Key> ChainQueries::*asked,
                                const Key& key) {
    (asked_.*asked).insert(key);
    // A stored failure counts as an answer too and does not set new_work_; the key is already in
    // asked_, so the next full round tries it again.
    if (auto found = answers.find(key); found != answers.end()) return found->second;
    new_work_ = true;
    return fail(NOT_LOOKED_UP);
}

Result<channel::TxDepth> ChainView::output_depth(const bitcoin::Hash256& txid, std::uint32_t vout,
                                                 const bitcoin::Script& script, std::uint64_t amount_sat) {
    return answer(answers_.output_depths, &ChainQueries::output_depths, OutputDepthQuery{txid, vout, script, amount_sat});
}

Result<channel::TxDepth> ChainView::tx_depth(const bitcoin::Hash256& txid) {
    return answer(answers_.tx_depths, &ChainQueries::tx_depths, txid);
}

Result<std::optional<channel::OutputSpend>> ChainView::spend_of(const bitcoin::OutPoint& outpoint) {
    return answer(answers_.spends, &ChainQueries::spends, outpoint);
}

Result<bitcoin::Transaction> ChainView::transaction(const bitcoin::Hash256& txid) {
    return answer(answers_.transactions, &ChainQueries::transactions, txid);
}

}  // namespace ln
