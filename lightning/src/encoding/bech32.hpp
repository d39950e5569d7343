// Bech32 and bech32m (BIP 173, BIP 350): the checksummed base-32 text used by segwit
// addresses and, without the length limit, by BOLT 11 invoices.
#pragma once

#include "lightning/result.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ln::bech32 {

enum class Variant { Bech32, Bech32m };

struct Decoded {
    Variant variant;
    std::string hrp;             // lower case
    std::vector<std::uint8_t> data;  // 5-bit values, checksum removed
};

//! Encodes 5-bit values under a (lower-case) human-readable part.
std::string encode(std::string_view hrp, std::span<const std::uint8_t> data5, Variant variant);

//! Decodes text of at most `max_length` characters (90 for addresses; BOLT 11 passes a larger
//! limit). Mixed case, characters outside the alphabet, a missing separator or a bad checksum
//! are errors with a clear message.
Result<Decoded> decode(std::string_view text, std::size_t max_length = 90);

//! The alphabet's characters for 5-bit values, without prefix or checksum (BOLT 12 strings have none).
std::string encode_characters(std::span<const std::uint8_t> data5);
//! The 5-bit values of lower-case alphabet characters; anything else is an error.
Result<std::vector<std::uint8_t>> decode_characters(std::string_view text);

//! Regroups bits: 8→5 with padding, or 5→8 refusing non-zero padding and leftover groups.
Result<std::vector<std::uint8_t>> convert_bits(std::span<const std::uint8_t> in, int from_bits, int to_bits, bool pad);

}  // namespace ln::bech32
