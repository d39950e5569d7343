// The feerate a funding peer sets for the commitments (open_channel, update_fee), held against
// our own estimate. Too low and a commitment without anchors may not confirm before its HTLCs
// expire (no child can raise its fee); far too high and HTLCs are trimmed into fees and the
// funder's balance drains, with anchors too.
#pragma once

#include "channel/commitment_format.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace ln::channel {

//! Without anchors the feerate must be at least 1/2 of our estimate.
inline constexpr std::uint32_t MIN_FEERATE_ESTIMATE_DIVISOR = 2;
//! With either format it may be at most 10 times our estimate...
inline constexpr std::uint32_t MAX_FEERATE_ESTIMATE_MULTIPLE = 10;
//! ...or this, whichever is higher (200 sat/vB: mempools have asked that much in busy weeks, and
//! a quiet chain's estimate times ten would refuse a peer that is only cautious).
inline constexpr std::uint32_t ALWAYS_ACCEPTED_FEERATE_PER_KW = 50'000;

//! Why the peer's `feerate` is refused, or nothing. `estimate` is ours, 0 when unknown: then only
//! the fixed range MIN_FEERATE_PER_KW..MAX_FEERATE_PER_KW applies. `current` is the commitment's
//! feerate before an update_fee: a rise is never refused as too low, it moves the right way.
std::optional<std::string> check_peer_feerate(std::uint32_t feerate, std::uint32_t estimate, CommitmentFormat format,
                                              std::optional<std::uint32_t> current = std::nullopt);

}  // namespace ln::channel
