// Text rules shared by the pages: amount and port parsing, trimming, byte-based shortening that
// never splits a character, Unicode lower-casing and UTC date texts.
#pragma once

#include "node_manager/protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvalt::ui {

//! An unsigned 64-bit decimal number: one optional leading "+", then one or more digits and
//! nothing else (no blanks, no separators). Overflow fails.
std::optional<std::uint64_t> parse_amount(std::string_view text);

//! The same grammar limited to 0..65535 (leading zeros allowed).
std::optional<std::uint16_t> parse_port(std::string_view text);

//! `text` without leading and trailing white space (blanks, tabs, line breaks, Unicode spaces).
std::string_view trim(std::string_view text);

//! `text` unchanged when it has at most `limit` bytes; otherwise at most `head` bytes from its
//! start, `ellipsis` and at most `tail` bytes from its end, each cut back to whole characters.
std::string shorten_middle(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail,
                           std::string_view ellipsis);

//! `text` in lower case by the Unicode rules (Cyrillic, Greek, … as well as ASCII).
std::string to_lower(std::string_view text);

//! The stored UTC time written with a strftime pattern ("%Y-%m-%d %H:%M"); no local-time shift.
std::string format_utc(UtcTime time, const char* pattern);

}  // namespace korvalt::ui
