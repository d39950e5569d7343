/*
 * Computes the hash an invoice signature covers: the readable prefix's characters, then the
 * five-bit groups packed into bytes.
 */
#include "invoice/tags.hpp"

#include <vector>

namespace ln::invoice {

crypto::Bytes32 signing_digest(std::string_view hrp, std::span<const std::uint8_t> signed_groups) {
    std::vector<std::uint8_t> message(hrp.begin(), hrp.end());
    message.reserve(hrp.size() + (signed_groups.size() * 5 + 7) / 8);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t g : signed_groups) {
        acc = (acc << 5 | (g & 31u)) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            message.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    // Left-over bits count here: three groups make 15 bits, so the second byte holds 7 of them and
    // a zero.
    if (bits > 0) message.push_back(static_cast<std::uint8_t>(acc << (8 - bits)));
    return crypto::sha256(message);
}

}  // namespace ln::invoice
