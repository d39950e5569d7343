/*
 * Encodes and decodes Bech32 and Bech32m text: a human-readable part, the separator '1', then
 * 5-bit values and a six-character checksum. encode and decode run the prefix and the values
 * through the same polynomial checksum, and the constant it ends on tells the two variants apart.
 * encode_characters and decode_characters use the alphabet alone, without prefix or checksum, and
 * convert_bits regroups bits, for instance between bytes and 5-bit values.
 */
#include "encoding/bech32.hpp"

#include <array>

namespace ln::bech32 {

namespace {

constexpr std::string_view CHARSET = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::uint32_t BECH32_CONST = 1;
constexpr std::uint32_t BECH32M_CONST = 0x2bc830a3;

//! One step of the BCH checksum over a 5-bit value.
std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t value) {
    static constexpr std::array<std::uint32_t, 5> GEN = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd,
                                                         0x2a1462b3};
    const std::uint32_t top = chk >> 25;
    // chk holds 30 bits: the top five are taken out to pick generators, the other 25 move up and
    // the new value enters at the low five.
    chk = (chk & 0x1ffffff) << 5 ^ value;
    // Masks instead of branches: the bits are data, and mispredicted branches dominate long texts.
    for (std::size_t i = 0; i < 5; ++i) chk ^= (0u - ((top >> i) & 1u)) & GEN[i];
    return chk;
}

std::uint32_t polymod(std::span<const std::uint8_t> values) {
    std::uint32_t chk = 1;
    for (std::uint8_t v : values) chk = polymod_step(chk, v);
    return chk;
}

// Lists the high three bits of each character, a zero, then the low five bits of each, so that the
// checksum covers the prefix: bc becomes 3, 3, 0, 2, 3.
std::vector<std::uint8_t> expand_hrp(std::string_view hrp) {
    std::vector<std::uint8_t> out;
    out.reserve(hrp.size() * 2 + 1);
    for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
    out.push_back(0);
    for (char c : hrp) out.push_back(static_cast<std::uint8_t>(static_cast<unsigned char>(c) & 31));
    return out;
}

//! Value of each character of the alphabet, -1 for the rest; invoices are long, so no search.
constexpr std::array<std::int8_t, 128> CHARSET_REV = [] {
    std::array<std::int8_t, 128> rev{};
    rev.fill(-1);
    for (std::size_t i = 0; i < CHARSET.size(); ++i)
        rev[static_cast<std::size_t>(CHARSET[i])] = static_cast<std::int8_t>(i);
    return rev;
}();

int charset_index(char c) {
    const auto b = static_cast<unsigned char>(c);
    // Uppercase letters give -1, so decode lowers them first, while decode_characters rejects
    // them.
    return b < CHARSET_REV.size() ? CHARSET_REV[b] : -1;
}

}  // namespace

// hrp must be lowercase, because it is hashed as given here but lowered before hashing in decode.
// Values in data5 must be below 32.
std::string encode(std::string_view hrp, std::span<const std::uint8_t> data5, Variant variant) {
    std::vector<std::uint8_t> values = expand_hrp(hrp);
    values.insert(values.end(), data5.begin(), data5.end());
    // The six zeros hold the place of the checksum; XORing the remainder with the variant's
    // constant gives the values that make decode end on that constant.
    values.insert(values.end(), 6, 0);
    const std::uint32_t mod = polymod(values) ^ (variant == Variant::Bech32 ? BECH32_CONST : BECH32M_CONST);
    std::string out(hrp);
    out.push_back('1');
    for (std::uint8_t v : data5) out.push_back(CHARSET[v & 31]);
    for (int i = 0; i < 6; ++i) out.push_back(CHARSET[(mod >> (5 * (5 - i))) & 31]);
    return out;
}

