// Unicode lower-casing by the system's own case tables: ICU's root locale on Linux and macOS,
// LCMapStringEx on Windows (where ICU would be the largest part of the program).
#pragma once

#include <string>
#include <string_view>

namespace korvalt::platform {

//! `utf8` in lower case by the Unicode rules, locale-neutral: Cyrillic, Greek (a final sigma
//! becomes "ς") and the rest as well as ASCII. Ill-formed bytes become U+FFFD.
std::string lower_case(std::string_view utf8);

}  // namespace korvalt::platform
