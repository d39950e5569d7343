// History matching (lower-cased query, grouped amounts, ids, failed-only) and row texts.
#include "ui/history/history_model.hpp"

#include "ui/pages/payment_fixtures.hpp"
#include "ui/pages/usd_display.hpp"

#include <gtest/gtest.h>

namespace korvalt::ui {
namespace {

using testing::payment;
using K = PaymentRowKind;
using S = PaymentRowStatus;

// The amounts are all different because the tests use them to tell the rows apart. The third id
// contains 250, and the last description ends in a blank; both are there for queries below that
// depend on them.
std::vector<PaymentRow> sample() {
    return {
        payment(K::LightningSent, S::Succeeded, 1250, "Оплата кофе", "aa" + std::string(62, '1')),
        payment(K::LightningReceived, S::Failed, 1000, "invoice", "bb" + std::string(62, '2')),
        payment(K::OnchainReceived, S::Pending, 77, std::nullopt, "cc250" + std::string(59, '3')),
        payment(K::OnchainSent, S::Failed, 5, "Rent ", "dd" + std::string(62, '4')),
    };
}

// Reduces the result to amounts in the order returned, so one comparison checks both which rows
// matched and how they are sorted.
std::vector<std::uint64_t> amounts(const std::vector<const PaymentRow*>& rows) {
    std::vector<std::uint64_t> out;
    for (const PaymentRow* r : rows) out.push_back(r->amount_sats);
    return out;
}

TEST(HistoryModel, Matching) {
    // The rows are kept in a named variable because matching_payments returns pointers to rows,
    // which need storage that outlives the comparison.
    const auto payments = sample();
    // A row is kept when the query occurs in its description, id or grouped amount and, with
    // failed_only set, the payment also failed. So "invoice" with the flag finds the failed 1000,
    // and an empty query with it keeps 5 and 1000.
    const struct {
        const char* query;
        bool failed_only;
        std::vector<std::uint64_t> expected;
    } cases[] = {
        {"", false, {5, 77, 1000, 1250}},  // everything, last stored first
        {"", true, {5, 1000}},
        {"ОПЛАТА", false, {1250}},    // query in capitals finds small letters
        {"кофе ", false, {}},         // the query is not trimmed
        {"rent ", false, {5}},
        {"250", false, {77, 1250}},   // 1,250 and an id containing 250
        {"1,000", false, {1000}},
        {"1000", false, {}},          // the amount is matched in its grouped form
        {"dd4444", false, {5}},
        {"DD4444", false, {5}},       // ids are lower case; the query is lowered
        {"invoice", true, {1000}},
        {"nothing-like-this", false, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(amounts(matching_payments(payments, HistoryFilter{c.query, c.failed_only})), c.expected)
            << '"' << c.query << "\" failed_only=" << c.failed_only;
}

TEST(HistoryModel, RowTexts) {
    // No price is passed, so the dollar text stays unset, and so does the fee the fixture was not
    // given.
    const HistoryRowView pending = history_row(payment(K::LightningReceived, S::Pending, 1250), std::nullopt);
    EXPECT_EQ(pending.icon, "◎");
    EXPECT_EQ(pending.icon_tone, Tone::Gold);
    EXPECT_EQ(pending.title, "⚡ Lightning получено");
    EXPECT_EQ(pending.time_text, "2023-11-14 22:13");
    EXPECT_EQ(pending.badge_text, "ожидание");
    EXPECT_EQ(pending.amount_text, "+1,250 sat");
    EXPECT_EQ(pending.amount_tone, Tone::Green);
    EXPECT_FALSE(pending.usd_text);
    EXPECT_FALSE(pending.fee_text);

    // At 60000 dollars per bitcoin, 100,000,000 sat are one whole bitcoin, hence exactly
    // $60000.00.
    const HistoryRowView failed = history_row(
        payment(K::OnchainSent, S::Failed, 100000000, std::nullopt, std::string(64, '0'), 12), 60000.0);
    EXPECT_EQ(failed.icon, "✕");
    EXPECT_EQ(failed.title, "⛓ On-chain отправлено");
    EXPECT_EQ(failed.fee_text, "комис.: 12 sat");
    EXPECT_EQ(failed.badge_text, "неудачно");
    EXPECT_EQ(failed.badge_tone, Tone::Red);
    EXPECT_EQ(failed.amount_text, "-100,000,000 sat");
    EXPECT_EQ(failed.usd_text, "$60000.00");
    EXPECT_FALSE(failed.tooltip);  // the node gave no reason

    PaymentRow refused = payment(K::LightningSent, S::Failed, 5000);
    // The refusing hop equals the route length, so the refusal comes from the end of the route.
    // The tooltip is worded in Russian from the kind and the failure code, with the code's
    // protocol name in brackets, and does not repeat the English message.
    refused.failure = ln::PaymentFailure{.kind = ln::PaymentFailureKind::PayeeRefused,
                                         .refusal = ln::PaymentRefusal{.hop = 2, .route_length = 2, .failure_code = 0x4000 | 15},
                                         .message = "the payee rejected the payment: incorrect or unknown payment details"};
    EXPECT_EQ(history_row(refused, std::nullopt).tooltip,
              "Причина: получатель отклонил платёж: платёж ему неизвестен, или сумма, секрет или срок не те, что в "
              "инвойсе (инвойс мог быть уже оплачен или истечь) (incorrect_or_unknown_payment_details)");

    const HistoryRowView done = history_row(payment(K::LightningSent, S::Succeeded, 3, "Чай"), std::nullopt);
    EXPECT_EQ(done.icon, "↑");
    EXPECT_EQ(done.title, "Чай");
    // A succeeded payment carries no badge; pending and failed ones do.
    EXPECT_FALSE(done.badge_text);
    EXPECT_EQ(total_count_text(0), "0 всего");
}

TEST(HistoryModel, DollarsHiddenWhenTurnedOff) {
    // A price passes through when it is known and the display is turned on; if either is missing,
    // the result is empty and the rows built from it have no dollar text.
    EXPECT_EQ(shown_price(97000.0, true), 97000.0);
    EXPECT_FALSE(shown_price(97000.0, false));
    EXPECT_FALSE(shown_price(std::nullopt, true));
}

}  // namespace
}  // namespace korvalt::ui
