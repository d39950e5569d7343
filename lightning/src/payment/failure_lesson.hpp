// What a failed attempt teaches the next one: who failed, what to avoid for the rest of the
// payment, what the scores should remember, whether trying again can help at all, and the words
// that tell the user.
#pragma once

#include "onion/error_packet.hpp"
#include "payment/payment_failure.hpp"
#include "routing/route_finder.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace ln::payment {

struct Lesson {
    //! The payee refused the payment itself: another route cannot help.
    bool payee_refused = false;
    //! A channel direction that cannot carry this payment.
    std::optional<routing::ChannelDirection> exclude_channel;
    //! A node that takes no payment now.
    std::optional<routing::NodeId> exclude_node;
    //! The channel direction lacked liquidity for this amount (for the scores).
    std::optional<routing::ChannelDirection> short_of_liquidity;
    std::uint64_t failed_amount_msat = 0;
    //! A newer policy for the failing channel, from a channel_update its node signed.
    std::optional<routing::ExtraEdge> updated_policy;
    //! What happened, and where: its message is "what happened at hop K (node …)".
    PaymentFailure failure;
};

//! Reads a decrypted error (or the reason it could not be read) against the attempt's route.
Lesson learn_from_failure(const std::expected<onion::OnionFailure, onion::UnreadableError>& failure,
                          const routing::Route& route);
//! The first hop could not read our onion (update_fail_malformed_htlc).
Lesson learn_from_malformed(std::uint16_t failure_code, const routing::Route& route, const routing::NodeId& payer);

}  // namespace ln::payment
