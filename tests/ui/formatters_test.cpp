// Satoshi and dollar texts.
#include "ui/theme/formatters.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace korvalt::ui {
namespace {

// Covers both sides of the first separator, 999 and 1000, and the largest 64-bit value, whose 20
// digits leave a leading group of two.
TEST(FormatSats, GroupsDigitsByThree) {
    const struct {
        std::uint64_t sats;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {100000, "100,000"},
        {1234567, "1,234,567"},
        {std::numeric_limits<std::uint64_t>::max(), "18,446,744,073,709,551,615"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_sats(c.sats), c.text) << c.sats;
}

TEST(FormatUsd, TwoDecimalsFromOneDollarFourBelow) {
    const struct {
        std::uint64_t sats;
        double price;
        const char* text;
    } cases[] = {
        {150000000, 60000.0, "$90000.00"}, {1000, 50000.0, "$0.5000"},
        {100000000, 1.0, "$1.00"},                                  // exactly one dollar
        {99999999, 1.0, "$1.0000"},                                 // just below: four decimals (rounded)
        {99990000, 1.0, "$0.9999"},        {5000, 0.0, "$0.0000"},  // no price yet
        {0, 60000.0, "$0.0000"},           {123456789012, 1.5, "$1851.85"},  // no thousands separators
    };
    for (const auto& c : cases) EXPECT_EQ(format_usd(c.sats, c.price), c.text) << c.sats << " at " << c.price;
}

}  // namespace
}  // namespace korvalt::ui
