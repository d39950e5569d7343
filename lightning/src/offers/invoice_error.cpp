/*
 * Reads and writes invoice errors: the reader decodes first and then checks the text and the
 * pairing of value and field, while the writer fills in a reason and at most a field number.
 */
#include "offers/invoice_error.hpp"

#include "offers/field_rules.hpp"

namespace ln::offers {

Result<wire::InvoiceError> parse_invoice_error(crypto::ByteView bytes) {
    auto error = wire::InvoiceError::decode(bytes);
    if (!error) return std::unexpected(error.error());
    if (error->error) {
        if (auto ok = check_utf8(error->error->msg, "invoice error text"); !ok) return std::unexpected(ok.error());
    }
    if (error->suggested_value && !error->erroneous_field)
        return fail("invoice error: a suggested value without the field it is for");
    return error;
}

// The reason must already be UTF-8: it is copied unchecked, and parse_invoice_error refuses
// anything else.
std::vector<std::uint8_t> make_invoice_error(std::string_view reason, std::optional<std::uint64_t> field) {
    wire::InvoiceError error;
    error.error = wire::InvoiceError::ErrorMessage{std::vector<std::uint8_t>(reason.begin(), reason.end())};
    if (field) error.erroneous_field = wire::InvoiceError::ErroneousField{*field};
    wire::Writer w;
    (void)error.encode(w);  // only known records, no duplicates: nothing to refuse
    return w.take();
}

}  // namespace ln::offers
