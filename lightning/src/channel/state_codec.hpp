// The stored form of a ChannelState: a version byte, then every field in a fixed order. The
// connection flags are not stored (a loaded channel is disconnected). The bytes hold the peer's
// revealed secrets, so they live in wiping memory.
#pragma once

#include "channel/channel_state.hpp"
#include "crypto/hash.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

namespace ln::channel {

//! 2 added HTLCs (in commitments and in the update log) and the HTLC ids; 5 the fees paid on the
//! chain (per claim and for the anchor child) and the HTLCs failed for having no output on the
//! confirmed commitment. Older versions still read.
inline constexpr std::uint8_t STATE_FORMAT_VERSION = 5;

SecureBytes serialize_state(const ChannelState& state);
//! Reads serialize_state's form; anything else fails with a message (unknown version, truncated,
//! trailing bytes, invalid keys, a shachain that does not check).
Result<ChannelState> parse_state(crypto::ByteView bytes);

//! The HTLCs of a revoked commitment as the store keeps them (a version byte, then the list).
std::vector<std::uint8_t> serialize_htlcs(const std::vector<Htlc>& htlcs);
Result<std::vector<Htlc>> parse_htlcs(crypto::ByteView bytes);

}  // namespace ln::channel
