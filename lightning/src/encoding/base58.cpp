/*
 * Converts bytes to Base58 text and back by treating the input as one big number and changing its
 * base digit by digit, with leading zero bytes and leading '1's carried across one for one. The
 * check variants add or verify a four-byte double SHA-256 checksum around that conversion. The
 * same templates serve ordinary and secret data: the container type chosen by the public function
 * decides whether payload copies and results are wiped.
 */
#include "encoding/base58.hpp"

#include "crypto/hash.hpp"

#include <algorithm>

namespace ln::base58 {
namespace {

constexpr std::string_view ALPHABET = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

int digit_value(char c) {
    const auto pos = ALPHABET.find(c);
    return pos == std::string_view::npos ? -1 : static_cast<int>(pos);
}

// Both conversions work in a caller-chosen container so that secrets never pass through an
// ordinary vector or string.
template <class Text>
Text encode_into(std::span<const std::uint8_t> bytes) {
    // For the bytes 0, 1, 0 one zero is set aside; the rest, 256, is 4 * 58 + 24, so the digits
    // are 4 and 24 and the text is 15R.
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;
    // log(256) / log(58) < 1.37: enough base-58 digits for the rest.
    SecureBytes digits((bytes.size() - zeros) * 137 / 100 + 1, 0);
    std::size_t used = 0;
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        int carry = bytes[i];
        std::size_t j = 0;
        // Multiplies the number so far by 256 and adds the new byte, from the last digit back.
        // Going on while j < used matters when the carry is 0, or the higher digits would miss the
        // multiplication.
        for (auto it = digits.rbegin(); (carry != 0 || j < used) && it != digits.rend(); ++it, ++j) {
            carry += 256 * *it;
            *it = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        used = j;
    }
    auto first = std::find_if(digits.begin(), digits.end(), [](std::uint8_t d) { return d != 0; });
    Text out;
    out.reserve(zeros + static_cast<std::size_t>(digits.end() - first));
    out.append(zeros, '1');
    for (auto it = first; it != digits.end(); ++it) out.push_back(ALPHABET[*it]);
    return out;
}

template <class Bytes>
Result<Bytes> decode_into(std::string_view text) {
    if (text.empty()) return fail("base58 text is empty");
    if (text.size() > MAX_TEXT_LENGTH) return fail("base58 text is too long");
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;
    // log(58) / log(256) < 0.733: enough bytes for the rest.
    SecureBytes bytes((text.size() - ones) * 733 / 1000 + 1, 0);
    std::size_t used = 0;
    for (std::size_t i = ones; i < text.size(); ++i) {
        int carry = digit_value(text[i]);
        if (carry < 0) {
            const auto c = static_cast<unsigned char>(text[i]);
            std::string shown = "byte";
            // Only printable ASCII is quoted, so control bytes in the text do not reach the
            // message.
            if (c >= 0x20 && c < 0x7f) shown = {'\'', text[i], '\''};
            return fail("invalid base58 character " + shown + " at position " + std::to_string(i));
        }
        std::size_t j = 0;
        // The mirror of the loop in encode_into: 5R starts as 4, then becomes 4 * 58 + 24 = 256,
        // stored as the bytes 1 and 0.
        for (auto it = bytes.rbegin(); (carry != 0 || j < used) && it != bytes.rend(); ++it, ++j) {
            carry += 58 * *it;
            *it = static_cast<std::uint8_t>(carry % 256);
            carry /= 256;
        }
        used = j;
    }
    auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; });
    Bytes out(ones, 0);
    out.insert(out.end(), first, bytes.end());
    return out;
}

template <class Bytes>
Bytes with_checksum(std::span<const std::uint8_t> payload) {
    Bytes data(payload.begin(), payload.end());
    const auto check = crypto::sha256d(payload);
    data.insert(data.end(), check.begin(), check.begin() + 4);
    return data;
}

template <class Bytes>
Result<Bytes> strip_checksum(Result<Bytes> decoded) {
    if (!decoded) return decoded;
    // Exactly four bytes pass this test: they are the checksum of an empty payload.
    if (decoded->size() < 4) return fail("base58check data is too short");
    const std::size_t payload_size = decoded->size() - 4;
    const auto check = crypto::sha256d(std::span<const std::uint8_t>(decoded->data(), payload_size));
    if (!std::equal(check.begin(), check.begin() + 4, decoded->begin() + static_cast<std::ptrdiff_t>(payload_size))) {
        return fail("invalid base58check checksum");
    }
    decoded->resize(payload_size);
    return decoded;
}

}  // namespace

std::string encode(std::span<const std::uint8_t> bytes) { return encode_into<std::string>(bytes); }

Result<std::vector<std::uint8_t>> decode(std::string_view text) {
    return decode_into<std::vector<std::uint8_t>>(text);
}

std::string encode_check(std::span<const std::uint8_t> payload) {
    return encode(with_checksum<std::vector<std::uint8_t>>(payload));
}

Result<std::vector<std::uint8_t>> decode_check(std::string_view text) {
    return strip_checksum(decode_into<std::vector<std::uint8_t>>(text));
}

SecureString encode_check_secret(std::span<const std::uint8_t> payload) {
    // The payload copy holds the whole secret too, so it needs SecureBytes as much as the text
    // needs SecureString.
    return encode_into<SecureString>(with_checksum<SecureBytes>(payload));
}

Result<SecureBytes> decode_check_secret(std::string_view text) {
    return strip_checksum(decode_into<SecureBytes>(text));
}

}  // namespace ln::base58
