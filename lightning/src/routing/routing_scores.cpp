/*
 * Keeps one failure per channel direction and, when asked, turns its age into a ceiling for
 * amounts. Old entries are not erased: they are ignored once faded and overwritten by the next
 * failure.
 */
#include "routing/routing_scores.hpp"

namespace ln::routing {

void RoutingScores::record_failure(std::uint64_t short_channel_id, std::uint8_t direction,
                                   std::uint64_t amount_msat, std::uint64_t now) {
    const auto [held, added] =
        failures_.try_emplace({short_channel_id, direction}, Failure{amount_msat, now});
    if (added) return;
    // A failure at a larger amount than one still in force says nothing new.
    const bool in_force = now < held->second.at + fade_seconds_;
    if (in_force && held->second.amount_msat < amount_msat) return;
    held->second = Failure{amount_msat, now};
}

std::optional<std::uint64_t> RoutingScores::avoid_from(std::uint64_t short_channel_id, std::uint8_t direction,
                                                       std::uint64_t capacity_msat, std::uint64_t now) const {
    const auto found = failures_.find({short_channel_id, direction});
    if (found == failures_.end()) return std::nullopt;
    const auto& failure = found->second;
    const std::uint64_t age = now > failure.at ? now - failure.at : 0;
    // The second test keeps the subtraction below from wrapping; the first also covers a fade time
    // of 0, which would divide by zero.
    if (age >= fade_seconds_ || failure.amount_msat >= capacity_msat) return std::nullopt;
    const double faded = static_cast<double>(age) / static_cast<double>(fade_seconds_);
    const double room = static_cast<double>(capacity_msat - failure.amount_msat);
    // With capacity 1000000, a failure at 400000 and a quarter of the fade gone, this gives 400000
    // + 600000 * 0.25 = 550000.
    return failure.amount_msat + static_cast<std::uint64_t>(room * faded);
}

}  // namespace ln::routing
