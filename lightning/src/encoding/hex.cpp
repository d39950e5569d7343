/*
 * Converts bytes to hex text and back, two digits per byte with the high half first. Decoding runs
 * through decode_into, which decode calls with a vector it has sized itself.
 */
#include "encoding/hex.hpp"

namespace ln::hex {

namespace {

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string describe_char(char c) {
    // Unsigned, because a negative char would give a negative index into the digits below.
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) return std::string("'") + c + "'";
    static const char* digits = "0123456789abcdef";
    return std::string("byte 0x") + digits[byte >> 4] + digits[byte & 15];
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

Result<void> decode_into(std::string_view text, std::span<std::uint8_t> out) {
    if (text.size() % 2 != 0) return fail("odd number of hex digits");
    if (out.size() != text.size() / 2) return fail("hex output buffer has the wrong size");
    // The whole text is checked before the first write, so a bad digit leaves the caller's buffer
    // untouched.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (digit_value(text[i]) < 0)
            return fail("invalid hex character " + describe_char(text[i]) + " at position " + std::to_string(i));
    }
    // For "7f" this is 7 << 4 | 15, or 127.
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>(digit_value(text[2 * i]) << 4 | digit_value(text[2 * i + 1]));
    return {};
}

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
    // An odd length rounds down here and is then refused by decode_into.
    std::vector<std::uint8_t> out(text.size() / 2);
    if (auto ok = decode_into(text, out); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace ln::hex
