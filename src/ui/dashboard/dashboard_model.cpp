/*
 * Condenses a node snapshot into what the dashboard displays: totals, a status badge, the latest
 * payments and the liquidity of each channel. Each function computes its result from its arguments
 * alone and draws nothing. The totals stay numbers, while the view builders return finished text
 * with a tone for its colour. balance_fraction also feeds the bars on the channel cards.
 */
#include "ui/dashboard/dashboard_model.hpp"

#include "ui/pages/page_text.hpp"
#include "ui/pages/payment_text.hpp"
#include "ui/theme/formatters.hpp"

#include <cstdio>

namespace korvalt::ui {

DashboardTotals dashboard_totals(const NodeSnapshot& snapshot) {
    DashboardTotals totals;
    // Counts only the spendable part of the Lightning balance; the rest is reported separately as
    // the reserve.
    totals.total_sats = snapshot.onchain_total_sats + snapshot.lightning_spendable_sats;
    // The amounts are unsigned, so subtracting a larger spendable value would wrap to a huge
    // number. In that case the reserve keeps its initial value.
    if (snapshot.lightning_total_sats > snapshot.lightning_spendable_sats)
        totals.reserve_sats = snapshot.lightning_total_sats - snapshot.lightning_spendable_sats;

    for (const PaymentRow& payment : snapshot.payments) {
        if (payment.status == PaymentRowStatus::Pending) ++totals.pending_payments;
        // Only succeeded payments add to the sent and received sums. Pending ones have their own
        // counter, and payment_count below covers every status.
        if (payment.status != PaymentRowStatus::Succeeded) continue;
        if (is_sent(payment.kind))
            totals.sent_sats += payment.amount_sats;
        else
            totals.received_sats += payment.amount_sats;
    }
    totals.payment_count = snapshot.payments.size();

    totals.channel_count = snapshot.channels.size();
    for (const ChannelRow& channel : snapshot.channels) {
        if (channel.is_usable) ++totals.active_channels;
        totals.capacity_sats += channel.capacity_sats;
        totals.outbound_sats += channel.local_balance_sats;
        totals.inbound_sats += channel.remote_balance_sats;
    }
    for (const PeerRow& peer : snapshot.peers)
        if (peer.is_connected) ++totals.connected_peers;
    return totals;
}

BadgeView status_badge_view(const NodeStatus& status) {
    switch (status.kind) {
        case NodeStatus::Kind::Stopped: return {"○ Остановлен", Tone::TextMuted};
        case NodeStatus::Kind::Starting: return {"◎ Запуск…", Tone::Gold};
        case NodeStatus::Kind::Running: return {"● Работает", Tone::Green};
        case NodeStatus::Kind::Error: return {"✕ Ошибка", Tone::Red};
    }
    // A status outside the listed kinds is shown as stopped.
    return {"○ Остановлен", Tone::TextMuted};
}

std::string btc_text(std::uint64_t sats) {
    // Integer arithmetic keeps all eight decimals exact for every amount.
    char text[48];
    // The remainder is padded to eight digits, without which small amounts would read wrongly:
    // 246828 sat gives 0 and 00246828, so "₿ 0.00246828".
    std::snprintf(text, sizeof text, "₿ %llu.%08llu", static_cast<unsigned long long>(sats / 100000000),
                  static_cast<unsigned long long>(sats % 100000000));
    return text;
}

std::string price_text(double btc_usd_price) {
    char text[48];
    // Rounds to whole dollars: 64999.6 becomes "$65000".
    std::snprintf(text, sizeof text, "$%.0f", btc_usd_price);
    return text;
}

std::string short_value(std::string_view value) { return shorten_middle(value, 20, 10, 6, "…"); }

std::string short_peer(std::string_view node_id) { return shorten_middle(node_id, 14, 8, 4, "…"); }

std::vector<RecentPaymentView> recent_payments(const std::vector<PaymentRow>& payments) {
    std::vector<RecentPaymentView> rows;
    const std::size_t count = std::min(payments.size(), RECENT_PAYMENT_LIMIT);
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Walks from the back of the list, so its last entry comes first: with three payments, i =
        // 0, 1, 2 reads indexes 2, 1, 0. count never exceeds the size, which keeps the index from
        // wrapping below zero.
        const PaymentRow& payment = payments[payments.size() - 1 - i];
        const PaymentIcon icon = payment_icon(payment);
        RecentPaymentView row{icon.glyph,
                              icon.tone,
                              payment.description ? *payment.description : std::string(short_kind_title(payment.kind)),
                              format_utc(payment.timestamp, "%d.%m %H:%M"),
                              signed_amount_text(payment),
                              amount_tone(payment.kind),
                              std::nullopt};
        // The fee text stays absent when no fee is recorded; a recorded fee of 0 is still shown.
        if (payment.fee_sats) row.fee_text = "комис. " + std::to_string(*payment.fee_sats);
        rows.push_back(std::move(row));
    }
    return rows;
}

float balance_fraction(std::uint64_t local_sats, std::uint64_t capacity_sats) {
    if (capacity_sats == 0) return 0.0f;
    // Both sides are converted before dividing, since integer division would give 0 for any partly
    // filled channel: 25000 of 100000 is 0.25.
    return static_cast<float>(local_sats) / static_cast<float>(capacity_sats);
}

LiquidityView liquidity_view(const ChannelRow& channel) {
    return {short_peer(channel.counterparty_node_id), balance_fraction(channel.local_balance_sats, channel.capacity_sats),
            "↑ " + format_sats(channel.local_balance_sats), "↓ " + format_sats(channel.remote_balance_sats)};
}

}  // namespace korvalt::ui
