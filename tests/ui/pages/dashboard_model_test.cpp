// Dashboard sums, counters, recent list, price and shortening rules.
#include "ui/dashboard/dashboard_model.hpp"

#include "ui/pages/payment_fixtures.hpp"

#include <gtest/gtest.h>

namespace korvalt::ui {
namespace {

using testing::channel;
using testing::payment;
using K = PaymentRowKind;
using S = PaymentRowStatus;

// The total adds the spendable Lightning amount, not the whole Lightning balance: 150000 + 90000 =
// 240000. The remaining 100000 - 90000 = 10000 is reported apart as the reserve.
TEST(DashboardModel, TotalsAndCounters) {
    NodeSnapshot s;
    s.onchain_total_sats = 150000;
    s.lightning_spendable_sats = 90000;
    s.lightning_total_sats = 100000;
    s.payments = {
        payment(K::LightningSent, S::Succeeded, 1000),  payment(K::OnchainSent, S::Succeeded, 500),
        payment(K::LightningSent, S::Failed, 7000),      // counts neither as sent nor pending
        payment(K::LightningSent, S::Pending, 300),      payment(K::LightningReceived, S::Succeeded, 2000),
        payment(K::OnchainReceived, S::Succeeded, 40),  payment(K::OnchainReceived, S::Pending, 9),
    };
    s.channels = {channel("02aa", 100000, 60000, true), channel("03bb", 50000, 10000, false, 2, 6)};
    s.peers = {PeerRow{true}, PeerRow{false}, PeerRow{true}};

    const DashboardTotals t = dashboard_totals(s);
    EXPECT_EQ(t.total_sats, 240000u);
    EXPECT_EQ(t.reserve_sats, 10000u);
    // Sums take succeeded payments of both kinds, here 1000 + 500, leaving out the failed 7000 and
    // the pending 300. The received side is 2000 + 40, without the pending 9.
    EXPECT_EQ(t.sent_sats, 1500u);
    EXPECT_EQ(t.received_sats, 2040u);
    // The count takes in all seven rows whatever their status, the failed one included.
    EXPECT_EQ(t.payment_count, 7u);
    EXPECT_EQ(t.pending_payments, 2u);
    EXPECT_EQ(t.channel_count, 2u);
    EXPECT_EQ(t.active_channels, 1u);
    EXPECT_EQ(t.connected_peers, 2u);
    // Capacity and balances include the channel still waiting for confirmations: outbound is 60000
    // + 10000, and inbound is what is left of the capacity, 150000 - 70000.
    EXPECT_EQ(t.capacity_sats, 150000u);
    EXPECT_EQ(t.outbound_sats, 70000u);
    EXPECT_EQ(t.inbound_sats, 80000u);
}

TEST(DashboardModel, NoReserveLineUnlessTotalExceedsSpendable) {
    // These totals lie below or exactly at the spendable amount. The amounts are unsigned, so
    // subtracting without a comparison would turn 89999 - 90000 into a huge reserve.
    for (std::uint64_t total : {0ull, 89999ull, 90000ull}) {
        NodeSnapshot s;
        s.lightning_spendable_sats = 90000;
        s.lightning_total_sats = total;
        EXPECT_FALSE(dashboard_totals(s).reserve_sats) << total;
    }
}

TEST(DashboardModel, RecentListShowsLastEightNewestFirst) {
    std::vector<PaymentRow> payments;
    // Payments are stored oldest first, so the newest is at the back: of p1 to p12, the list
    // starts at p12 and stops after eight rows at p5.
    for (int i = 1; i <= 12; ++i)
        payments.push_back(payment(K::LightningReceived, S::Succeeded, static_cast<std::uint64_t>(i),
                                   std::string("p").append(std::to_string(i))));
    const auto rows = recent_payments(payments);
    ASSERT_EQ(rows.size(), 8u);
    EXPECT_EQ(rows.front().title, "p12");
    EXPECT_EQ(rows.back().title, "p5");
}

TEST(DashboardModel, RecentRowTexts) {
    // The icon follows the status first, with a cross for failed and a circle for pending, and
    // shows a direction arrow once the payment has succeeded. The amount's tone follows the
    // direction instead, so a pending receipt has a gold icon and a green amount. A description
    // replaces the default title.
    const struct {
        PaymentRow row;
        std::string_view icon;
        Tone icon_tone;
        std::string title;
        std::string amount;
        Tone amount_tone;
    } cases[] = {
        {payment(K::LightningSent, S::Failed, 1250), "✕", Tone::Red, "⚡ Отправлено", "-1,250 sat", Tone::Red},
        {payment(K::LightningReceived, S::Pending, 5), "◎", Tone::Gold, "⚡ Получено", "+5 sat", Tone::Green},
        {payment(K::OnchainSent, S::Succeeded, 1000000), "↑", Tone::Red, "⛓ Отправлено", "-1,000,000 sat", Tone::Red},
        {payment(K::OnchainReceived, S::Succeeded, 0, "Кофе"), "↓", Tone::Green, "Кофе", "+0 sat", Tone::Green},
    };
    for (const auto& c : cases) {
        const auto rows = recent_payments({c.row});
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].icon, c.icon);
        EXPECT_EQ(rows[0].icon_tone, c.icon_tone);
        EXPECT_EQ(rows[0].title, c.title);
        EXPECT_EQ(rows[0].amount_text, c.amount);
        EXPECT_EQ(rows[0].amount_tone, c.amount_tone);
        EXPECT_EQ(rows[0].time_text, "14.11 22:13");
        EXPECT_FALSE(rows[0].fee_text);
    }
    // The fee is printed without digit grouping, unlike the amounts, and appears when the row
    // carries one.
    const auto with_fee =
        recent_payments({payment(K::LightningSent, S::Succeeded, 1, std::nullopt, std::string(64, '0'), 1234)});
    EXPECT_EQ(with_fee[0].fee_text, "комис. 1234");
}

