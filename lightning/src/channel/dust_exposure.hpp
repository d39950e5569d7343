// HTLCs too small for an output of their own ("trimmed", BOLT 3) go to the miners when a
// commitment reaches the chain: money we cannot claim. Their total on each commitment is capped,
// so a peer cannot make a force close cost us more than that, with many small HTLCs or with a
// feerate that trims the ones already there.
#pragma once

#include "channel/channel_state.hpp"

#include <cstdint>
#include <functional>

namespace ln::channel {

//! The most that may sit in trimmed HTLCs on either commitment: 50 000 sat.
inline constexpr std::uint64_t MAX_DUST_EXPOSURE_MSAT = 50'000'000;

//! True when `htlc` gets no output on `commitment`, held by `holder` (at the commitment's feerate
//! and the holder's dust limit).
bool is_trimmed_on(const ChannelState& state, const Commitment& commitment, Party holder, const Htlc& htlc);

//! The HTLCs of `commitment` (held by `holder`) that get no output, in msat; both directions
//! count, or only those `counts` names.
std::uint64_t dust_exposure_msat(const ChannelState& state, const Commitment& commitment, Party holder,
                                 const std::function<bool(const Htlc&)>& counts = nullptr);

}  // namespace ln::channel
