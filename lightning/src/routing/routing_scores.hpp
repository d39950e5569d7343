// What past payment attempts taught about channel liquidity: a channel direction that failed to
// carry an amount is believed unable to carry that much, a belief that fades over time until the
// direction is trusted with its whole capacity again.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

namespace ln::routing {

class RoutingScores {
public:
    //! How long a failure takes to fade completely (default one hour).
    explicit RoutingScores(std::uint64_t fade_seconds = 3600) : fade_seconds_(fade_seconds) {}

    //! A payment of `amount_msat` failed on this direction for lack of liquidity at `now` (Unix s).
    void record_failure(std::uint64_t short_channel_id, std::uint8_t direction, std::uint64_t amount_msat,
                        std::uint64_t now);

    //! The amount from which this direction is avoided at `now`, if a failure still limits it:
    //! the failed amount just after the failure, rising evenly to `capacity_msat` as it fades.
    std::optional<std::uint64_t> avoid_from(std::uint64_t short_channel_id, std::uint8_t direction,
                                            std::uint64_t capacity_msat, std::uint64_t now) const;

private:
    struct Failure {
        std::uint64_t amount_msat = 0;
        std::uint64_t at = 0;
    };
    std::uint64_t fade_seconds_;
    std::map<std::pair<std::uint64_t, std::uint8_t>, Failure> failures_;
};

}  // namespace ln::routing
