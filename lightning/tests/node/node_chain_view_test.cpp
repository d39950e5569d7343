// The channels' view of the chain, fetched in rounds off the node's loop: a first question is
// answered in the next round, a round with nothing new costs one request, a first broadcast goes
// out at once and sending it again goes with the next round.
#include "node/node_chain_view.hpp"

#include <gtest/gtest.h>

namespace ln {
namespace {

//! A chain source that counts what it is asked.
class CountingChain final : public channel::ChainAccess {
public:
    std::uint32_t tip = 100;
    std::optional<channel::OutputSpend> spend;
    Result<void> broadcast_result = {};
    int requests = 0;
    std::vector<bitcoin::Hash256> broadcasts;

    Result<channel::FundingTx> fund(const bitcoin::Script&, std::uint64_t) override { return fail("unused"); }
    void release_funding(const bitcoin::Hash256&) override {}
    std::vector<bitcoin::Hash256> reserved_fundings() override { return {}; }
    Result<void> broadcast(const bitcoin::Transaction& tx, bool) override {
        ++requests;
        broadcasts.push_back(tx.txid());
        return broadcast_result;
    }
    Result<bitcoin::Script> new_close_script() override { return fail("unused"); }
    Result<std::uint32_t> feerate_per_kw() override {
        ++requests;
        return 1000;
    }
    Result<std::uint32_t> tip_height() override {
        ++requests;
        return tip;
    }
    Result<channel::TxDepth> output_depth(const bitcoin::Hash256&, std::uint32_t, const bitcoin::Script&,
                                          std::uint64_t) override {
        ++requests;
        return channel::TxDepth{};
    }
    Result<channel::TxDepth> tx_depth(const bitcoin::Hash256&) override {
        ++requests;
        return channel::TxDepth{};
    }
    Result<std::optional<channel::OutputSpend>> spend_of(const bitcoin::OutPoint&) override {
        ++requests;
        return spend;
    }
    Result<bitcoin::Transaction> transaction(const bitcoin::Hash256&) override { return fail("unused"); }
    Result<bitcoin::Script> new_sweep_script() override { return fail("unused"); }
    Result<bitcoin::Transaction> add_fee_inputs(bitcoin::Transaction, std::uint64_t, std::size_t, std::uint32_t,
                                                std::uint64_t) override {
        return fail("unused");
    }
    void wallet_changed() override {}
};

// One round as the node runs it: next_round on the loop, look_up on the chain thread, apply on
// the loop. Gives whether the channels would look.
bool run_round(ChainView& view, CountingChain& chain, bool periodic = false) {
    return view.apply(look_up(chain, view.next_round(periodic)));
}

TEST(ChainView, AFirstQuestionIsAnsweredByTheNextRoundAndQuietRoundsCostOneRequest) {
    CountingChain chain;
    ChainView view(chain);
    const bitcoin::OutPoint funding{bitcoin::Hash256{1}, 0};

    EXPECT_TRUE(run_round(view, chain));  // the first round asks everything
    EXPECT_EQ(view.tip_height().value(), 100u);
    auto first = view.spend_of(funding);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "not looked up on the chain yet");
    EXPECT_TRUE(view.has_new_work());

    EXPECT_TRUE(run_round(view, chain));
    EXPECT_FALSE(view.has_new_work());
    ASSERT_TRUE(view.spend_of(funding));
    EXPECT_FALSE(*view.spend_of(funding));

    // Nothing new and the same tip: only the tip is asked, the channels do not look.
    chain.requests = 0;
    EXPECT_FALSE(run_round(view, chain));
    EXPECT_EQ(chain.requests, 1);
    // A new tip: everything again (tip, feerate, the spend); the spend shows.
    chain.tip = 101;
    chain.spend = channel::OutputSpend{bitcoin::Hash256{2}, 1};
    chain.requests = 0;
    EXPECT_TRUE(run_round(view, chain));
    EXPECT_EQ(chain.requests, 3);
    ASSERT_TRUE(view.spend_of(funding).value());
    EXPECT_EQ(view.spend_of(funding).value()->confirmations, 1u);
    // The periodic round asks again without a new tip (what only the mempool shows).
    chain.requests = 0;
    EXPECT_TRUE(run_round(view, chain, /*periodic=*/true));
    EXPECT_EQ(chain.requests, 3);
}

TEST(ChainView, QuestionsNoLongerAskedAreDropped) {
    CountingChain chain;
    ChainView view(chain);
    run_round(view, chain);
    (void)view.spend_of({bitcoin::Hash256{1}, 0});
    run_round(view, chain);
    ASSERT_TRUE(view.spend_of({bitcoin::Hash256{1}, 0}));
    // The channels looked and asked nothing this time: the next round forgets the question.
    ASSERT_TRUE(run_round(view, chain, true));
    chain.requests = 0;
    run_round(view, chain, true);
    EXPECT_EQ(chain.requests, 2);  // tip and feerate only
}

TEST(ChainView, AFirstBroadcastGoesOutAtOnceAndSendingItAgainWithTheNextRound) {
    CountingChain chain;
    ChainView view(chain);
    run_round(view, chain);
    bitcoin::Transaction sweep;
    sweep.outputs.push_back({1000, bitcoin::Script{0x51}});

    chain.broadcast_result = fail("insufficient fee");
    auto first = view.broadcast(sweep, false);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().message, "insufficient fee");
    ASSERT_EQ(chain.broadcasts.size(), 1u);
    EXPECT_TRUE(view.has_new_work());
    run_round(view, chain);
    EXPECT_EQ(chain.broadcasts.size(), 1u);

    // Sent again by the channels: the last outcome comes back at once, and it goes out with the
    // next round, whose outcome the one after gives.
    chain.broadcast_result = {};
    EXPECT_FALSE(view.broadcast(sweep, false));
    EXPECT_EQ(chain.broadcasts.size(), 1u);
    EXPECT_TRUE(run_round(view, chain, true));
    EXPECT_EQ(chain.broadcasts.size(), 2u);
    EXPECT_TRUE(view.broadcast(sweep, false));
    // Once the channels stop sending it, it is forgotten: a later broadcast is a first again.
    run_round(view, chain, true);
    run_round(view, chain, true);
    run_round(view, chain, true);
    chain.broadcasts.clear();
    EXPECT_TRUE(view.broadcast(sweep, false));
    EXPECT_EQ(chain.broadcasts.size(), 1u);
}

}  // namespace
}  // namespace ln
