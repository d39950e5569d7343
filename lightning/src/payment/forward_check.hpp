// What this node answers an HTLC whose onion asks it to pass the payment on (BOLT 4's
// intermediate node): forward it over the named channel, or refuse it with the failure the
// payer reads. Pure: the caller brings the outgoing channel as it stands and our update for it.
#pragma once

#include "onion/hop_payload.hpp"
#include "payment/final_hop.hpp"
#include "payment/forward_policy.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <variant>
#include <vector>

namespace ln::payment {

//! The outgoing channel the onion names, as the forward needs it.
struct OutgoingChannel {
    //! The peer is connected and the channel is open for payments.
    bool usable = false;
    //! The channel is being closed (cooperatively or on the chain): it takes no new HTLC.
    bool closing = false;
    //! What we can send over it now, in msat.
    std::uint64_t outbound_msat = 0;
    //! The channel's capacity in msat (our channel_update's htlc_maximum_msat).
    std::uint64_t capacity_msat = 0;
};

struct IncomingForward {
    std::uint64_t amount_msat = 0;
    std::uint32_t cltv_expiry = 0;
    onion::ForwardPayload payload;
    std::uint32_t block_height = 0;
};

struct Forward {
    //! What we keep: the incoming amount less the forwarded one.
    std::uint64_t fee_msat = 0;
};
using ForwardDecision = std::variant<Forward, Refusal>;

//! Our channel_update for the outgoing channel (encoded, type first), flagged disabled or not:
//! the failures that tell the payer our policy carry it.
using OurUpdate = std::function<std::vector<std::uint8_t>(bool disabled)>;

//! Decides a forward. `outgoing` is absent when no channel of ours has the onion's short channel
//! id (real or alias). Every refusal names its failure as BOLT 4 lists them: unknown_next_peer,
//! channel_disabled, expiry_too_far, incorrect_cltv_expiry, amount_below_minimum,
//! fee_insufficient, expiry_too_soon, temporary_channel_failure.
ForwardDecision decide_forward(const IncomingForward& incoming, const std::optional<OutgoingChannel>& outgoing,
                               const ForwardPolicy& policy, const OurUpdate& our_update);

}  // namespace ln::payment
