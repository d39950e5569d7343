// A peer's gossip allowance: a burst goes through, what follows at once is dropped, the
// allowance comes back with time, and the drop is reported once.
#include "gossip/rate_limiter.hpp"

#include <gtest/gtest.h>

namespace ln {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, BurstThenRefillByMessagesAndBytes) {
    const auto t0 = gossip::RateLimiter::Clock::time_point{} + 1h;
    const gossip::RateLimits limits{10, 5, 1000, 2000};
    gossip::RateLimiter limiter(limits, t0);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(limiter.allow(100, t0)) << i;
    EXPECT_FALSE(limiter.allow(100, t0));  // the sixth message at once
    EXPECT_TRUE(limiter.take_drop_notice());
    EXPECT_FALSE(limiter.take_drop_notice());  // once only
    EXPECT_TRUE(limiter.allow(100, t0 + 100ms));  // one message back after a tenth of a second
    EXPECT_FALSE(limiter.allow(100, t0 + 100ms));
    // Bytes: 1500 are left; a 1600-byte message waits until a tenth of a second has refilled them.
    gossip::RateLimiter bytes(limits, t0);
    EXPECT_TRUE(bytes.allow(500, t0));
    EXPECT_FALSE(bytes.allow(1600, t0));
    EXPECT_TRUE(bytes.allow(1600, t0 + 100ms));
    EXPECT_EQ(bytes.dropped(), 1u);
    // Refill stops at the burst, however long the peer was quiet.
    gossip::RateLimiter quiet(limits, t0);
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(quiet.allow(1, t0 + 24h)) << i;
    EXPECT_FALSE(quiet.allow(1, t0 + 24h));
}

}  // namespace
}  // namespace ln
