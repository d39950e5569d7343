// White space as people paste it: ASCII blanks and line breaks plus the Unicode spaces that
// text copied from web pages and documents carries (no-break space, ideographic space, …).
#pragma once

#include <cstddef>
#include <string_view>

namespace ln {

//! Length in bytes of the white-space character that starts at text[i] (UTF-8), or 0.
std::size_t unicode_space_length(std::string_view text, std::size_t i);

//! `text` without leading and trailing white space in the sense of unicode_space_length.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace ln
