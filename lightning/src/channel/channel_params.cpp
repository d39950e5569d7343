/*
 * Works out the limits we put on a peer, judges the limits it sends back, and converts a channel's
 * commitment format to and from feature bits. The functions are pure: they hold no state, and a
 * refusal comes back as text or an empty optional for the caller to act on. The dust limit passed
 * to our_params feeds the reserve that check_peer_params later compares with the peer's stated
 * dust limit.
 */
#include "channel/channel_params.hpp"

#include "wire/features.hpp"

#include <algorithm>

namespace ln::channel {

SideParams our_params(std::uint64_t funding_sat, std::uint64_t peer_dust_limit_sat,
                      std::uint16_t to_self_delay) {
    SideParams p;
    p.dust_limit_sat = OUR_DUST_LIMIT_SAT;
    // The whole channel in millisatoshis, so this limit never binds before the balance does.
    p.max_htlc_value_in_flight_msat = funding_sat * 1000;
    // The largest of three floors wins: 20 000 sat of funding gives 1 % = 200, lifted to 546,
    // while 1 000 000 sat gives 10 000.
    p.channel_reserve_sat = std::max({funding_sat / 100, peer_dust_limit_sat, OUR_DUST_LIMIT_SAT});
    p.htlc_minimum_msat = 1;
    p.to_self_delay = to_self_delay;
    p.max_accepted_htlcs = OUR_MAX_ACCEPTED_HTLCS;
    return p;
}

std::optional<std::string> check_peer_params(const SideParams& theirs, const SideParams& ours,
                                             std::uint64_t funding_sat) {
    const auto n = [](std::uint64_t v) { return std::to_string(v); };
    if (theirs.dust_limit_sat < MIN_PEER_DUST_LIMIT_SAT || theirs.dust_limit_sat > MAX_PEER_DUST_LIMIT_SAT)
        return "dust_limit_satoshis " + n(theirs.dust_limit_sat) + " is outside " + n(MIN_PEER_DUST_LIMIT_SAT) +
               ".." + n(MAX_PEER_DUST_LIMIT_SAT);
    if (theirs.to_self_delay > MAX_PEER_TO_SELF_DELAY)
        return "to_self_delay " + n(theirs.to_self_delay) + " is above our limit of " + n(MAX_PEER_TO_SELF_DELAY);
    // Zero would leave us unable to offer the peer a single HTLC.
    if (theirs.max_accepted_htlcs == 0 || theirs.max_accepted_htlcs > MAX_HTLCS_PER_COMMITMENT)
        return "max_accepted_htlcs " + n(theirs.max_accepted_htlcs) + " is outside 1.." +
               n(MAX_HTLCS_PER_COMMITMENT);
    // BOLT 2 holds each side's reserve above both dust limits: its own message's and the other's.
    if (theirs.dust_limit_sat > theirs.channel_reserve_sat)
        return "dust_limit_satoshis " + n(theirs.dust_limit_sat) + " is above its own channel_reserve_satoshis " +
               n(theirs.channel_reserve_sat);
    if (theirs.channel_reserve_sat < ours.dust_limit_sat)
        return "channel_reserve_satoshis " + n(theirs.channel_reserve_sat) + " is below our dust limit of " +
               n(ours.dust_limit_sat);
    // our_params already lifts the reserve to the dust limit it was given, so parameters built
    // there trip this only when that figure was lower than the one the peer now states.
    if (ours.channel_reserve_sat < theirs.dust_limit_sat)
        return "dust_limit_satoshis " + n(theirs.dust_limit_sat) + " is above the reserve we ask (" +
               n(ours.channel_reserve_sat) + ")";
    // A reserve above a fifth of the channel would lock most of our side away.
    if (theirs.channel_reserve_sat > funding_sat / 5)
        return "channel_reserve_satoshis " + n(theirs.channel_reserve_sat) + " is above 20 % of the channel";
    // Satoshis become millisatoshis before the division: 1 000 000 sat allows a minimum of up to
    // 100 000 000 msat.
    if (theirs.htlc_minimum_msat > funding_sat * 1000 / 10)
        return "htlc_minimum_msat " + n(theirs.htlc_minimum_msat) + " is above 10 % of the channel";
    if (theirs.max_htlc_value_in_flight_msat == 0) return "max_htlc_value_in_flight_msat is 0";
    return std::nullopt;
}

std::vector<std::uint8_t> channel_type_bits(CommitmentFormat format, bool scid_alias) {
    wire::FeatureBits bits;
    bits.set_required(wire::Feature::StaticRemoteKey);
    if (format == CommitmentFormat::Anchors) bits.set_required(wire::Feature::Anchors);
    if (scid_alias) bits.set_required(wire::Feature::ScidAlias);
    return bits.to_bytes();
}

std::optional<ChannelType> parse_channel_type(std::span<const std::uint8_t> bytes) {
    const auto bits = wire::FeatureBits::from_bytes(bytes).bits();
    ChannelType type;
    bool static_remotekey = false;
    for (std::size_t bit : bits) {
        switch (bit) {
            case static_cast<std::size_t>(wire::Feature::StaticRemoteKey): static_remotekey = true; break;
            case static_cast<std::size_t>(wire::Feature::Anchors):
                type.format = CommitmentFormat::Anchors;
                break;
            case static_cast<std::size_t>(wire::Feature::ScidAlias): type.scid_alias = true; break;
            // One bit we do not know refuses the whole type, since ignoring it would mean building
            // a different channel from the one the peer asked for.
            default: return std::nullopt;
        }
    }
    // The Anchors bit does not imply this one: a type with Anchors alone, or with no bits, is
    // refused. channel_type_bits sets it for both formats.
    if (!static_remotekey) return std::nullopt;
    return type;
}

}  // namespace ln::channel
