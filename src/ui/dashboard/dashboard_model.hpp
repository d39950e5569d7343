// What the dashboard shows, computed afresh from the node snapshot each frame: balances, counters,
// the node's identity rows, the last eight payments and the channel liquidity.
#pragma once

#include "node_manager/protocol.hpp"
#include "ui/pages/tone.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalt::ui {

struct DashboardTotals {
    std::uint64_t total_sats = 0;                  // on-chain total + Lightning spendable
    std::optional<std::uint64_t> reserve_sats;     // Lightning total − spendable, only when positive
    std::uint64_t sent_sats = 0;                   // succeeded sent payments
    std::uint64_t received_sats = 0;               // succeeded received payments
    std::size_t channel_count = 0;
    std::size_t active_channels = 0;
    std::size_t payment_count = 0;
    std::size_t pending_payments = 0;
    std::size_t connected_peers = 0;
    std::uint64_t capacity_sats = 0;
    std::uint64_t outbound_sats = 0;
    std::uint64_t inbound_sats = 0;
};

DashboardTotals dashboard_totals(const NodeSnapshot& snapshot);

struct BadgeView {
    std::string_view text;
    Tone tone;
};

//! The node status badge: "● Работает" in green and so on.
BadgeView status_badge_view(const NodeStatus& status);

//! The total in bitcoin with exactly eight decimals: "₿ 0.00150000".
std::string btc_text(std::uint64_t sats);

//! The BTC price in whole dollars without grouping: "$97124".
std::string price_text(double btc_usd_price);

//! A node id or address on the node card: longer than 20 bytes becomes 10 bytes, "…", 6 bytes.
std::string short_value(std::string_view value);

//! A channel's peer on the liquidity card: longer than 14 bytes becomes 8 bytes, "…", 4 bytes.
std::string short_peer(std::string_view node_id);

//! Whether the node card and the recent-payments card sit side by side at this page width.
inline bool info_side_by_side(float available_width) { return available_width > 600; }

struct RecentPaymentView {
    std::string_view icon;
    Tone icon_tone;
    std::string title;
    std::string time_text;    // "%d.%m %H:%M"
    std::string amount_text;  // "-1,250 sat"
    Tone amount_tone;
    std::optional<std::string> fee_text;  // "комис. 12"
};

//! The last eight stored payments, the last stored first.
std::vector<RecentPaymentView> recent_payments(const std::vector<PaymentRow>& payments);

inline constexpr std::size_t RECENT_PAYMENT_LIMIT = 8;

struct LiquidityView {
    std::string peer;      // shortened
    float fraction = 0;    // local ÷ capacity, 0 for a capacity of 0
    std::string outbound;  // "↑ 1,000"
    std::string inbound;   // "↓ 2,000"
};

LiquidityView liquidity_view(const ChannelRow& channel);

//! Local balance ÷ capacity in single precision; 0 when the capacity is 0.
float balance_fraction(std::uint64_t local_sats, std::uint64_t capacity_sats);

}  // namespace korvalt::ui
