// Electrum's BTC amount texts read as exact satoshis, and the texts its commands are given.
#include "electrum_records.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace ln::test {
namespace {

// "1.5E-7" leaves the digits 15 and a power of 8 - 1 - 7 = 0, so 15 satoshis. "0.0091902" has
// seven decimals, so one zero is appended and gives 919020.
TEST(ElectrumRecords, BtcTextsBecomeExactSatoshis) {
    const struct {
        const char* text;
        std::uint64_t sats;
    } cases[] = {
        {"0", 0},          {"0.0005", 50'000},      {"1E-8", 1},
        {"1.5E-7", 15},    {"0.0091902", 919'020},  {"21000000", 2'100'000'000'000'000},
        {"0.00000000", 0}, {"2E+1", 2'000'000'000},
    };
    for (const auto& c : cases) EXPECT_EQ(btc_text_to_sats(c.text), c.sats) << c.text;
}

// "99999999999999999999" would grow to 28 digits, past the limit of 19, and is refused before
// std::stoull could throw std::out_of_range instead.
TEST(ElectrumRecords, OtherTextsAreRefused) {
    for (const char* text : {"", ".", "-1", "0.000000001", "1E-9", "1E", "1E+", "abc", "1.2.3", "1e999",
                             "99999999999999999999"}) {
        EXPECT_THROW(btc_text_to_sats(text), std::invalid_argument) << text;
    }
}

TEST(ElectrumRecords, SatoshisBecomeTheTextsCommandsTake) {
    EXPECT_EQ(sats_to_btc_text(200'000), "0.00200000");
    // The remainder 1 is padded to eight digits; unpadded it would read "0.1", which is ten
    // million satoshis.
    EXPECT_EQ(sats_to_btc_text(1), "0.00000001");
    EXPECT_EQ(sats_to_btc_text(123'456'789'012), "1234.56789012");
    EXPECT_EQ(btc_text_to_sats(sats_to_btc_text(987'654'321)), 987'654'321u);
}

}  // namespace
}  // namespace ln::test
