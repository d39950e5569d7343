// Why a payment of ours failed, as values: the kind, with the numbers and the node that go with
// it. A window words it in its own language; `message` keeps the node's English sentence for the
// log and the command line.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ln {

enum class PaymentFailureKind : std::uint8_t {
    // Refused before anything left the node.
    InvalidInvoice = 1,
    WrongNetwork = 2,
    OwnInvoice = 3,
    InvoiceExpired = 4,
    AlreadyPaid = 5,
    AlreadyBeingPaid = 6,
    AmountMissing = 7,
    //! `amount_msat`: the least the invoice asks for.
    AmountBelowInvoice = 8,
    ChainTipUnknown = 9,
    NodeNotRunning = 10,
    // No route (before the first attempt, or after some: then `attempts` and `last` say more).
    GraphNotSynced = 11,
    PayeeUnknown = 12,
    //! `amount_msat`: what our channels can send.
    AboveSpendable = 13,
    NoPathWithCapacity = 14,
    //! `amount_msat`: the fee limit; `needed_msat`: what the cheapest route found would pay.
    AboveFeeLimit = 15,
    // An attempt's end.
    //! The payee refused the payment (`refusal`).
    PayeeRefused = 16,
    //! A node of the route refused it (`refusal`).
    RouteRefused = 17,
    //! An error came back that could not be read (`refusal.hop` when the sender is known).
    UnreadableError = 18,
    //! The first node could not read our onion (`refusal.failure_code`).
    OnionUnreadable = 19,
    //! Our own channel could not take the payment.
    OwnChannelRefused = 20,
    //! Our channel closed on the chain before the payment completed; its amount stayed ours.
    ClosedOnChain = 21,
    // The payment as a whole.
    //! Out of attempts or time (`attempts`, `last`).
    TimedOut = 22,
    //! The node stopped before the payment completed; nothing was paid.
    NodeStopped = 23,
    //! A payment to us the payer took back on the chain after its expiry.
    TakenBackOnChain = 24,
    //! Something of the node's own went wrong (a damaged store, say); the log tells.
    Internal = 25,
};

//! Every kind, for whoever must word them all.
inline constexpr std::array ALL_PAYMENT_FAILURE_KINDS = {
    PaymentFailureKind::InvalidInvoice,     PaymentFailureKind::WrongNetwork,
    PaymentFailureKind::OwnInvoice,         PaymentFailureKind::InvoiceExpired,
    PaymentFailureKind::AlreadyPaid,        PaymentFailureKind::AlreadyBeingPaid,
    PaymentFailureKind::AmountMissing,      PaymentFailureKind::AmountBelowInvoice,
    PaymentFailureKind::ChainTipUnknown,    PaymentFailureKind::NodeNotRunning,
    PaymentFailureKind::GraphNotSynced,     PaymentFailureKind::PayeeUnknown,
    PaymentFailureKind::AboveSpendable,     PaymentFailureKind::NoPathWithCapacity,
    PaymentFailureKind::AboveFeeLimit,      PaymentFailureKind::PayeeRefused,
    PaymentFailureKind::RouteRefused,       PaymentFailureKind::UnreadableError,
    PaymentFailureKind::OnionUnreadable,    PaymentFailureKind::OwnChannelRefused,
    PaymentFailureKind::ClosedOnChain,      PaymentFailureKind::TimedOut,
    PaymentFailureKind::NodeStopped,        PaymentFailureKind::TakenBackOnChain,
    PaymentFailureKind::Internal,
};

//! The kind named by a stored number, if it names one.
inline std::optional<PaymentFailureKind> payment_failure_kind(std::uint64_t number) {
    for (const auto kind : ALL_PAYMENT_FAILURE_KINDS)
        if (static_cast<std::uint64_t>(kind) == number) return kind;
    return std::nullopt;
}

//! Who refused an attempt and how.
struct PaymentRefusal {
    //! The refusing node's place in the route, 1 for the first hop; 0 when not known.
    std::uint32_t hop = 0;
    std::uint32_t route_length = 0;
    std::optional<std::array<std::uint8_t, 33>> node_id = std::nullopt;
    //! The BOLT 4 failure code it sent (flags included), 0 when there was none.
    std::uint16_t failure_code = 0;
    bool operator==(const PaymentRefusal&) const = default;
};

struct PaymentFailure {
    PaymentFailureKind kind = PaymentFailureKind::Internal;
    std::uint64_t amount_msat = 0;
    std::uint64_t needed_msat = 0;
    //! Attempts that left the node before the payment ended.
    std::uint32_t attempts = 0;
    //! For a failure after attempts: how the last attempt ended.
    std::optional<PaymentFailureKind> last = std::nullopt;
    //! The refusal of this failure, or of the last attempt.
    std::optional<PaymentRefusal> refusal = std::nullopt;
    //! The same in English.
    std::string message = {};
    bool operator==(const PaymentFailure&) const = default;
};

}  // namespace ln
