// Five-bit groups, the unit of an invoice's data part: turning them into bytes and integers
// and back.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ln::invoice::groups {

using Groups = std::span<const std::uint8_t>;

//! Writes the bytes the groups spell into `out`, which holds exactly size * 5 / 8 bytes; the
//! trailing bits that do not fill a byte are the writer's padding and are dropped.
void to_bytes(Groups groups, std::span<std::uint8_t> out);
std::vector<std::uint8_t> to_bytes(Groups groups);

//! The big-endian number the groups spell; absent when it needs more than 64 bits.
std::optional<std::uint64_t> to_uint(Groups groups);

//! Appends bytes as groups, padding the last group with zero bits.
void append_bytes(std::vector<std::uint8_t>& out, crypto::ByteView bytes);
//! Appends `value` in exactly `width` groups (the high bits that do not fit are dropped).
void append_uint(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width);
//! The fewest groups that hold `value` (0 for zero).
std::size_t minimal_width(std::uint64_t value);

}  // namespace ln::invoice::groups
