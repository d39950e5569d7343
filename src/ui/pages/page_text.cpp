/*
 * Reads numbers typed as text, trims, shortens and lower-cases strings, and writes UTC times,
 * without keeping any state. Both number parsers go through parse_bounded and differ only in their
 * upper bound. A failed parse gives an empty optional, so a typed 0 stays distinct from bad input.
 */
#include "ui/pages/page_text.hpp"

#include "common/utf8.hpp"
#include "encoding/unicode_space.hpp"
#include "platform/text_case.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <limits>

namespace korvalt::ui {

namespace {

std::optional<std::uint64_t> parse_bounded(std::string_view text, std::uint64_t max) {
    // Only one sign is removed: "++5" fails at the second plus, and "+" alone fails as empty.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, so the value can't wrap around. With a maximum of 65535 and a
        // value of 6553, the digit 5 passes because 65530 / 10 is 6553, while 6 fails because
        // 65529 / 10 is 6552.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool is_ascii(std::string_view text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

}  // namespace

std::optional<std::uint64_t> parse_amount(std::string_view text) {
    return parse_bounded(text, std::numeric_limits<std::uint64_t>::max());
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    const auto value = parse_bounded(text, std::numeric_limits<std::uint16_t>::max());
    if (!value) return std::nullopt;
    // The bound has already been applied, so the narrowing loses nothing.
    return static_cast<std::uint16_t>(*value);
}

std::string_view trim(std::string_view text) { return ln::trim_unicode_space(text); }

std::string shorten_middle(std::string_view text, std::size_t limit, std::size_t head, std::size_t tail,
                           std::string_view ellipsis) {
    if (text.size() <= limit) return std::string(text);
    std::string out(utf8::prefix_within(text, head));
    out += ellipsis;
    // The min keeps the subtraction from going below zero when tail exceeds the text. If the cut
    // falls on the second byte of a two-byte letter, the loop skips that byte and a tail of 6
    // becomes 5.
    std::size_t start = text.size() - std::min(tail, text.size());
    // Step forward past continuation bytes so the tail starts on a whole character.
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) ++start;
    out += text.substr(start);
    return out;
}

std::string to_lower(std::string_view text) {
    // Most descriptions and every id are ASCII; those need no trip through UTF-16.
    if (is_ascii(text)) {
        std::string out(text);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return platform::lower_case(text);
}

std::string format_utc(UtcTime time, const char* pattern) {
    // Broken down by the calendar in <chrono>, which is the same on every platform and never
    // applies the local time zone.
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date{day};
    // The day was rounded down, not towards zero, so the remainder is a valid time of day even
    // before 1970.
    const std::chrono::hh_mm_ss clock{time - day};
    std::tm parts{};
    // std::tm counts years from 1900 and months from 0: June 2024 becomes 124 and 5.
    parts.tm_year = static_cast<int>(date.year()) - 1900;
    parts.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
    parts.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
    parts.tm_hour = static_cast<int>(clock.hours().count());
    parts.tm_min = static_cast<int>(clock.minutes().count());
    parts.tm_sec = static_cast<int>(clock.seconds().count());
    // strftime does not derive the weekday or the day of the year from the date, so patterns using
    // them need both filled in.
    parts.tm_wday = static_cast<int>(std::chrono::weekday{day}.c_encoding());
    parts.tm_yday = static_cast<int>((day - std::chrono::sys_days{date.year() / 1 / 1}).count());
    char text[64];
    // A result that does not fit the buffer gives length 0 and so an empty string.
    const std::size_t length = std::strftime(text, sizeof text, pattern, &parts);
    return std::string(text, length);
}

}  // namespace korvalt::ui
