// The fee policy for what we broadcast on the chain: the target a deadline asks, the replacement
// rule, the caps.
#include "onchain/fee_bump.hpp"

#include <gtest/gtest.h>

namespace ln::onchain {
namespace {

// The regtest chain's table (sat/vB × 250), as an Esplora server quotes it.
const FeeTable TABLE{{1, 6250}, {2, 5000}, {3, 3125}, {6, 1562}, {12, 950},
                     {25, 750}, {144, 625}, {504, 500}, {1008, 500}};

// Each target keeps its key and its rate is multiplied by the factor, so TABLE times 20 quotes
// 125000 for the next block instead of 6250. The input is left as it was, and both tables can be
// used side by side.
FeeTable scaled(const FeeTable& table, std::uint32_t factor) {
    FeeTable out;
    for (const auto& [target, rate] : table) out.emplace(target, rate * factor);
    return out;
}

// Without a penalty the target is half the blocks left, rounded down and at least 1: 3 gives 1, 20
// gives 10. A penalty takes the same half but stops at 6, so 144 blocks left still aim at 6.
TEST(FeeBump, TheTargetFollowsTheBlocksLeft) {
    struct Case {
        std::optional<std::uint32_t> blocks_left;
        bool penalty;
        std::uint32_t target;
        std::uint32_t rate;
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, false, 144, 625},  // a sweep nobody races us for stays cheap
             {std::nullopt, true, 6, 1562},
             {0, false, 1, 6250},  // the deadline is here: the next block
             {1, false, 1, 6250},
             {3, false, 1, 6250},
             {4, false, 2, 5000},
             {20, false, 10, 1562},  // no 10-block quote: the 6-block one
             {100, false, 50, 750},
             {2000, false, 1000, 500},
             {144, true, 6, 1562},  // a penalty aims at 6 blocks at most
             {4, true, 2, 5000},
         }) {
        SCOPED_TRACE(c.blocks_left ? std::to_string(*c.blocks_left) : "none");
        EXPECT_EQ(target_blocks(c.blocks_left, c.penalty), c.target);
        // The target goes through the table here, so a row also pins which quote is picked: the
        // one with the largest target not above ours. Target 50 reads the 25-block quote, 750, and
        // 1000 reads the 504-block one, 500.
        EXPECT_EQ(estimate_for(TABLE, target_blocks(c.blocks_left, c.penalty)), c.rate);
    }
}

TEST(FeeBump, NothingGoesOutBelowTheMempoolMinimumOrTheFloor) {
    // The quote of the slowest target serves as the minimum, here 500 at 1008 blocks. With no
    // quotes, or a slowest one of only 100, the floor takes its place.
    EXPECT_EQ(mempool_minimum(TABLE), 500u);
    EXPECT_EQ(mempool_minimum({}), FEERATE_FLOOR_PER_KW);
    EXPECT_EQ(mempool_minimum({{1, 300}, {144, 100}}), FEERATE_FLOOR_PER_KW);
    // A table whose slow targets ask more than its fast ones: the minimum wins.
    EXPECT_EQ(estimate_for({{1, 400}, {1008, 900}}, 1), 900u);
    EXPECT_EQ(estimate_for({}, 6), FEERATE_FLOOR_PER_KW);
    // Target 0 has no quote at or under it, yet it must give the next-block rate and not fall to
    // the minimum.
    EXPECT_EQ(estimate_for(TABLE, 0), 6250u);
}

