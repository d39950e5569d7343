/*
 * Tests mnemonic phrases against a JSON file of published vectors and a table of good and bad
 * phrases. The vectors are followed from entropy to phrase, back to entropy, and on to the seed.
 * Generated phrases and random check positions have no fixed answer, so those tests look at
 * properties such as validity, length, range and difference.
 */
#include "encoding/unicode_space.hpp"
#include "bitcoin/bip39.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>

namespace {

// A missing or broken file makes parse throw, which fails the test that called it.
nlohmann::json load_vectors() {
    std::ifstream in(LN_TEST_DATA_DIR "/bip39-vectors.json");
    return nlohmann::json::parse(in);
}

TEST(Bip39, OfficialEnglishVectors) {
    const auto vectors = load_vectors().at("english");
    ASSERT_EQ(vectors.size(), 24u);
    // An entry is an array: entropy in hex, the phrase, then the seed in hex.
    for (const auto& v : vectors) {
        const auto entropy = ln::hex::decode(v[0].get<std::string>()).value();
        const std::string phrase = v[1].get<std::string>();
        SCOPED_TRACE(phrase);

        auto made = ln::bip39::mnemonic_from_entropy(entropy);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->view(), phrase);

        auto back = ln::bip39::mnemonic_to_entropy(phrase);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::vector<std::uint8_t>(back->begin(), back->end()), entropy);

        // The published seeds were all made with this passphrase; another one would give other
        // seeds.
        const auto seed = ln::bip39::mnemonic_to_seed(phrase, "TREZOR");
        EXPECT_EQ(ln::hex::encode(seed), v[2].get<std::string>());
    }
}

TEST(Bip39, CheckMnemonicErrors) {
    const std::string valid =
        "legal winner thank year wave sausage worth useful legal winner thank yellow";
    struct Case {
        std::string text;
        std::string error;  // empty: accepted
    };
    // Runs of spaces, tabs and line breaks count as one separator, but capitals are not folded:
    // "Legal" is unknown, and word positions count from 0. The phrase ending in "thank thank" has
    // known words and a valid count, so it gets as far as the checksum.
    const Case cases[] = {
        {valid, ""},
        {"  legal   winner\tthank year\nwave sausage\r\nworth useful legal winner thank yellow \n", ""},
        {valid + " legal",
         "Invalid mnemonic: mnemonic has an invalid word count: 13. Word count must be 12, 15, 18, 21, or 24"},
        {"Legal winner thank year wave sausage worth useful legal winner thank yellow",
         "Invalid mnemonic: mnemonic contains an unknown word (word 0)"},
        {"legal winner thank year wave sausage worth useful legal winner thank thank",
         "Invalid mnemonic: the mnemonic has an invalid checksum"},
        {"", "Invalid mnemonic: mnemonic has an invalid word count: 0. Word count must be 12, 15, 18, 21, or 24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto result = ln::bip39::check_mnemonic(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().message;
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

TEST(Bip39, GeneratedPhrasesAreValidAndFresh) {
    for (std::size_t count : {12u, 24u}) {
        auto a = ln::bip39::generate_mnemonic(count).value();
        auto b = ln::bip39::generate_mnemonic(count).value();
        EXPECT_EQ(ln::bip39::split_words(a.view()).size(), count);
        EXPECT_TRUE(ln::bip39::check_mnemonic(a.view()));
        // Twelve words carry 128 random bits, so two equal phrases would point to a broken random
        // source.
        EXPECT_NE(a, b);
    }
    EXPECT_FALSE(ln::bip39::generate_mnemonic(13));
}

TEST(Bip39, CheckPositionsAreDistinctAndInRange) {
    std::set<std::size_t> seen;
    for (int round = 0; round < 500; ++round) {
        const auto p = ln::bip39::pick_check_positions(12);
        // A set drops duplicates, so a size of 3 shows that the three positions differ.
        EXPECT_EQ(std::set<std::size_t>(p.begin(), p.end()).size(), 3u);
        for (auto pos : p) {
            EXPECT_LT(pos, 12u);
            seen.insert(pos);
        }
    }
    // If positions are drawn evenly, one of the 12 is missed in a round with chance 9/12, and 500
    // rounds make a miss practically impossible.
    EXPECT_EQ(seen.size(), 12u);  // every position can be asked for
}

TEST(Bip39, TrimAndSplitHandleUnicodeSpaces) {
    // The bytes c2 a0 are a no-break space in UTF-8. Trimming touches the ends, so both inner
    // spaces stay.
    EXPECT_EQ(ln::trim_unicode_space("\xc2\xa0 a  b \n"), "a  b");
    // The bytes e3 80 80 are the ideographic space U+3000. The literal is split before "b" because
    // b is a hex digit and would be read as part of the escape.
    EXPECT_EQ(ln::bip39::split_words("a\xe3\x80\x80" "b").size(), 2u);
    EXPECT_EQ(ln::trim_unicode_space(" \t "), "");
}

}  // namespace
