// The limits each side of a channel sets for the other (BOLT 2 open_channel/accept_channel), the
// values this node asks for, and the bounds within which it accepts a peer's.
#pragma once

#include "channel/commitment_format.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ln::channel {

//! What one side requires of the other's commitment and HTLCs. Each side's values constrain the
//! commitment transaction the *other* side holds, except the dust limit, which is the holder's own.
struct SideParams {
    std::uint64_t dust_limit_sat = 0;
    std::uint64_t max_htlc_value_in_flight_msat = 0;
    //! What the other side must keep on its side of the channel.
    std::uint64_t channel_reserve_sat = 0;
    std::uint64_t htlc_minimum_msat = 0;
    //! How long the other side's own outputs wait on its commitment.
    std::uint16_t to_self_delay = 0;
    std::uint16_t max_accepted_htlcs = 0;

    bool operator==(const SideParams&) const = default;
};

//! Bitcoin Core's relay rules make outputs below 546 sat (P2PKH) non-standard; BOLT 2 sets 354 as
//! the floor every peer must accept.
inline constexpr std::uint64_t OUR_DUST_LIMIT_SAT = 546;
inline constexpr std::uint64_t MIN_PEER_DUST_LIMIT_SAT = 354;
inline constexpr std::uint64_t MAX_PEER_DUST_LIMIT_SAT = 1000;
//! Two weeks of blocks: the longest the peer may make our money wait after a force close.
inline constexpr std::uint16_t MAX_PEER_TO_SELF_DELAY = 2016;
//! What we ask the peer to wait on its own output after a force close: the time a wallet that is
//! closed has to come back and answer a revoked commitment with a penalty. A desktop wallet may
//! stay closed for a holiday, so we ask two weeks, the most the deployed nodes accept.
inline constexpr std::uint16_t OUR_TO_SELF_DELAY = 2016;
//! The least a node may be configured to ask (a day): less leaves too little time to answer.
inline constexpr std::uint16_t MIN_OUR_TO_SELF_DELAY = 144;
inline constexpr std::uint16_t OUR_MAX_ACCEPTED_HTLCS = 30;
inline constexpr std::uint16_t MAX_HTLCS_PER_COMMITMENT = 483;
//! Below BOLT 2's 2^24 sat limit for channels without option_support_large_channel.
inline constexpr std::uint64_t MAX_FUNDING_SAT = (std::uint64_t{1} << 24) - 1;
inline constexpr std::uint64_t MIN_FUNDING_SAT = 20'000;
//! The floor of every feerate: 1 sat/vbyte.
inline constexpr std::uint32_t MIN_FEERATE_PER_KW = 253;
//! Wide on purpose: Electrum asks 45 000 sat/kw on regtest, and a busy mempool goes far higher.
inline constexpr std::uint32_t MAX_FEERATE_PER_KW = 2'000'000;
//! Confirmations we ask before using a channel, and a public one before announcing it.
inline constexpr std::uint32_t OUR_MINIMUM_DEPTH = 3;
inline constexpr std::uint32_t OUR_MINIMUM_DEPTH_ANNOUNCED = 6;
//! More than this and the peer asks us to keep our money waiting unreasonably long.
inline constexpr std::uint32_t MAX_PEER_MINIMUM_DEPTH = 144;
//! A fundee forgets a channel whose funding did not confirm within this many blocks.
inline constexpr std::uint32_t FUNDING_TIMEOUT_BLOCKS = 2016;

//! The parameters we ask of a peer for a channel of `funding_sat`: a reserve of 1 % (never below
//! the peer's dust limit, which BOLT 2 forbids), and `to_self_delay` on its own output.
SideParams our_params(std::uint64_t funding_sat, std::uint64_t peer_dust_limit_sat,
                      std::uint16_t to_self_delay = OUR_TO_SELF_DELAY);

//! Why a peer's parameters for a channel of `funding_sat` are refused, or nothing when they are
//! fine. `ours` are the parameters we sent (the peer's reserve must be at least our dust limit).
std::optional<std::string> check_peer_params(const SideParams& theirs, const SideParams& ours,
                                             std::uint64_t funding_sat);

//! The channel_type bits (BOLT 9) of a format, with option_scid_alias for a private channel.
std::vector<std::uint8_t> channel_type_bits(CommitmentFormat format, bool scid_alias);
//! Reads a peer's channel_type: the format, and whether it asks for option_scid_alias. Types we
//! do not build (zero-conf, anything unknown) give nothing.
struct ChannelType {
    CommitmentFormat format = CommitmentFormat::StaticRemoteKey;
    bool scid_alias = false;
    bool operator==(const ChannelType&) const = default;
};
std::optional<ChannelType> parse_channel_type(std::span<const std::uint8_t> bits);

}  // namespace ln::channel
