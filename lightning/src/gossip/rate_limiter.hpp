// How much gossip one peer may send us: two token buckets, messages and bytes, refilled at a
// steady rate up to a burst. What goes past them is dropped; the first drop is reported once
// so that a flooding peer fills the log with one line, not thousands.
#pragma once

#include <chrono>
#include <cstddef>

namespace ln::gossip {

struct RateLimits {
    double messages_per_second = 100;
    double burst_messages = 2'000;
    double bytes_per_second = 100'000;
    double burst_bytes = 1'000'000;
};

class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(RateLimits limits, Clock::time_point now);

    //! Takes one message of `bytes` if both buckets hold enough, else leaves them as they were.
    bool allow(std::size_t bytes, Clock::time_point now);
    //! Whole messages the bucket holds now (bytes aside): what a batch may take at most.
    std::size_t available(Clock::time_point now);
    //! Takes `count` messages, at most what is available.
    void take(std::size_t count);
    //! True once, on the first call after a drop: the moment to log that this peer is dropped.
    bool take_drop_notice();
    std::size_t dropped() const { return dropped_; }

private:
    void refill(Clock::time_point now);

    RateLimits limits_;
    double messages_;
    double bytes_;
    Clock::time_point last_;
    std::size_t dropped_ = 0;
    bool noticed_ = false;
};

}  // namespace ln::gossip
