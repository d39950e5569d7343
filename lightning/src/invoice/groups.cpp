/*
 * Regroups bits between five-bit groups and bytes, highest bit first, by shifting input into an
 * accumulator and taking out a unit whenever enough bits have gathered.
 */
#include "invoice/groups.hpp"

namespace ln::invoice::groups {

void to_bytes(Groups groups, std::span<std::uint8_t> out) {
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t written = 0;
    for (std::uint8_t g : groups) {
        // At most 7 bits wait from the round before, so with 5 more the 12-bit mask keeps every
        // bit still pending.
        acc = (acc << 5 | (g & 31u)) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            if (written == out.size()) return;
            out[written++] = static_cast<std::uint8_t>(acc >> bits);
        }
    }
}

std::vector<std::uint8_t> to_bytes(Groups groups) {
    std::vector<std::uint8_t> out(groups.size() * 5 / 8);
    to_bytes(groups, out);
    return out;
}

std::optional<std::uint64_t> to_uint(Groups groups) {
    std::uint64_t value = 0;
    for (std::uint8_t g : groups) {
        // A value with one of its top five bits set would lose it in the shift. Leading zero
        // groups pass, whatever their number.
        if (value >> 59 != 0) return std::nullopt;
        value = value << 5 | (g & 31u);
    }
    return value;
}

void append_bytes(std::vector<std::uint8_t>& out, crypto::ByteView bytes) {
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t b : bytes) {
        acc = (acc << 8 | b) & 0xfff;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out.push_back(static_cast<std::uint8_t>(acc >> bits & 31));
        }
    }
    if (bits > 0) out.push_back(static_cast<std::uint8_t>(acc << (5 - bits) & 31));
}

void append_uint(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
    for (std::size_t i = width; i-- > 0;) {
        const std::size_t shift = i * 5;
        out.push_back(shift >= 64 ? 0 : static_cast<std::uint8_t>(value >> shift & 31));
    }
}

// 31 needs one group and 32 needs two.
std::size_t minimal_width(std::uint64_t value) {
    std::size_t width = 0;
    for (; value != 0; value >>= 5) ++width;
    return width;
}

}  // namespace ln::invoice::groups
