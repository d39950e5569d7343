// The remembered funding lookups: verdicts stay, a chain source's failure only for a while, and
// past the limit the oldest entries go first.
#include "gossip/funding_cache.hpp"

#include <gtest/gtest.h>

namespace ln::gossip {
namespace {

using namespace std::chrono_literals;

TEST(FundingCache, KeepsVerdictsFailuresForAWhileAndTheNewestWithinItsLimit) {
    const auto t0 = FundingCache::Clock::time_point{} + 1h;
    FundingCache cache(3, 600s);
    cache.keep(1, 1'000, true, t0);
    cache.keep(2, fail("not the channel's 2-of-2"), true, t0);
    cache.keep(3, fail("the chain source is down"), false, t0);
    EXPECT_EQ(cache.find(1, t0 + 24h).value().value(), 1'000u);
    EXPECT_EQ(cache.find(2, t0 + 24h).value().error().message, "not the channel's 2-of-2");
    EXPECT_EQ(cache.find(3, t0 + 599s).value().error().message, "the chain source is down");
    EXPECT_FALSE(cache.find(3, t0 + 600s));  // asked again from then on

    // Full: the oldest goes first, and the cache never holds more than its limit.
    cache.keep(4, 4'000, true, t0);
    cache.keep(5, 5'000, true, t0);
    EXPECT_FALSE(cache.find(1, t0));
    EXPECT_EQ(cache.size(), 3u);
    for (std::uint64_t id = 10; id < 100; ++id) {
        cache.forget(id - 1);
        cache.keep(id, id, true, t0);
        EXPECT_LE(cache.size(), 3u);
    }
    EXPECT_EQ(cache.find(99, t0).value().value(), 99u);
}

}  // namespace
}  // namespace ln::gossip
