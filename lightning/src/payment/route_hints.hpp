// The `r` route hints of our invoices: a payer who cannot see our private channels reaches us
// through their peers. One hint per private channel that is ready: the peer's node id, the
// short channel id the peer knows the channel by (the alias it gave us, else the real one), and
// the peer's fee policy from its channel_update, or common defaults until it sent one.
#pragma once

#include "invoice/invoice.hpp"
#include "lightning/node.hpp"
#include "wire/messages.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace ln::payment {

//! What a payer is told of a peer that has not sent its channel_update yet: the fee and delay
//! most nodes use, so the payment usually passes (a hop asking more answers with its update).
inline constexpr std::uint32_t HINT_DEFAULT_FEE_BASE_MSAT = 1000;
inline constexpr std::uint32_t HINT_DEFAULT_FEE_PROPORTIONAL_MILLIONTHS = 1;
inline constexpr std::uint16_t HINT_DEFAULT_CLTV_EXPIRY_DELTA = 144;

//! The peer's channel_update for one of our channels, if it sent one.
using PeerUpdateLookup = std::function<std::optional<wire::ChannelUpdate>(const UserChannelId&)>;

std::vector<invoice::RouteHint> private_route_hints(const std::vector<ChannelDetails>& channels,
                                                    const PeerUpdateLookup& peer_update);

}  // namespace ln::payment
