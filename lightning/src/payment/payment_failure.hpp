// A payment's failure as the node reports it: the kind and its numbers, made from what the route
// finder, a failed attempt or the payment as a whole tells, each with its English sentence.
#pragma once

#include "lightning/payment_failure.hpp"
#include "onion/error_packet.hpp"
#include "routing/route_finder.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace ln::payment {

inline PaymentFailure payment_failure(PaymentFailureKind kind, std::string message) {
    PaymentFailure failure;
    failure.kind = kind;
    failure.message = std::move(message);
    return failure;
}

//! Why the route finder found no route.
PaymentFailure no_route_failure(const routing::NoRoute& no_route);

//! An attempt's error as it came back through a route of `route` nodes (the payee last).
PaymentFailure refusal_failure(const std::expected<onion::OnionFailure, onion::UnreadableError>& failure,
                               std::span<const routing::NodeId> route);

//! The first hop answered update_fail_malformed_htlc.
PaymentFailure malformed_failure(std::uint16_t failure_code, std::size_t route_length);

//! `ended` (a route finder's answer, or a time-out) after `attempts` attempts, the last of which
//! ended as `last`: the kind stays `ended`'s, the last attempt's refusal comes along.
PaymentFailure after_attempts(PaymentFailure ended, std::uint32_t attempts, const PaymentFailure& last);

}  // namespace ln::payment
