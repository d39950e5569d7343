// Amount and port parsing, shortening on character boundaries, lower-casing and UTC dates.
#include "ui/pages/page_text.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace korvalt::ui {
namespace {

using namespace std::chrono;

// Pins the text helpers the pages share, with tables and short literals and no UI. The number
// parsers must consume the whole string and report a refusal as an empty optional, which keeps it
// apart from a real 0. The string helpers work on UTF-8, so Cyrillic and Greek samples stand
// beside the ASCII ones.
TEST(PageText, AmountGrammar) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"1000", 1000},
        {"+1000", 1000},
        {"0", 0},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", std::nullopt},  // overflow
        {"99999999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {" 1000", std::nullopt},
        {"1000 ", std::nullopt},
        {"1,000", std::nullopt},
        {"1e3", std::nullopt},
        {"１", std::nullopt},  // full-width digit
    };
    // Blanks are refused here, yet the receive form accepts " 2500 ", so they have to come off
    // before the text is parsed.
    for (const auto& c : cases) EXPECT_EQ(parse_amount(c.text), c.value) << '"' << c.text << '"';
}

// The amount grammar with a 16-bit ceiling. The range must be checked before narrowing: 65536 and
// 4294967296 would both wrap to 0, which is itself an accepted value. A leading zero does not mean
// octal, so "09735" is 9735.
TEST(PageText, PortGrammar) {
    const struct {
        const char* text;
        std::optional<std::uint16_t> value;
    } cases[] = {
        {"65535", 65535}, {"65536", std::nullopt}, {"-1", std::nullopt}, {" 9735", std::nullopt},
        {"abc", std::nullopt}, {"", std::nullopt}, {"+8080", 8080}, {"0", 0}, {"09735", 9735},
        {"4294967296", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_port(c.text), c.value) << '"' << c.text << '"';
}

TEST(PageText, TrimRemovesBlanksAndLineBreaksOnly) {
    EXPECT_EQ(trim("  \tlnbc1x\r\n"), "lnbc1x");
    EXPECT_EQ(trim("a b"), "a b");
    EXPECT_EQ(trim(" \n "), "");
}

TEST(PageText, ShortenMiddleNeverSplitsACharacter) {
    const std::string id66(66, 'a');
    // 66 bytes exceed the limit of 20, so the first 10 and last 6 remain around the mark. The
    // limit is inclusive, as the 20-byte text below shows.
    EXPECT_EQ(shorten_middle(id66, 20, 10, 6, "…"), std::string(10, 'a') + "…" + std::string(6, 'a'));
    EXPECT_EQ(shorten_middle("exactly-twenty-bytes", 20, 10, 6, "…"), "exactly-twenty-bytes");
    // "ж" is two bytes: a cut at byte 3 of "жжжж…" keeps one whole "ж" at the front, and the
    // tail starts on the next whole character.
    const std::string cyrillic = "жжжжжжжжжжжж";  // 24 bytes
    // The tail would start at byte 21, inside a character, and moves on to byte 22, leaving one
    // "ж".
    EXPECT_EQ(shorten_middle(cyrillic, 20, 3, 3, "..."), "ж...ж");
    EXPECT_EQ(shorten_middle(cyrillic, 20, 4, 4, "..."), "жж...жж");
}

TEST(PageText, LowerCasesCyrillicAndAscii) {
    EXPECT_EQ(to_lower("ОПЛАТА Кофе"), "оплата кофе");
    EXPECT_EQ(to_lower("ABC def 123"), "abc def 123");
    // The first Σ becomes σ and the last ς, so the result depends on the place in the word.
    EXPECT_EQ(to_lower("ΣΑΣ"), "σας");  // Greek final sigma needs the real rules
    EXPECT_EQ(to_lower(""), "");
}

TEST(PageText, UtcDatesAreNotShifted) {
    // At 23:07 a shift of one hour east would already move the date to the 6th.
    const UtcTime t = sys_days{2024y / March / 5} + 23h + 7min + 9s;
    EXPECT_EQ(format_utc(t, "%Y-%m-%d %H:%M"), "2024-03-05 23:07");
    EXPECT_EQ(format_utc(t, "%d.%m %H:%M"), "05.03 23:07");
    EXPECT_EQ(format_utc(t, "%H:%M:%S"), "23:07:09");
    // The epoch catches shifts the other way, which would print 1969.
    EXPECT_EQ(format_utc(UtcTime{}, "%Y-%m-%d %H:%M"), "1970-01-01 00:00");
}

}  // namespace
}  // namespace korvalt::ui
