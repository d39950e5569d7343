// The text form of offers, invoice requests and invoices: a prefix, `1`, then the TLV bytes in
// bech32's alphabet with no checksum, in one case, optionally split by `+` and white space.
#pragma once

#include "lightning/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ln::offers {

//! Longer text is refused before any work: a QR code holds under 3 KiB, and a pasted offer with
//! many paths stays well below this.
inline constexpr std::size_t MAX_BOLT12_TEXT = 16 * 1024;

struct Bolt12Text {
    std::string prefix;  // lower case: "lno", "lnr" or "lni"
    std::vector<std::uint8_t> bytes;
};

//! Reads the text: one case throughout, `+` (then any white space) only between two alphabet
//! characters, no other white space, padding of at most four zero bits.
Result<Bolt12Text> decode_bolt12_text(std::string_view text);

//! Writes the lower-case text of `bytes` under `prefix`, without `+` breaks.
std::string encode_bolt12_text(std::string_view prefix, std::span<const std::uint8_t> bytes);

}  // namespace ln::offers
