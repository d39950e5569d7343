/*
 * Passes the text to `ln::decode_bolt11` and keeps only the payee and the amount, or the error's
 * message alone.
 */
#include "ui/send/invoice_decoder.hpp"

#include "lightning/bolt11.hpp"

namespace korvalt::ui {

std::expected<DecodedInvoice, std::string> decode_invoice(std::string_view text) {
    auto summary = ln::decode_bolt11(text);
    if (!summary) return std::unexpected(std::move(summary.error().message));
    return DecodedInvoice{std::move(summary->payee), summary->amount_msat};
}

}  // namespace korvalt::ui
