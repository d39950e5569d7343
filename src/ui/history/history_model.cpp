/*
 * Selects stored payments for a list and turns each into finished texts and tones.
 * matching_payments lower-cases the search text once, walks the payments from back to front and
 * asks payment_matches about each. It returns pointers into the caller's vector, which hold only
 * while that vector is neither changed nor destroyed. history_row then words a single payment, so
 * the drawing code has no status or price to interpret.
 */
#include "ui/history/history_model.hpp"

#include "ui/pages/page_text.hpp"
#include "ui/pages/payment_failure_text.hpp"
#include "ui/pages/payment_text.hpp"
#include "ui/theme/formatters.hpp"

namespace korvalt::ui {

bool payment_matches(const PaymentRow& payment, std::string_view query, bool failed_only) {
    // Checked before the search, so with both in use a payment has to be failed and also match the
    // text.
    if (failed_only && payment.status != PaymentRowStatus::Failed) return false;
    if (query.empty()) return true;
    if (payment.description && to_lower(*payment.description).find(query) != std::string::npos) return true;
    // The search runs over the text format_sats gives, not over a bare number.
    if (format_sats(payment.amount_sats).find(query) != std::string::npos) return true;
    return payment.payment_id.find(query) != std::string::npos;
}

std::vector<const PaymentRow*> matching_payments(const std::vector<PaymentRow>& payments,
                                                 const HistoryFilter& filter) {
    const std::string query = to_lower(filter.search_text);
    std::vector<const PaymentRow*> shown;
    shown.reserve(payments.size());
    for (auto it = payments.rbegin(); it != payments.rend(); ++it)
        if (payment_matches(*it, query, filter.failed_only)) shown.push_back(&*it);
    return shown;
}

HistoryRowView history_row(const PaymentRow& payment, std::optional<double> shown_price) {
    const PaymentIcon icon = payment_icon(payment);
    // The initialisers are positional and must follow the field order of HistoryRowView. The empty
    // ones are the fee, badge, dollar text and tooltip, filled in below where they apply.
    HistoryRowView row{icon.glyph,
                       icon.tone,
                       payment.description ? *payment.description : std::string(long_kind_title(payment.kind)),
                       format_utc(payment.timestamp, "%Y-%m-%d %H:%M"),
                       std::nullopt,
                       std::nullopt,
                       Tone::Gold,
                       signed_amount_text(payment),
                       amount_tone(payment.kind),
                       std::nullopt,
                       std::nullopt};
    if (payment.fee_sats) row.fee_text = "комис.: " + std::to_string(*payment.fee_sats) + " sat";
    if (payment.status == PaymentRowStatus::Pending) {
        row.badge_text = "ожидание";
        row.badge_tone = Tone::Gold;
    } else if (payment.status == PaymentRowStatus::Failed) {
        row.badge_text = "неудачно";
        row.badge_tone = Tone::Red;
        // A failed payment without a stored reason keeps its red badge and simply has no tooltip.
        if (payment.failure) row.tooltip = "Причина: " + payment_failure_text(*payment.failure);
    }
    if (shown_price) row.usd_text = format_usd(payment.amount_sats, *shown_price);
    return row;
}

std::string total_count_text(std::size_t count) { return std::to_string(count) + " всего"; }

}  // namespace korvalt::ui
