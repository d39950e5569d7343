/*
 * Converts a channel's 128-bit id, held as two 64-bit halves, to hex text and back. parse_hex
 * restores the id that to_hex wrote.
 */
#include "node_manager/user_channel_id.hpp"

#include <optional>

namespace korvalt {
namespace {

std::optional<unsigned> hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

std::string UserChannelId::to_hex() const {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out(32, '0');
    // Each pass writes one digit of each half, lowest first: high fills indexes 15 down to 0, low
    // 31 down to 16. A low of 0x1a puts 'a' at 31 and '1' at 30.
    for (int i = 0; i < 16; ++i) {
        out[15 - i] = DIGITS[(high >> (4 * i)) & 0xf];
        out[31 - i] = DIGITS[(low >> (4 * i)) & 0xf];
    }
    return out;
}

ln::Result<UserChannelId> UserChannelId::parse_hex(std::string_view text) {
    // Every character must be a digit, so a stray sign or space is refused rather than read
    // as some other channel.
    for (char c : text) {
        if (!hex_digit_value(c)) return ln::fail("invalid digit found in string");
    }
    const auto first = text.find_first_not_of('0');
    // An all-zero text has no first digit, and substr(npos) would throw.
    const std::string_view digits = first == std::string_view::npos ? std::string_view{} : text.substr(first);
    if (digits.size() > 32) return ln::fail("number too large to fit in target type");
    UserChannelId id;
    for (char c : digits) {
        // The top four bits of low must move into high before low is shifted. With "1" and sixteen
        // zeros, the 17th digit makes high 1 and low 0.
        id.high = (id.high << 4) | (id.low >> 60);
        id.low = (id.low << 4) | *hex_digit_value(c);
    }
    return id;
}

}  // namespace korvalt
