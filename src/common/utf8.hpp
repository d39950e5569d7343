// Small UTF-8 helpers: validation and cutting text on character boundaries.
#pragma once

#include <cstddef>
#include <string_view>

namespace korvalt::utf8 {

//! True when `text` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid(std::string_view text);

//! The longest prefix of at most `max_bytes` bytes that does not split a character.
std::string_view prefix_within(std::string_view text, std::size_t max_bytes);

}  // namespace korvalt::utf8