TEST(FeeBump, FeeForBlocksLeftWhatWasPaidAndTheValueAtStake) {
    struct Case {
        const char* name;
        FeeRequest request;
        // An empty value means that nothing new is broadcast and the transaction already out
        // stays.
        std::optional<FeeChoice> expected;
    };
    const auto req = [](std::optional<std::uint32_t> left, std::uint64_t weight, std::uint64_t value,
                        std::optional<PaidBefore> previous = std::nullopt, std::uint64_t others = 0,
                        std::uint64_t own = 0, bool penalty = false) {
        FeeRequest r;
        r.blocks_left = left;
        r.penalty = penalty;
        r.weight = weight;
        r.paid_by_others_sat = others;
        // Zero stands for a transaction that pays only for itself. The child rows pass 720 of a
        // pair weighing 1720: the rate is reckoned over the pair, the relay fee of a replacement
        // over the child alone.
        r.own_weight = own ? own : weight;
        r.previous = previous;
        r.value_at_stake_sat = value;
        return r;
    };
    // Fees round up: 625 × 500 / 1000 is 312.5, so 313. The child owes 10'750 for the pair less
    // the parent's 500, hence 10'250; capped at 3000, the pair's 3500 over 1720 gives 2034. A
    // replacement adds 250 per 1000 weight: for the child at 1750 the rate asks 2510, but the old
    // 2400 plus 180 for its own 720 asks 2580, and the larger wins.
    for (const Case& c : std::vector<Case>{
             {"a sweep with no deadline", req(std::nullopt, 500, 100'000), FeeChoice{625, 313, false}},
             {"20 blocks left", req(20, 1000, 100'000), FeeChoice{1562, 1562, false}},
             {"2 blocks left", req(2, 1000, 100'000), FeeChoice{6250, 6250, false}},
             {"a child pays for the pair, less what the parent pays", req(2, 1720, 100'000, {}, 500, 720),
              FeeChoice{6250, 10'250, false}},
             {"never more than the output saves", req(2, 1000, 3000), FeeChoice{3000, 3000, true}},
             {"a child capped: the pair's rate follows", req(2, 1720, 3000, {}, 500, 720),
              FeeChoice{2034, 3000, true}},
             {"a penalty may spend all of it", req(1, 1000, 5000, {}, 0, 0, true), FeeChoice{5000, 5000, true}},
             {"a penalty far from its deadline", req(144, 1000, 100'000, {}, 0, 0, true),
              FeeChoice{1562, 1562, false}},
             {"no deadline and what is out meets the target: it stays",
              req(std::nullopt, 1000, 100'000, PaidBefore{700, 700}), std::nullopt},
             {"a deadline: outbid at each block even above the target", req(20, 1000, 100'000, PaidBefore{2000, 2000}),
              FeeChoice{2250, 2250, false}},
             {"the estimate rose: replaced", req(20, 1000, 100'000, PaidBefore{1000, 1000}),
              FeeChoice{1562, 1562, false}},
             {"a replacement pays at least the relay fee more per weight", req(20, 1000, 100'000, PaidBefore{1500, 1500}),
              FeeChoice{1750, 1750, false}},
             {"and at least the old fee plus the relay fee of its own size",
              req(20, 1720, 100'000, PaidBefore{1500, 2400}, 500, 720), FeeChoice{1750, 2580, false}},
             {"urgent: a quarter more each block whatever the estimates",
              req(3, 1000, 100'000, PaidBefore{6250, 6250}), FeeChoice{7812, 7812, false}},
             {"urgent and capped, still above the old one", req(2, 1000, 7000, PaidBefore{6250, 6250}),
              FeeChoice{7000, 7000, true}},
             {"no replacement fits under the cap: the old one stays", req(2, 1000, 6300, PaidBefore{6250, 6250}),
              std::nullopt},
             {"a sweep with no deadline follows a rising minimum",
              req(std::nullopt, 500, 100'000, PaidBefore{500, 250}), FeeChoice{750, 375, false}},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_fee(c.request, TABLE), c.expected);
    }
}

// Each choice is fed back as the previous payment of the next round, so the replacement rule is
// tested as a chain and not only as single steps.
TEST(FeeBump, AReplacementEachBlockOutbidsTheLastUntilTheDeadlineOrTheCap) {
    // Our HTLC transaction went out at the quiet table; the estimates then rise twentyfold and it
    // waits, block after block.
    const FeeTable busy = scaled(TABLE, 20);
    // Both weights are 1000 and no parent pays a share, so the fee in sat equals the rate per 1000
    // weight and the checks below compare like with like.
    FeeRequest request;
    request.weight = request.own_weight = 1000;
    request.value_at_stake_sat = 200'000;
    request.blocks_left = 12;
    auto paid = choose_fee(request, TABLE);
    ASSERT_TRUE(paid);
    EXPECT_EQ(paid->feerate_per_kw, 1562u);
    // The loop has no condition because left is unsigned: a test for left >= 0 would hold forever
    // and the decrement would wrap. The break at the end leaves after the round for 0 has run.
    for (std::uint32_t left = 11;; --left) {
        request.blocks_left = left;
        request.previous = PaidBefore{paid->feerate_per_kw, paid->fee_sat};
        const auto next = choose_fee(request, busy);
        SCOPED_TRACE(left);
        ASSERT_TRUE(next);
        // 250 sat is the relay fee for weight 1000, the least by which a replacement must beat the
        // old fee.
        EXPECT_GE(next->fee_sat, paid->fee_sat + 250);
        EXPECT_GT(next->feerate_per_kw, paid->feerate_per_kw);
        // A capped choice may lie under the estimate, since the value at stake limits it first.
        // With 11 blocks left the target is 5 and the busy 3-block quote asks 62500, still well
        // below the cap of 200'000.
        if (!next->capped) {
            EXPECT_GE(next->feerate_per_kw, estimate_for(busy, target_blocks(left, false)));
        }
        EXPECT_LE(next->fee_sat, request.value_at_stake_sat);
        // This comes after the checks, which need the old payment to compare against.
        paid = next;
        if (left == 0) break;
    }
    // At the deadline it pays all the HTLC is worth, and no more.
    EXPECT_TRUE(paid->capped);
    EXPECT_EQ(paid->fee_sat, request.value_at_stake_sat);
    // Past the cap nothing replaces it.
    request.previous = PaidBefore{paid->feerate_per_kw, paid->fee_sat};
    // With 200'000 already paid, a replacement would need at least 200'250, more than the value at
    // stake, so the answer is empty.
    EXPECT_FALSE(choose_fee(request, busy));
}

}  // namespace
}  // namespace ln::onchain
