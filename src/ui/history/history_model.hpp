// The history page's logic: which payments match the search and the failed-only switch, and how
// each row reads.
#pragma once

#include "node_manager/protocol.hpp"
#include "ui/pages/tone.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvalt::ui {

struct HistoryFilter {
    std::string search_text;
    bool failed_only = false;
};

//! The payments that pass the filter, the last stored first. Points into `payments`.
std::vector<const PaymentRow*> matching_payments(const std::vector<PaymentRow>& payments,
                                                 const HistoryFilter& filter);

//! Whether one payment passes; `query` is the search text already in lower case.
bool payment_matches(const PaymentRow& payment, std::string_view query, bool failed_only);

struct HistoryRowView {
    std::string_view icon;
    Tone icon_tone;
    std::string title;
    std::string time_text;                // "%Y-%m-%d %H:%M"
    std::optional<std::string> fee_text;  // "комис.: 12 sat"
    std::optional<std::string_view> badge_text;
    Tone badge_tone = Tone::Gold;
    std::string amount_text;  // "+1,250 sat"
    Tone amount_tone;
    std::optional<std::string> usd_text;  // with a price to show
    //! Shown when the pointer rests on the row: why a payment failed.
    std::optional<std::string> tooltip;
};

HistoryRowView history_row(const PaymentRow& payment, std::optional<double> shown_price);

//! "12 всего".
std::string total_count_text(std::size_t count);

}  // namespace korvalt::ui
