// Any text as a BOLT 11 invoice: decoding gives a value or an error, never a crash. Inputs whose
// first byte is even are first wrapped in a valid bech32 checksum (text up to a zero byte is the
// prefix, each later byte one five-bit group), so the field reader is reached, not just the
// checksum. A decoded invoice must agree with the public summary, and re-signed by our encoder
// must decode to the same fields.
#include "encoding/bech32.hpp"
#include "encoding/hex.hpp"
#include "invoice/invoice.hpp"
#include "lightning/bolt11.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

std::string wrap_in_checksum(const std::uint8_t* data, std::size_t size) {
    const auto* end = data + size;
    const auto* zero = std::find(data, end, 0);
    const std::string hrp(data, zero);
    std::vector<std::uint8_t> groups;
    for (const auto* p = zero == end ? end : zero + 1; p < end; ++p) groups.push_back(*p & 31);
    return ln::bech32::encode(hrp, groups, ln::bech32::Variant::Bech32);
}

const ln::crypto::PrivateKey& resigning_key() {
    static const auto key = ln::crypto::PrivateKey::from_bytes(ln::crypto::Bytes32{1}).value();
    return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string text =
        (data[0] & 1) != 0 ? std::string(data + 1, data + size) : wrap_in_checksum(data + 1, size - 1);

    auto invoice = ln::invoice::decode(text);
    auto summary = ln::decode_bolt11(text);
    if (invoice.has_value() != summary.has_value()) __builtin_trap();
    if (!invoice) {
        if (invoice.error().message.empty() || invoice.error().message != summary.error().message)
            __builtin_trap();
        return 0;
    }
    if (summary->payee != ln::hex::encode(invoice->payee.bytes()) ||
        summary->amount_msat != invoice->amount_msat || summary->expiry != invoice->expiry ||
        summary->timestamp != invoice->timestamp)
        __builtin_trap();
    summary->is_expired(invoice->timestamp);

    // Whatever a reader accepts, the writer must be able to write back.
    auto rewritten = ln::invoice::encode(*invoice, resigning_key());
    if (!rewritten) __builtin_trap();
    auto again = ln::invoice::decode(*rewritten);
    if (!again) __builtin_trap();
    invoice->payee = resigning_key().public_key();
    if (*again != *invoice) __builtin_trap();
    return 0;
}
