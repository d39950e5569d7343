/*
 * Checks base58 coding in both directions against fixed pairs, then the form that carries a
 * checksum. One payload goes through the plain and the secret variants of the checked calls, which
 * must agree. Wrong texts must come back as failed results with an exact message, which error_text
 * turns into a string to compare.
 */
#include "encoding/base58.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

#include "error_text.hpp"

namespace {

using ln::test::error_text;

// Pairs from Bitcoin Core's base58 encode/decode vectors.
struct Base58Case {
    const char* hex;
    const char* text;
};
constexpr Base58Case CASES[] = {
    {"61", "2g"},
    {"626262", "a3gV"},
    {"636363", "aPEr"},
    {"73696d706c792061206c6f6e6720737472696e67", "2cFupjhnEsSn59qHXstmK2ffpLv2"},
    {"00eb15231dfceb60925886b67d065299925915aeb172c06647", "1NS17iag9jJgTHD1VXjvLCEnZuQ3rJDE9L"},
    {"516b6fcd0f", "ABnLTmg"},
    {"bf4f89001e670274dd", "3SEo3LWLoPntC"},
    {"572e4794", "3EFU7m"},
    {"ecac89cad93923c02321", "EJDM8drfXA6uyA"},
    {"10c8511e", "Rt5zm"},
    {"00000000000000000000", "1111111111"},
};

// Leading zero bytes add nothing to the number being converted, so each is written as a '1': ten
// zero bytes give ten of them.
TEST(Base58, KnownVectorsBothWays) {
    for (const auto& c : CASES) {
        const auto bytes = ln::hex::decode(c.hex).value();
        EXPECT_EQ(ln::base58::encode(bytes), c.text);
        EXPECT_EQ(ln::base58::decode(c.text).value(), bytes) << c.text;
    }
    // Kept out of CASES because it works one way only: decoding an empty text is an error.
    EXPECT_EQ(ln::base58::encode({}), "");
}

TEST(Base58, CheckRoundTripAndErrors) {
    // The P2PKH address of hash160 00..00 on mainnet.
    const std::vector<std::uint8_t> payload(21, 0);
    const auto text = ln::base58::encode_check(payload);
    // The 21 zero bytes give 21 ones; "4oLvT2" comes from the four checksum bytes.
    EXPECT_EQ(text, "1111111111111111111114oLvT2");
    EXPECT_EQ(ln::base58::decode_check(text).value(), payload);
    EXPECT_EQ(ln::base58::decode_check_secret(text).value(), ln::SecureBytes(payload.begin(), payload.end()));
    EXPECT_EQ(ln::base58::encode_check_secret(payload).view(), text);

    EXPECT_EQ(error_text(ln::base58::decode_check("1111111111111111111114oLvT3")),
              "invalid base58check checksum");
    // Three ones decode to three zero bytes, fewer than the checksum alone needs.
    EXPECT_EQ(error_text(ln::base58::decode_check("111")), "base58check data is too short");
    EXPECT_EQ(error_text(ln::base58::decode("")), "base58 text is empty");
    EXPECT_EQ(error_text(ln::base58::decode("12O4")), "invalid base58 character 'O' at position 2");
    EXPECT_EQ(error_text(ln::base58::decode("l")), "invalid base58 character 'l' at position 0");
    // 0x80 is not printable ASCII, so the message says "byte" instead of quoting it.
    EXPECT_EQ(error_text(ln::base58::decode("1\x80")), "invalid base58 character byte at position 1");
    EXPECT_EQ(error_text(ln::base58::decode(std::string(201, '2'))), "base58 text is too long");
}

}  // namespace