Result<Decoded> decode(std::string_view text, std::size_t max_length) {
    if (text.size() > max_length) return fail("bech32 string is too long");
    bool has_lower = false, has_upper = false;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 33 || b > 126) return fail("bech32 string contains an invalid character");
        if (c >= 'a' && c <= 'z') has_lower = true;
        if (c >= 'A' && c <= 'Z') has_upper = true;
    }
    if (has_lower && has_upper) return fail("bech32 string mixes upper and lower case");
    // The last '1' is the separator: the data alphabet has no '1', but the prefix may contain one.
    const auto sep = text.rfind('1');
    if (sep == std::string_view::npos) return fail("bech32 string has no separator");
    if (sep == 0) return fail("bech32 string has an empty human-readable part");
    if (text.size() - sep - 1 < 6) return fail("bech32 checksum is too short");

    Decoded out;
    out.hrp.reserve(sep);
    for (std::size_t i = 0; i < sep; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        out.hrp.push_back(c);
    }
    std::vector<std::uint8_t> values;
    values.reserve(text.size() - sep - 1);
    for (std::size_t i = sep + 1; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        const int v = charset_index(c);
        if (v < 0) return fail("bech32 string contains an invalid character");
        values.push_back(static_cast<std::uint8_t>(v));
    }
    // Continuing from the prefix's state equals one pass over prefix and values joined together.
    std::uint32_t mod = polymod(expand_hrp(out.hrp));
    for (std::uint8_t v : values) mod = polymod_step(mod, v);
    if (mod == BECH32_CONST) {
        out.variant = Variant::Bech32;
    } else if (mod == BECH32M_CONST) {
        out.variant = Variant::Bech32m;
    } else {
        return fail("invalid bech32 checksum");
    }
    values.resize(values.size() - 6);
    out.data = std::move(values);
    return out;
}

std::string encode_characters(std::span<const std::uint8_t> data5) {
    std::string out;
    out.reserve(data5.size());
    for (std::uint8_t v : data5) out.push_back(CHARSET[v & 31]);
    return out;
}

Result<std::vector<std::uint8_t>> decode_characters(std::string_view text) {
    std::vector<std::uint8_t> values;
    values.reserve(text.size());
    for (char c : text) {
        const int v = charset_index(c);
        if (v < 0) return fail("bech32 string contains an invalid character");
        values.push_back(static_cast<std::uint8_t>(v));
    }
    return values;
}

Result<std::vector<std::uint8_t>> convert_bits(std::span<const std::uint8_t> in, int from_bits, int to_bits,
                                               bool pad) {
    std::uint32_t acc = 0;
    int bits = 0;
    const std::uint32_t maxv = (1u << to_bits) - 1;
    std::vector<std::uint8_t> out;
    out.reserve(in.size() * static_cast<std::size_t>(from_bits) / static_cast<std::size_t>(to_bits) + 1);
    for (std::uint8_t value : in) {
        if ((value >> from_bits) != 0) return fail("value out of range for bit conversion");
        // Only the lowest `bits` bits of acc are still pending; older ones are already written
        // out, and the mask keeps them from piling up.
        acc = (acc << from_bits | value) & 0xffffff;
        bits += from_bits;
        while (bits >= to_bits) {
            bits -= to_bits;
            out.push_back(static_cast<std::uint8_t>((acc >> bits) & maxv));
        }
    }
    // With pad, zeros fill the last group: the byte 255 taken from 8 to 5 bits gives 31, then
    // three one bits padded to 28. Without pad, leftovers must be shorter than an input group and
    // all zero: 31 and 28 turn back into 255 with two zero bits left, while three 5-bit values
    // leave seven bits and fail.
    if (pad) {
        if (bits > 0) out.push_back(static_cast<std::uint8_t>((acc << (to_bits - bits)) & maxv));
    } else if (bits >= from_bits || ((acc << (to_bits - bits)) & maxv) != 0) {
        return fail("invalid padding in bit conversion");
    }
    return out;
}

}  // namespace ln::bech32
