// Every reason the node can give for a failed payment reads in Russian, with its numbers.
#include "ui/pages/payment_failure_text.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace korvalt::ui {
namespace {

using Kind = ln::PaymentFailureKind;

// Checks the sentences shown for failed payments from two sides. One test runs through the whole
// list of kinds with almost empty failures and asks for a distinct Russian text each time, using
// this byte scan; the other compares complete sentences for failures with figures, attempts and a
// refusing node. A single Cyrillic letter satisfies the scan, and continuation bytes cannot fool
// it, as they lie in 0x80-0xBF.
bool has_cyrillic(const std::string& text) {
    // Cyrillic letters are U+0400..U+04FF: lead bytes 0xD0-0xD3 in UTF-8.
    for (const unsigned char c : text)
        if (c >= 0xD0 && c <= 0xD3) return true;
    return false;
}

// Optional details such as the refusal and the last attempt are left unset, so each kind must also
// read well without them.
TEST(PaymentFailureText, EveryKindHasItsOwnRussianSentenceAndNeverTheNodesEnglish) {
    std::set<std::string> seen;
    for (const auto kind : ln::ALL_PAYMENT_FAILURE_KINDS) {
        SCOPED_TRACE(static_cast<int>(kind));
        const ln::PaymentFailure failure{.kind = kind, .message = "english words from the node"};
        const std::string text = payment_failure_text(failure);
        EXPECT_TRUE(has_cyrillic(text)) << text;
        EXPECT_EQ(text.find("english"), std::string::npos) << text;
        // This is Russian for "unknown reason". It would pass the Cyrillic check, so a kind that
        // has no wording of its own is caught here.
        EXPECT_NE(text, "неизвестная причина");
        // insert() reports false in `second` when an earlier kind gave the same text.
        EXPECT_TRUE(seen.insert(text).second) << "two kinds read the same: " << text;
    }
}

TEST(PaymentFailureText, NumbersAttemptsAndTheRefusingNodeAreWorded) {
    std::array<std::uint8_t, 33> node{};
    // The expected text shows the first 8 of the 33 bytes as 16 hex digits, 02ab and then zeros.
    node[0] = 0x02;
    node[1] = 0xab;
    // 0x1000 | 7 is 0x1007, the code worded as temporary_channel_failure; 0x4063 further down has
    // no words and is printed as hex.
    const ln::PaymentRefusal hop_two{.hop = 2, .route_length = 3, .node_id = node, .failure_code = 0x1000 | 7};
    struct Case {
        const char* name;
        ln::PaymentFailure failure;
        const char* expected;
    };
    // Whole satoshis drop the fraction and others keep three digits: 25'000 msat is "25 sat",
    // 5'000'500 msat is "5,000.500 sat". A failure after several attempts appends the sentence of
    // its `last` kind, built from the same refusal, and the Russian word for attempts changes its
    // ending with the count.
    const std::vector<Case> cases = {
        {"fee limit, millisatoshis kept",
         {.kind = Kind::AboveFeeLimit, .amount_msat = 25'000, .needed_msat = 4'294'967'295},
         "нет маршрута в пределах комиссии 25 sat: самый дешёвый требует 4,294,967.295 sat"},
        {"above what the channels send", {.kind = Kind::AboveSpendable, .amount_msat = 146'000'000},
         "сумма больше, чем могут отправить наши каналы (доступно 146,000 sat)"},
        {"a hop of the route", {.kind = Kind::RouteRefused, .refusal = hop_two},
         "узел 2 из 3 (02ab000000000000…) отклонил платёж: его канал сейчас не может провести платёж (мало "
         "средств или занят) (temporary_channel_failure)"},
        {"a code without words", {.kind = Kind::PayeeRefused, .refusal = ln::PaymentRefusal{.hop = 1, .failure_code = 0x4063}},
         "получатель отклонил платёж: отказ с кодом 0x4063"},
        {"out of time after attempts",
         {.kind = Kind::TimedOut, .attempts = 3, .last = Kind::RouteRefused, .refusal = hop_two},
         "время на платёж вышло после 3 попыток; последняя: узел 2 из 3 (02ab000000000000…) отклонил платёж: его "
         "канал сейчас не может провести платёж (мало средств или занят) (temporary_channel_failure)"},
        {"no route after one attempt",
         {.kind = Kind::NoPathWithCapacity, .attempts = 1, .last = Kind::OwnChannelRefused},
         "нет маршрута с достаточной ёмкостью в пределах комиссии и срока после 1 попытки; последняя: наш канал "
         "сейчас не может провести этот платёж"},
        {"below the invoice", {.kind = Kind::AmountBelowInvoice, .amount_msat = 5'000'500},
         "сумма меньше той, что просит инвойс (5,000.500 sat)"},
    };
    for (const auto& c : cases) EXPECT_EQ(payment_failure_text(c.failure), c.expected) << c.name;
}

}  // namespace
}  // namespace korvalt::ui
