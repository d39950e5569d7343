// The node's judgement of its time away from the chain: more than half the shortest penalty
// window of its channels, and a cheating peer may be close to keeping a revoked state's money.
#include "node/node_absence.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace ln {
namespace {

ChannelDetails with_window(std::uint32_t blocks) {
    ChannelDetails c;
    c.penalty_window_blocks = blocks;
    return c;
}

TEST(NodeAbsence, WarnsPastHalfTheShortestPenaltyWindow) {
    struct Case {
        const char* name;
        std::uint32_t first_tip;
        std::vector<std::uint32_t> windows;
        std::optional<AbsenceDetails> expected;
    };
    constexpr std::uint32_t BEFORE = 800'000;
    const Case cases[] = {
        {"half of two weeks", BEFORE + 1'008, {2'016}, std::nullopt},
        {"a block more", BEFORE + 1'009, {2'016}, AbsenceDetails{1'009, 2'016}},
        {"the shortest window counts", BEFORE + 73, {2'016, 144}, AbsenceDetails{73, 144}},
        {"a channel not funded yet has none", BEFORE + 73, {0, 2'016}, std::nullopt},
        {"no channels", BEFORE + 5'000, {}, std::nullopt},
        {"the chain went back", BEFORE - 3, {144}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<ChannelDetails> channels;
        for (const auto w : c.windows) channels.push_back(with_window(w));
        const auto found = judge_absence(BEFORE, c.first_tip, channels);
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (!found) continue;
        EXPECT_EQ(found->blocks_away, c.expected->blocks_away);
        EXPECT_EQ(found->smallest_penalty_window, c.expected->smallest_penalty_window);
    }
}

}  // namespace
}  // namespace ln
