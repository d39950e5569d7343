// BOLT 11's own examples: every valid invoice decodes to the fields its breakdown lists, every
// invalid one is refused for the stated reason, and our encoder reproduces what it can.
#include "encoding/hex.hpp"
#include "invoice/invoice.hpp"
#include "invoice_json.hpp"
#include "lightning/bolt11.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>

namespace {

using namespace ln;
using nlohmann::json;

// The published examples and the key that signed them come from one JSON file, which is parsed on
// first use and then shared by the tests. Valid examples are decoded and compared field by field,
// and invalid ones must fail with the error text the file gives. Encoding is checked twice: the
// exact text for examples in our field order, and a decode, encode, decode round trip for all
// valid ones. The last test goes through the public decode_bolt11 summary instead of the internal
// decoder.
const json& vectors() {
    static const json data = [] {
        // If the file cannot be opened, parsing the empty stream throws in the first test that
        // calls this. The static then stays uninitialised and the next call tries again.
        std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/bolt11-vectors.json");
        return json::parse(in);
    }();
    return data;
}

crypto::PrivateKey signing_key() {
    return crypto::PrivateKey::from_bytes(hex::decode(vectors()["signing_key"].get<std::string>()).value())
        .value();
}

std::string lower(std::string text) {
    // The lambda takes unsigned char because std::tolower is undefined for negative char values
    // other than EOF.
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

TEST(Bolt11Vectors, ValidExamplesDecodeToTheirFields) {
    // The count is pinned because an empty or shortened list would let the loop below pass while
    // checking little or nothing.
    ASSERT_EQ(vectors()["valid"].size(), 16u);
    for (const auto& vector : vectors()["valid"]) {
        SCOPED_TRACE(vector["name"].get<std::string>());
        const auto decoded = invoice::decode(vector["invoice"].get<std::string>());
        ASSERT_TRUE(decoded) << decoded.error().message;
        invoice::json_fields::expect_fields(invoice::json_fields::to_json(*decoded), vector);
    }
}

TEST(Bolt11Vectors, InvalidExamplesAreRefusedForTheirReason) {
    ASSERT_EQ(vectors()["invalid"].size(), 10u);
    for (const auto& vector : vectors()["invalid"]) {
        SCOPED_TRACE(vector["name"].get<std::string>());
        const auto decoded = invoice::decode(vector["invoice"].get<std::string>());
        ASSERT_FALSE(decoded);
        // The file's reason only has to appear somewhere in our message, so extra context around
        // it is allowed.
        EXPECT_NE(decoded.error().message.find(vector["error"].get<std::string>()), std::string::npos)
            << decoded.error().message;
    }
}

// Signatures are deterministic (RFC 6979), so where the example writes its fields in the order our
// encoder uses, re-encoding must give back the very same text.
TEST(Bolt11Vectors, EncoderReproducesExamplesWrittenInItsFieldOrder) {
    const std::vector<std::string> same_order = {
        "donation of any amount", "$3 for a cup of coffee within one minute", "a cup of nonsense in UTF-8",
        "hashed description",     "P2PKH fallback and two route hints",       "P2TR fallback"};
    for (const auto& vector : vectors()["valid"]) {
        const auto name = vector["name"].get<std::string>();
        // Examples not listed here decode to the same fields but cannot match as text. The round
        // trip test covers them.
        if (std::find(same_order.begin(), same_order.end(), name) == same_order.end()) continue;
        SCOPED_TRACE(name);
        const auto decoded = invoice::decode(vector["invoice"].get<std::string>()).value();
        EXPECT_EQ(invoice::encode(decoded, signing_key()).value(), vector["invoice"].get<std::string>());
    }
}

TEST(Bolt11Vectors, EveryValidExampleSurvivesARoundTrip) {
    for (const auto& vector : vectors()["valid"]) {
        SCOPED_TRACE(vector["name"].get<std::string>());
        auto decoded = invoice::decode(vector["invoice"].get<std::string>()).value();
        const auto text = invoice::encode(decoded, signing_key());
        // The new text is signed with signing_key, so the second decode reports that key as payee
        // whatever the example carried. The expected value has to be set to it before comparing.
        decoded.payee = signing_key().public_key();
        ASSERT_TRUE(text) << text.error().message;
        EXPECT_EQ(*text, lower(*text));
        const auto again = invoice::decode(*text);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_EQ(*again, decoded);
    }
}

TEST(Bolt11Vectors, PublicSummaryCarriesTheDisplayedFields) {
    const auto& vector = vectors()["valid"][1];
    // The scheme, the leading spaces and the trailing newline are all to be stripped before
    // decoding.
    const auto summary = decode_bolt11("  lightning:" + vector["invoice"].get<std::string>() + "\n");
    ASSERT_TRUE(summary) << summary.error().message;
    EXPECT_EQ(summary->network, Network::Mainnet);
    EXPECT_EQ(summary->amount_msat, 250'000'000u);
    EXPECT_EQ(summary->description, "1 cup coffee");
    EXPECT_FALSE(summary->description_hash);
    EXPECT_EQ(summary->payee, vector["payee"].get<std::string>());
    EXPECT_EQ(summary->payment_hash, vector["payment_hash"].get<std::string>());
    EXPECT_EQ(summary->timestamp, 1496314658u);
    EXPECT_EQ(summary->expiry, 60u);
    EXPECT_EQ(summary->min_final_cltv_expiry, 18u);
    // The last valid second is timestamp plus expiry, 1496314718. The invoice is expired from
    // 1496314719 on.
    EXPECT_FALSE(summary->is_expired(1496314658 + 60));
    EXPECT_TRUE(summary->is_expired(1496314658 + 61));

    const auto bad = decode_bolt11(vectors()["invalid"][1]["invoice"].get<std::string>());
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "invoice is not valid bech32: invalid bech32 checksum");
}

}  // namespace
