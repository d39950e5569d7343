// What an onion message for us carries in BOLT 12 terms: an invoice request, an invoice or an
// invoice error, read with their readers' rules.
#pragma once

#include "offers/invoice.hpp"
#include "offers/invoice_error.hpp"
#include "offers/invoice_request.hpp"

#include <variant>

namespace ln::offers {

using OffersMessage = std::variant<InvoiceRequest, Invoice, wire::InvoiceError>;

//! The one BOLT 12 record of `content`, read. Fails when there is none or more than one, or when
//! it does not pass its reader.
Result<OffersMessage> read_offers_message(const wire::OnionmsgTlv& content);

//! The onion message content that carries `message` (the reply path is the caller's to add).
wire::OnionmsgTlv offers_message_content(const OffersMessage& message);

}  // namespace ln::offers
