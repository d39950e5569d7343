// How a payment row reads on the dashboard and in the history: its icon, sign, colour and the
// title used when it has no description.
#pragma once

#include "node_manager/protocol.hpp"
#include "ui/pages/tone.hpp"

#include <string>
#include <string_view>

namespace korvalt::ui {

inline bool is_sent(PaymentRowKind kind) {
    return kind == PaymentRowKind::LightningSent || kind == PaymentRowKind::OnchainSent;
}

struct PaymentIcon {
    std::string_view glyph;
    Tone tone;
};

//! Pending "◎" gold; succeeded "↑" red when sent, "↓" green when received; failed "✕" red.
PaymentIcon payment_icon(const PaymentRow& payment);

//! Red for sent kinds, green for received kinds, whatever the status.
inline Tone amount_tone(PaymentRowKind kind) { return is_sent(kind) ? Tone::Red : Tone::Green; }

//! "-1,250 sat" or "+1,250 sat": the sign of the kind and the grouped amount.
std::string signed_amount_text(const PaymentRow& payment);

//! The dashboard's title of a payment without description ("⚡ Отправлено", "⛓ Получено", …).
std::string_view short_kind_title(PaymentRowKind kind);

//! The history's title of a payment without description ("⚡ Lightning отправлено", …).
std::string_view long_kind_title(PaymentRowKind kind);

}  // namespace korvalt::ui
