// What the funding lookups of announced channels found, so that an announcement seen again (from
// another peer, or replayed by a hostile one) costs no request. A verdict (the channel's
// capacity, or why its output does not qualify) is kept; a lookup the chain source could not
// answer is kept for a while, then asked again. Bounded: past the limit the oldest go first.
#pragma once

#include "lightning/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>

namespace ln::gossip {

class FundingCache {
public:
    using Clock = std::chrono::steady_clock;

    FundingCache(std::size_t limit, std::chrono::seconds failure_lifetime);

    //! The outcome kept for the short channel id, if still good at `now`.
    std::optional<Result<std::uint64_t>> find(std::uint64_t short_channel_id, Clock::time_point now);
    //! Keeps `outcome`; `lasting` for a verdict, not for a lookup that failed to reach an answer.
    void keep(std::uint64_t short_channel_id, Result<std::uint64_t> outcome, bool lasting,
              Clock::time_point now);
    void forget(std::uint64_t short_channel_id);
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        Result<std::uint64_t> outcome;
        std::optional<Clock::time_point> expires;
    };

    std::size_t limit_;
    std::chrono::seconds failure_lifetime_;
    std::map<std::uint64_t, Entry> entries_;
    //! Insertion order, for evicting the oldest; may name ids forgotten since.
    std::deque<std::uint64_t> order_;
};

}  // namespace ln::gossip
