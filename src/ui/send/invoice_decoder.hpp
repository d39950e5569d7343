// The send page's one door to the node library's BOLT 11 reader: what the page shows of a
// decoded invoice, or the reader's own message when the text is not a valid invoice.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace korvalt::ui {

struct DecodedInvoice {
    std::string payee;  // the payee's public key, hex, recovered from the invoice signature
    std::optional<std::uint64_t> amount_msat;  // absent: the payer chooses

    bool operator==(const DecodedInvoice&) const = default;
};

std::expected<DecodedInvoice, std::string> decode_invoice(std::string_view text);

}  // namespace korvalt::ui
