/*
 * Builds the PaymentFailure reported for a payment from whatever ended it: the route finder's
 * answer, an error returned through the onion, or a malformed-onion reply. Each function starts
 * from payment_failure with a kind and a sentence, then adds the numbers that fit the kind.
 * after_attempts comes last and folds the latest attempt's failure into the one that ended the
 * payment.
 */
#include "payment/payment_failure.hpp"

#include "payment/failure_text.hpp"
#include "wire/messages.hpp"

namespace ln::payment {

// Starts as NoPathWithCapacity, and the cases overwrite the kind where the reason is more precise.
PaymentFailure no_route_failure(const routing::NoRoute& no_route) {
    using Reason = routing::NoRouteReason;
    PaymentFailure failure = payment_failure(PaymentFailureKind::NoPathWithCapacity, no_route.message());
    switch (no_route.reason) {
        case Reason::GraphNotSynced:
            failure.kind = PaymentFailureKind::GraphNotSynced;
            break;
        case Reason::PayeeUnknown:
            failure.kind = PaymentFailureKind::PayeeUnknown;
            break;
        case Reason::AmountAboveSpendable:
            failure.kind = PaymentFailureKind::AboveSpendable;
            // The meaning of amount_msat depends on the kind: here it is what can be spent, and
            // for AboveFeeLimit it is the fee limit, with the fee required in needed_msat.
            failure.amount_msat = no_route.spendable_msat;
            break;
        case Reason::NoPathWithCapacity:
            break;
        case Reason::FeeAboveLimit:
            failure.kind = PaymentFailureKind::AboveFeeLimit;
            failure.amount_msat = no_route.fee_limit_msat;
            failure.needed_msat = no_route.needed_fee_msat;
            break;
    }
    return failure;
}

PaymentFailure refusal_failure(const std::expected<onion::OnionFailure, onion::UnreadableError>& failure,
                               std::span<const routing::NodeId> route) {
    // UnreadableError holds until a decoded failure replaces it below.
    PaymentFailure out = payment_failure(PaymentFailureKind::UnreadableError, describe_failure(failure, route.size()));
    PaymentRefusal refusal;
    refusal.route_length = static_cast<std::uint32_t>(route.size());
    // Both outcomes can name a position counted from 0, but an unreadable error may come without
    // one.
    const auto at = failure ? std::optional<std::size_t>(failure->hop_index) : failure.error().hop_index;
    if (at && *at < route.size()) {
        // Hops are reported counting from 1: in a route of three nodes, index 0 becomes hop 1 and
        // index 2 becomes hop 3. The latter equals route_length, which is how the payee is told
        // from a forwarding node below.
        refusal.hop = static_cast<std::uint32_t>(*at + 1);
        refusal.node_id = route[*at];
    }
    if (failure) {
        refusal.failure_code = static_cast<std::uint16_t>(wire::failure_code(failure->failure));
        out.kind = refusal.hop == refusal.route_length ? PaymentFailureKind::PayeeRefused : PaymentFailureKind::RouteRefused;
    }
    out.refusal = refusal;
    return out;
}

PaymentFailure malformed_failure(std::uint16_t failure_code, std::size_t route_length) {
    PaymentFailure out = payment_failure(PaymentFailureKind::OnionUnreadable, describe_malformed(failure_code));
    // The hop is 1 because this message comes from the direct channel peer. The node id stays
    // empty, since the caller passes just the length of the route.
    out.refusal = PaymentRefusal{1, static_cast<std::uint32_t>(route_length), std::nullopt, failure_code};
    return out;
}

PaymentFailure after_attempts(PaymentFailure ended, std::uint32_t attempts, const PaymentFailure& last) {
    ended.attempts = attempts;
    ended.last = last.kind;
    ended.refusal = last.refusal;
    // Gives, for example, "no route after 2 attempts; last failure: ..." from an `ended` message
    // of "no route".
    ended.message += " after " + std::to_string(attempts) + (attempts == 1 ? " attempt" : " attempts") +
                     "; last failure: " + last.message;
    return ended;
}

}  // namespace ln::payment
