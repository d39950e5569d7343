/*
 * Decides whether a feerate the peer proposes is acceptable, first against fixed bounds and then
 * against bounds around our own estimate: nothing means yes, a string is the reason for refusal.
 */
#include "channel/peer_feerate.hpp"

#include "channel/channel_params.hpp"

#include <algorithm>

namespace ln::channel {

std::optional<std::string> check_peer_feerate(std::uint32_t feerate, std::uint32_t estimate, CommitmentFormat format,
                                              std::optional<std::uint32_t> current) {
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    if (feerate < MIN_FEERATE_PER_KW || feerate > MAX_FEERATE_PER_KW)
        return n(feerate) + " sat/kw is outside " + n(MIN_FEERATE_PER_KW) + ".." + n(MAX_FEERATE_PER_KW);
    // Without an estimate only the fixed bounds apply.
    if (estimate == 0) return std::nullopt;
    // Widened to 64 bits before multiplying, so a large estimate cannot overflow 32 bits.
    const std::uint64_t ceiling =
        std::max<std::uint64_t>(std::uint64_t{estimate} * MAX_FEERATE_ESTIMATE_MULTIPLE, ALWAYS_ACCEPTED_FEERATE_PER_KW);
    if (feerate > ceiling)
        return n(feerate) + " sat/kw is far above our estimate of " + n(estimate) + " sat/kw (at most " + n(ceiling) +
               ")";
    // A raise passes even below the floor: without anchors, at a floor of 1000 and a current rate
    // of 500, 600 clears the test and 400 does not. With no current rate nothing counts as rising.
    const bool rising = current && feerate > *current;
    const std::uint32_t floor = estimate / MIN_FEERATE_ESTIMATE_DIVISOR;
    if (format != CommitmentFormat::Anchors && !rising && feerate < floor)
        return n(feerate) + " sat/kw is far below our estimate of " + n(estimate) +
               " sat/kw: a commitment without anchors would not confirm in time (at least " + n(floor) + ")";
    return std::nullopt;
}

}  // namespace ln::channel
