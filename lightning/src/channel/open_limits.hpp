// How many channels others may open to us before their funding confirms. Until it does, such a
// channel is free to its opener (nothing of theirs is on the chain) and costs us keys, a wallet
// script, a row in the store and a chain lookup at every poll; an open over the limit is refused.
#pragma once

#include "channel/channel_state.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace ln::channel {

//! Opens to us not yet confirmed, from one peer and from all peers together.
inline constexpr std::size_t MAX_UNCONFIRMED_INBOUND_PER_PEER = 2;
inline constexpr std::size_t MAX_UNCONFIRMED_INBOUND_TOTAL = 10;

//! A channel a peer opened to us, still running, whose funding never confirmed (being opened,
//! waiting for the funding, or failed before it confirmed).
inline bool is_unconfirmed_inbound(const ChannelState& s) {
    return !s.is_funder && !is_finished(s.phase) && s.phase != Phase::OnChain &&
           s.funding_confirmations == 0 && !s.short_channel_id;
}

//! Why one more open is refused when `from_peer` of the unconfirmed channels opened to us come
//! from its peer and `total` from all; nothing when it may come. A peer that already has a
//! channel with us whose funding confirmed has paid for its place: the total does not stop it.
inline std::optional<std::string> unconfirmed_inbound_refusal(std::size_t from_peer, std::size_t total,
                                                              bool peer_has_confirmed_channel) {
    if (from_peer >= MAX_UNCONFIRMED_INBOUND_PER_PEER)
        return "you have " + std::to_string(from_peer) +
               " channels with us whose funding has not confirmed yet";
    if (total >= MAX_UNCONFIRMED_INBOUND_TOTAL && !peer_has_confirmed_channel)
        return "too many channels are waiting for their funding to confirm";
    return std::nullopt;
}

}  // namespace ln::channel
