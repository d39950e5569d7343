// Any bytes as one of the BOLT 12 forms, from a peer's onion message (the TLV stream) or from a
// pasted text (`lno`/`lnr`/`lni`): each read gives a value or an error, never a crash. The first
// byte picks the form and whether the rest is text or a stream. A form that is read must write
// back to the same bytes, and its text must read back to it.
#include "offers/bolt12_string.hpp"
#include "offers/invoice.hpp"
#include "offers/invoice_error.hpp"
#include "offers/invoice_request.hpp"
#include "offers/offer.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace {

using namespace ln::offers;

template <class Form, class Parse, class Encode, class Decode>
void round_trip(const ln::Result<Form>& form, Parse parse, Encode encode, Decode decode) {
    if (!form) {
        if (form.error().message.empty()) __builtin_trap();
        return;
    }
    ln::wire::Writer w;
    if (!form->tlv.encode(w) || w.data() != form->bytes) __builtin_trap();
    if (!parse(form->bytes)) __builtin_trap();
    const auto again = decode(encode(*form));
    if (!again || again->bytes != form->bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);
    const std::string text(bytes.begin(), bytes.end());
    const bool as_text = (data[0] & 0x80) != 0;
    switch (data[0] % 4) {
        case 0:
            round_trip(as_text ? decode_offer(text) : parse_offer(bytes), parse_offer, encode_offer, decode_offer);
            break;
        case 1:
            round_trip(as_text ? decode_invoice_request(text) : parse_invoice_request(bytes), parse_invoice_request,
                       encode_invoice_request, decode_invoice_request);
            break;
        case 2:
            round_trip(as_text ? decode_invoice(text) : parse_invoice(bytes), parse_invoice, encode_invoice,
                       decode_invoice);
            break;
        default: {
            const auto error = parse_invoice_error(bytes);
            if (error && error->suggested_value && !error->erroneous_field) __builtin_trap();
            if (as_text) {
                const auto decoded = decode_bolt12_text(text);
                if (decoded && !decode_bolt12_text(encode_bolt12_text(decoded->prefix, decoded->bytes))) __builtin_trap();
            }
        }
    }
    return 0;
}
