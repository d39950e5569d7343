/*
 * Derives a payment row's icon, signed amount and fallback titles from its kind and status. The
 * status affects only the icon; sign and titles follow the kind alone. The titles are views of
 * literals, so callers may keep them.
 */
#include "ui/pages/payment_text.hpp"

#include "ui/theme/formatters.hpp"

namespace korvalt::ui {

PaymentIcon payment_icon(const PaymentRow& payment) {
    switch (payment.status) {
        case PaymentRowStatus::Pending: return {"◎", Tone::Gold};
        case PaymentRowStatus::Failed: return {"✕", Tone::Red};
        // Only a success depends on direction, so it leaves the switch for the arrows below; a
        // failed incoming payment shows the same cross as a failed outgoing one.
        case PaymentRowStatus::Succeeded: break;
    }
    return is_sent(payment.kind) ? PaymentIcon{"↑", Tone::Red} : PaymentIcon{"↓", Tone::Green};
}

std::string signed_amount_text(const PaymentRow& payment) {
    std::string out(is_sent(payment.kind) ? "-" : "+");
    out += format_sats(payment.amount_sats);
    out += " sat";
    return out;
}

std::string_view short_kind_title(PaymentRowKind kind) {
    switch (kind) {
        case PaymentRowKind::LightningSent: return "⚡ Отправлено";
        case PaymentRowKind::LightningReceived: return "⚡ Получено";
        case PaymentRowKind::OnchainSent: return "⛓ Отправлено";
        case PaymentRowKind::OnchainReceived: return "⛓ Получено";
    }
    // A value outside the four cases gets an empty title.
    return "";
}

std::string_view long_kind_title(PaymentRowKind kind) {
    switch (kind) {
        case PaymentRowKind::LightningSent: return "⚡ Lightning отправлено";
        case PaymentRowKind::LightningReceived: return "⚡ Lightning получено";
        case PaymentRowKind::OnchainSent: return "⛓ On-chain отправлено";
        case PaymentRowKind::OnchainReceived: return "⛓ On-chain получено";
    }
    return "";
}

}  // namespace korvalt::ui
