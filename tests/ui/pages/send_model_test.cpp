// The send form: live decoding through the node library, paste, pay and the on-chain amount.
#include "ui/send/send_model.hpp"

#include <gtest/gtest.h>

namespace korvalt::ui {
namespace {

// BOLT 11's "donation of any amount" example, signed by the key below.
constexpr const char* INVOICE =
    "lnbc1pvjluezsp5zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zyg3zygspp5qqqsyqcyq5rqwzqfqqqsyqcyq5rqwzqfqqqsyq"
    "cyq5rqwzqfqypqdpl2pkx2ctnv5sxxmmwwd5kgetjypeh2ursdae8g6twvus8g6rfwvs8qun0dfjkxaq9qrsgq357wnc5r2ueh7ck6q93dj32"
    "dlqnls087fxdwk8qakdyafkq3yap9us6v52vjjsrvywa6rt52cm9r9zqt8r2t7mlcwspyetp5h2tztugp9lfyql";
// The test compares this with the decoded payee as text, so the decoder must yield lowercase hex
// of the 33-byte compressed key.
constexpr const char* PAYEE = "03e7156ae33b0a208d0744199163177e909e80176e55d97a2f221ede0f934dd9ad";

TEST(SendModel, DecodesOnEveryChangeUntilTheInvoiceIsWhole) {
    SendForm form;
    const std::string invoice = INVOICE;
    // Prefix lengths run 1, 38, 75 and so on, a sample of the states a field passes through while
    // an invoice is typed. Each one must leave the form with an error and no way to pay.
    for (std::size_t n = 1; n < invoice.size(); n += 37) {
        form.invoice_text = invoice.substr(0, n);
        invoice_changed(form);
        EXPECT_FALSE(pay_enabled(form)) << n;
        // ASSERT rather than EXPECT, because the next line dereferences the optional.
        ASSERT_TRUE(form.decode_error) << n;
        EXPECT_TRUE(form.decode_error->starts_with("Неверный инвойс: ")) << *form.decode_error;
    }
    // The same form is reused on purpose: it still holds the error of the last prefix, which a
    // successful decode has to clear.
    form.invoice_text = invoice;
    invoice_changed(form);
    ASSERT_TRUE(form.decoded);
    EXPECT_EQ(form.decoded->payee, PAYEE);
    EXPECT_FALSE(form.decode_error);
    EXPECT_TRUE(pay_enabled(form));
    EXPECT_FALSE(decode_error_line(form));
}

TEST(SendModel, TheFeeLimitLineShowsWhatTheNodeWillPayAtMost) {
    SendForm form;
    form.invoice_text = INVOICE;
    invoice_changed(form);
    ASSERT_TRUE(form.decoded);
    // This invoice names no amount, so the line can only state the rule, not a sum in sat.
    EXPECT_EQ(fee_limit_line(*form.decoded), "Комиссия сети: не более 5 sat + 1 % суммы");

    // 1 000 sat: 5 sat + 10 sat; 123 456 789 msat: 5 000 + 1 234 567 msat, rounded down to sat.
    EXPECT_EQ(fee_limit_line(DecodedInvoice{PAYEE, 1'000'000}), "Комиссия сети: не более 15 sat (5 sat + 1 % суммы)");
    // The total is 1 239 567 msat, which shows as 1,239 sat: the part below one sat is dropped and
    // thousands are set off by a comma.
    EXPECT_EQ(fee_limit_line(DecodedInvoice{PAYEE, 123'456'789}),
              "Комиссия сети: не более 1,239 sat (5 sat + 1 % суммы)");
    // The limit's first value is in msat and its second in millionths of the amount: 2 000 msat is
    // 2 sat, and 5 000 millionths is 0.5 %, or 5 sat of 1 000, so 7 sat in all.
    EXPECT_EQ(fee_limit_line(DecodedInvoice{PAYEE, 1'000'000}, ln::RoutingFeeLimit{2'000, 5'000}),
              "Комиссия сети: не более 7 sat (2 sat + 0.5 % суммы)");
}

TEST(SendModel, ErrorLineCarriesTheParserMessage) {
    SendForm form;
    form.invoice_text = "lnbc1garbage";
    invoice_changed(form);
    const auto line = decode_error_line(form);
    ASSERT_TRUE(line);
    EXPECT_TRUE(line->starts_with("⚠ Неверный инвойс: ")) << *line;
    // A line longer than the bare prefix proves that the parser's own message follows it.
    EXPECT_GT(line->size(), std::string("⚠ Неверный инвойс: ").size());
}

TEST(SendModel, EmptiedFieldClearsResultAndError) {
    SendForm form;
    form.invoice_text = INVOICE;
    invoice_changed(form);
    ASSERT_TRUE(pay_enabled(form));
    // Blanks alone count as an empty field, not as a bad invoice, so both the old result and any
    // error go away.
    form.invoice_text = "  \n";
    invoice_changed(form);
    EXPECT_FALSE(form.decoded);
    EXPECT_FALSE(form.decode_error);
    EXPECT_FALSE(pay_enabled(form));
    EXPECT_FALSE(pay_clicked(form));
}

TEST(SendModel, PasteTrimsAndPayCarriesTheTrimmedTextWithoutAmount) {
    SendForm form;
    // No invoice_changed call follows: the paste handler trims the text and decodes it by itself.
    invoice_pasted(form, std::string("  ") + INVOICE + "\r\n");
    EXPECT_EQ(form.invoice_text, INVOICE);
    ASSERT_TRUE(pay_enabled(form));

    // The text changes here without invoice_changed, so the result decoded from the paste still
    // stands and pay_clicked has to trim the text itself.
    form.invoice_text = std::string("\t") + INVOICE + " ";  // typed blanks around it
    const auto command = pay_clicked(form);
    ASSERT_TRUE(command);
    const auto* pay = command->get_if<NodeCommand::PayInvoice>();
    ASSERT_NE(pay, nullptr);
    EXPECT_EQ(pay->invoice, INVOICE);
    EXPECT_FALSE(pay->amount_msat);
    // Handing out the command also empties the form, so a second click has no invoice left to
    // send.
    EXPECT_TRUE(form.invoice_text.empty());
    EXPECT_FALSE(form.decoded);
}

TEST(SendModel, FailedClipboardReadChangesNothing) {
    SendForm form;
    form.invoice_text = "typed";
    invoice_pasted(form, std::nullopt);
    EXPECT_EQ(form.invoice_text, "typed");
    EXPECT_FALSE(form.decode_error);
}

TEST(SendModel, OnchainAmountParsing) {
    // The amount must be a whole number from end to end, with one leading plus allowed. A leading
    // blank, a comma, letters or no text give 0, and so does 18446744073709551616, which is one
    // more than 64 bits can hold.
    const struct {
        const char* amount;
        std::uint64_t sent;
    } cases[] = {{"1000", 1000}, {" 1000", 0}, {"+1000", 1000}, {"1,000", 0}, {"", 0}, {"abc", 0},
                 {"18446744073709551616", 0}};
    for (const auto& c : cases) {
        SendForm form;
        form.address_text = "  bcrt1qexample \n";
        form.amount_text = c.amount;
        const NodeCommand command = send_onchain_clicked(form);
        const auto* send = command.get_if<NodeCommand::SendOnchain>();
        ASSERT_NE(send, nullptr);
        EXPECT_EQ(send->amount_sats, c.sent) << '"' << c.amount << '"';
        // The address is trimmed but the amount is not, which is why " 1000" above yields 0.
        EXPECT_EQ(send->address, "bcrt1qexample");
        EXPECT_FALSE(send->send_all);
        EXPECT_EQ(form.amount_text, c.amount);  // the fields keep their text
    }
}

}  // namespace
}  // namespace korvalt::ui
