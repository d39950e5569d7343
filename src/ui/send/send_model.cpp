/*
 * Turns edits and clicks on the send form into decoded invoices, node commands and lines of text.
 * An edit or a paste ends in `invoice_changed`, which leaves at most one of `decoded` and
 * `decode_error` set; paying depends on the first, the error line on the second. It must run after
 * an edit of `invoice_text`, since paying sends that text and takes `decoded` only as the sign
 * that it is valid.
 */
#include "ui/send/send_model.hpp"

#include "ui/pages/page_text.hpp"
#include "ui/theme/formatters.hpp"

namespace korvalt::ui {

void invoice_changed(SendForm& form) {
    const std::string_view text = trim(form.invoice_text);
    if (text.empty()) {
        form.decoded.reset();
        form.decode_error.reset();
        return;
    }
    auto decoded = decode_invoice(text);
    if (decoded) {
        form.decoded = std::move(*decoded);
        form.decode_error.reset();
    } else {
        form.decoded.reset();
        form.decode_error = "Неверный инвойс: " + decoded.error();
    }
}

void invoice_pasted(SendForm& form, std::optional<std::string> clipboard) {
    if (!clipboard) return;
    form.invoice_text = std::string(trim(*clipboard));
    invoice_changed(form);
}

std::optional<NodeCommand> pay_clicked(SendForm& form) {
    if (!form.decoded) return std::nullopt;
    // Built before the clear, since the command takes its invoice from `invoice_text`.
    NodeCommand command{NodeCommand::PayInvoice{std::nullopt, std::string(trim(form.invoice_text))}};
    form.invoice_text.clear();
    form.decoded.reset();
    return command;
}

NodeCommand send_onchain_clicked(const SendForm& form) {
    return NodeCommand{
        NodeCommand::SendOnchain{std::string(trim(form.address_text)), parse_amount(form.amount_text).value_or(0), false}};
}

namespace {

// Millionths as a percentage without trailing zeros: 10 000 → "1", 5 000 → "0.5".
std::string percent_of_millionths(std::uint32_t ppm) {
    std::string text = std::to_string(ppm / 10'000);
    if (const std::uint32_t rest = ppm % 10'000; rest != 0) {
        // Adding 10 000 keeps the leading zeros: a rest of 250 gives "10250", then "0250", then
        // "025", so 250 millionths read "0.025". The rest is not 0 here, so the stripping stops at
        // a digit.
        std::string fraction = std::to_string(10'000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text;
}

}  // namespace

std::string fee_limit_line(const DecodedInvoice& invoice, const ln::RoutingFeeLimit& limit) {
    const std::string rule = format_sats(limit.base_msat / 1000) + " sat + " +
                             percent_of_millionths(limit.proportional_millionths) + " % суммы";
    if (!invoice.amount_msat) return "Комиссия сети: не более " + rule;
    // Whole satoshis, rounded down: never more than the node allows.
    return "Комиссия сети: не более " + format_sats(limit.max_fee_msat(*invoice.amount_msat) / 1000) + " sat (" +
           rule + ")";
}

std::optional<std::string> decode_error_line(const SendForm& form) {
    if (form.decoded || !form.decode_error) return std::nullopt;
    return "⚠ " + *form.decode_error;
}

}  // namespace korvalt::ui