TEST(DashboardModel, PriceAndBitcoinTexts) {
    // The price is rounded to whole dollars, not cut off: 97123.6 becomes 97124.
    EXPECT_EQ(price_text(97123.6), "$97124");
    EXPECT_EQ(price_text(60000), "$60000");
    EXPECT_EQ(btc_text(150000), "₿ 0.00150000");
    EXPECT_EQ(btc_text(0), "₿ 0.00000000");
    EXPECT_EQ(btc_text(2100000000000000), "₿ 21000000.00000000");
    // The largest 64-bit value keeps all its digits. A conversion through double would lose the
    // last ones, since it holds about 16 significant digits.
    EXPECT_EQ(btc_text(18446744073709551615ull), "₿ 184467440737.09551615");
}

TEST(DashboardModel, StatusBadges) {
    EXPECT_EQ(status_badge_view(NodeStatus::stopped()).text, "○ Остановлен");
    EXPECT_EQ(status_badge_view(NodeStatus::starting()).tone, Tone::Gold);
    EXPECT_EQ(status_badge_view(NodeStatus::running()).text, "● Работает");
    EXPECT_EQ(status_badge_view(NodeStatus::error("x")).text, "✕ Ошибка");
}

TEST(DashboardModel, LayoutSwitchAndShortening) {
    // The limit is exclusive: a width of exactly 600 still stacks the two blocks.
    EXPECT_FALSE(info_side_by_side(600));
    EXPECT_TRUE(info_side_by_side(601));

    const std::string node_id = "02" + std::string(62, 'a') + "ff";
    // The two shortenings differ in length: short_value keeps 10 characters in front and 6 at the
    // end, short_peer 8 and 4. Texts already short, such as the 14 characters below, come back
    // whole.
    EXPECT_EQ(short_value(node_id), "02aaaaaaaa…aaaaff");
    EXPECT_EQ(short_value("bcrt1qshort"), "bcrt1qshort");
    EXPECT_EQ(short_peer(node_id), "02aaaaaa…aaff");
    EXPECT_EQ(short_peer("0123456789abcd"), "0123456789abcd");
}

TEST(DashboardModel, LiquidityRows) {
    // The fraction is the outbound share, 50000 / 200000 = 0.25, and the inbound side is the rest
    // of the capacity.
    const LiquidityView v = liquidity_view(channel("03" + std::string(64, 'b'), 200000, 50000, true));
    EXPECT_FLOAT_EQ(v.fraction, 0.25f);
    EXPECT_EQ(v.outbound, "↑ 50,000");
    EXPECT_EQ(v.inbound, "↓ 150,000");
    // A capacity of zero gives 0 instead of a division by zero, which would hand the bar a value
    // that is not a usable fraction.
    EXPECT_EQ(balance_fraction(10, 0), 0.0f);
}

}  // namespace
}  // namespace korvalt::ui
