// `invoice_error`: the answer to an invoice request or invoice that was refused, naming the
// field at fault when there is one.
#pragma once

#include "wire/messages.hpp"

#include <optional>
#include <string>

namespace ln::offers {

//! Reads one; its text must be UTF-8 and a suggested value comes only with the field it fixes.
Result<wire::InvoiceError> parse_invoice_error(crypto::ByteView bytes);

//! Ours: the reason, and the field it concerns when one does.
std::vector<std::uint8_t> make_invoice_error(std::string_view reason, std::optional<std::uint64_t> field);

}  // namespace ln::offers
