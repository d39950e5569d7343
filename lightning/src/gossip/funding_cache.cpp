/*
 * Remembers lookup outcomes by short channel id in a map, with a deque of ids beside it that
 * decides which entry goes first. Each entry in the map has its id in the deque at least once,
 * while the deque may also hold ids whose entries are gone.
 */
#include "gossip/funding_cache.hpp"

#include <algorithm>
#include <set>

namespace ln::gossip {

// A limit of zero becomes one, so there is room for the entry being kept.
FundingCache::FundingCache(std::size_t limit, std::chrono::seconds failure_lifetime)
    : limit_(std::max<std::size_t>(limit, 1)), failure_lifetime_(failure_lifetime) {}

std::optional<Result<std::uint64_t>> FundingCache::find(std::uint64_t short_channel_id,
                                                        Clock::time_point now) {
    const auto it = entries_.find(short_channel_id);
    if (it == entries_.end()) return std::nullopt;
    // An entry without an expiry lasts until it is evicted, replaced or forgotten.
    if (it->second.expires && *it->second.expires <= now) {
        entries_.erase(it);
        return std::nullopt;
    }
    return it->second.outcome;
}

void FundingCache::keep(std::uint64_t short_channel_id, Result<std::uint64_t> outcome, bool lasting,
                        Clock::time_point now) {
    Entry entry{std::move(outcome), lasting ? std::nullopt : std::optional(now + failure_lifetime_)};
    // Replacing an outcome adds no entry, so nothing is evicted and the id keeps its place in the
    // order.
    if (auto it = entries_.find(short_channel_id); it != entries_.end()) {
        it->second = std::move(entry);
        return;
    }
    // An id whose entry is already gone frees nothing, so the loop goes on.
    while (entries_.size() >= limit_ && !order_.empty()) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
    entries_.emplace(short_channel_id, std::move(entry));
    order_.push_back(short_channel_id);
    // Forgotten ids linger in the order (and one kept again appears twice): it is rebuilt before
    // it grows past twice the entries it serves.
    if (order_.size() > 2 * limit_) {
        // Walking from the newest end keeps the latest place of a repeated id.
        std::set<std::uint64_t> seen;
        std::deque<std::uint64_t> kept;
        for (auto it = order_.rbegin(); it != order_.rend(); ++it)
            if (entries_.contains(*it) && seen.insert(*it).second) kept.push_front(*it);
        order_ = std::move(kept);
    }
}

void FundingCache::forget(std::uint64_t short_channel_id) { entries_.erase(short_channel_id); }

}  // namespace ln::gossip
