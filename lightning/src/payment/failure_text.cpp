/*
 * Turns a failed payment into one sentence for the user. describe_failure joins who failed, worked
 * out from the hop index, the clause that meaning picks for the failure's type, and the failure's
 * name in brackets. An error that could not be read yields just its reason, with no node blamed.
 * describe_malformed has a bare code instead of a decoded failure, so it prints that code in hex.
 */
#include "payment/failure_text.hpp"

#include <cstdio>

namespace ln::payment {
namespace {

// Pads to four digits: 49157 gives 0xc005 and 5 gives 0x0005. A 16-bit code needs no more, so six
// characters and the terminator fit in the buffer.
std::string hex_code(std::uint16_t code) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", code);
    return text;
}

// Returns a clause that describe_failure puts after "refused the payment: ", where "it" is the
// node just named; a new text must read on from there.
std::string meaning(const wire::FailureMessage& failure) {
    using namespace wire::failure;
    if (const auto* details = std::get_if<IncorrectOrUnknownPaymentDetails>(&failure))
        return "it does not know the payment, or the amount, secret or expiry is not what its invoice asks "
               "(it may be paid already or expired; the payee saw " +
               std::to_string(details->htlc_msat) + " msat at block " + std::to_string(details->height) + ")";
    if (const auto* cltv = std::get_if<FinalIncorrectCltvExpiry>(&failure))
        return "the payment's expiry (block " + std::to_string(cltv->cltv_expiry) + ") is not what the onion said";
    if (const auto* amount = std::get_if<FinalIncorrectHtlcAmount>(&failure))
        return "the payment's amount (" + std::to_string(amount->incoming_htlc_amt) +
               " msat) is not what the onion said";
    if (std::holds_alternative<ExpiryTooSoon>(failure) || std::holds_alternative<IncorrectCltvExpiry>(failure))
        return "the payment expires too soon for it";
    if (std::holds_alternative<ExpiryTooFar>(failure)) return "the payment expires too far in the future for it";
    if (std::holds_alternative<TemporaryChannelFailure>(failure))
        return "its channel cannot carry the payment now (not enough balance, or busy)";
    if (std::holds_alternative<TemporaryNodeFailure>(failure)) return "it cannot take payments now";
    if (std::holds_alternative<PermanentNodeFailure>(failure)) return "it takes no payments";
    if (std::holds_alternative<UnknownNextPeer>(failure)) return "it does not know the next node of the route";
    if (std::holds_alternative<InvalidOnionPayload>(failure)) return "it could not read its part of the onion";
    if (std::holds_alternative<MppTimeout>(failure)) return "the other parts of the payment did not arrive in time";
    if (std::holds_alternative<RequiredNodeFeatureMissing>(failure) ||
        std::holds_alternative<RequiredChannelFeatureMissing>(failure))
        return "it needs a feature this payment did not use";
    // Types not tested above end here, FeeInsufficient and ChannelDisabled among them; the name in
    // brackets still tells them apart.
    return "it refused the payment";
}

}  // namespace

std::string describe_failure(const std::expected<onion::OnionFailure, onion::UnreadableError>& failure,
                             std::size_t route_length) {
    if (!failure) return "the payment failed with an error that could not be read: " + failure.error().reason;
    // hop_index counts from 0: on a route of 3 hops, index 2 is the payee and index 0 reads "node
    // 1 of the route".
    const bool payee = failure->hop_index + 1 == route_length;
    const std::string who = payee ? "the payee" : "node " + std::to_string(failure->hop_index + 1) + " of the route";
    return who + " refused the payment: " + meaning(failure->failure) + " (" +
           std::string(wire::failure_name(wire::failure_code(failure->failure))) + ")";
}

std::string describe_malformed(std::uint16_t failure_code) {
    return "the first node of the route could not read the payment's onion (failure code " + hex_code(failure_code) +
           ")";
}

}  // namespace ln::payment
