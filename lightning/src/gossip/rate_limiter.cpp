/*
 * Meters one peer's gossip with two token buckets that are topped up lazily from the time passed,
 * so no timer is needed.
 */
#include "gossip/rate_limiter.hpp"

#include <algorithm>

namespace ln::gossip {

RateLimiter::RateLimiter(RateLimits limits, Clock::time_point now)
    : limits_(limits), messages_(limits.burst_messages), bytes_(limits.burst_bytes), last_(now) {}

void RateLimiter::refill(Clock::time_point now) {
    // An earlier time would give negative seconds and drain the buckets.
    if (now <= last_) return;
    const double seconds = std::chrono::duration<double>(now - last_).count();
    // At 100 a second, half a second adds 50 messages, up to the burst.
    messages_ = std::min(limits_.burst_messages, messages_ + seconds * limits_.messages_per_second);
    bytes_ = std::min(limits_.burst_bytes, bytes_ + seconds * limits_.bytes_per_second);
    last_ = now;
}

bool RateLimiter::allow(std::size_t bytes, Clock::time_point now) {
    refill(now);
    const double size = static_cast<double>(bytes);
    if (messages_ < 1 || bytes_ < size) {
        ++dropped_;
        return false;
    }
    messages_ -= 1;
    bytes_ -= size;
    return true;
}

std::size_t RateLimiter::available(Clock::time_point now) {
    refill(now);
    return messages_ < 1 ? 0 : static_cast<std::size_t>(messages_);
}

// Does not refill or touch the byte bucket; the floor at zero keeps a batch from leaving a debt.
void RateLimiter::take(std::size_t count) {
    messages_ = std::max(0.0, messages_ - static_cast<double>(count));
}

bool RateLimiter::take_drop_notice() {
    if (dropped_ == 0 || noticed_) return false;
    noticed_ = true;
    return true;
}

}  // namespace ln::gossip
