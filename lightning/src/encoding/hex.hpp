// Hexadecimal text: written in lower case, read in either case.
#pragma once

#include "lightning/result.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ln::hex {

std::string encode(std::span<const std::uint8_t> bytes);

//! Decodes two digits per byte. Errors: "odd number of hex digits",
//! "invalid hex character 'c' at position n".
Result<std::vector<std::uint8_t>> decode(std::string_view text);

//! Like decode, but writes into a caller's buffer of exactly text.size() / 2 bytes (for secrets
//! that must not pass through an ordinary vector).
Result<void> decode_into(std::string_view text, std::span<std::uint8_t> out);

}  // namespace ln::hex
