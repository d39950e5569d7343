/*
 * Converts between an onion message's content and the BOLT 12 message in it. Reading hands the
 * bytes of the one record present to that type's parser. Writing puts back the kept bytes of a
 * request or invoice, and encodes an invoice error afresh because it keeps none.
 */
#include "offers/message_content.hpp"

namespace ln::offers {

namespace {

// Moves a parser's value into the variant and passes its error on unchanged, giving the three
// branches one return type.
template <class T>
Result<OffersMessage> as_message(Result<T> read) {
    if (!read) return std::unexpected(read.error());
    return OffersMessage(std::move(*read));
}

}  // namespace

Result<OffersMessage> read_offers_message(const wire::OnionmsgTlv& content) {
    const int present = (content.invoice_request ? 1 : 0) + (content.invoice ? 1 : 0) + (content.invoice_error ? 1 : 0);
    if (present != 1) return fail("onion message: expected one invoice request, invoice or invoice error");
    if (content.invoice_request) return as_message(parse_invoice_request(content.invoice_request->invreq));
    if (content.invoice) return as_message(parse_invoice(content.invoice->inv));
    // The count above leaves invoice_error as the one record set, so it needs no test.
    return as_message(parse_invoice_error(content.invoice_error->inverr));
}

wire::OnionmsgTlv offers_message_content(const OffersMessage& message) {
    wire::OnionmsgTlv content;
    if (const auto* request = std::get_if<InvoiceRequest>(&message))
        content.invoice_request = wire::OnionmsgTlv::InvoiceRequest{request->bytes};
    else if (const auto* invoice = std::get_if<Invoice>(&message))
        content.invoice = wire::OnionmsgTlv::Invoice{invoice->bytes};
    else {
        wire::Writer w;
        (void)std::get<wire::InvoiceError>(message).encode(w);  // a read error re-encodes as it came
        content.invoice_error = wire::OnionmsgTlv::InvoiceError{w.take()};
    }
    return content;
}

}  // namespace ln::offers
