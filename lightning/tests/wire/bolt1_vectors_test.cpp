// BOLT 1 appendix vectors: BigSize, TLV streams (through codecs generated from the document's
// example namespaces) and the `init` extension examples.
#include "encoding/hex.hpp"
#include "wire/codec.hpp"
#include "wire/messages.hpp"
#include "wire/tlv_test_streams.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace ln::wire;

// Loaded once and kept, so loops over a member never outlive the document.
const nlohmann::json& vectors() {
    // The static is filled on the first call. If the file is missing or is not JSON, parse()
    // throws and the next call tries again. The result is const, so operator[] cannot add a
    // missing key: each name looked up must exist in the file.
    static const nlohmann::json data = [] {
        std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/bolt01-vectors.json");
        return nlohmann::json::parse(in);
    }();
    return data;
}

// value() throws on text that does not decode, so a typo in a vector fails the test and never
// becomes an empty input.
std::vector<std::uint8_t> unhex(const std::string& text) { return ln::hex::decode(text).value(); }

// Decodes and re-encodes one stream. A failure in either half comes back as the error, so a caller
// that checks has_value() tests both halves at once.
template <class Stream>
ln::Result<std::vector<std::uint8_t>> round_trip(const std::vector<std::uint8_t>& bytes) {
    auto decoded = Stream::decode(bytes);
    if (!decoded) return std::unexpected(decoded.error());
    Writer w;
    if (auto ok = decoded->encode(w); !ok) return std::unexpected(ok.error());
    return w.take();
}

TEST(BigSize, DecodingVectors) {
    for (const auto& v : vectors()["bigsize_decode"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        // Expected values are decimal strings read with stoull, which covers the full unsigned
        // 64-bit range.
        auto decoded = decode_bigsize(unhex(v["bytes"]));
        // Only the refusal is checked; the wording in exp_error is not compared with ours.
        if (v.contains("exp_error")) {
            EXPECT_FALSE(decoded);
        } else {
            ASSERT_TRUE(decoded) << decoded.error().message;
            EXPECT_EQ(*decoded, std::stoull(v["value"].get<std::string>()));
        }
    }
}

TEST(BigSize, EncodingVectors) {
    for (const auto& v : vectors()["bigsize_encode"]) {
        SCOPED_TRACE(v["name"].get<std::string>());
        EXPECT_EQ(ln::hex::encode(encode_bigsize(std::stoull(v["value"].get<std::string>()))), v["bytes"].get<std::string>());
    }
}

TEST(TlvStream, DocumentVectors) {
    for (const auto& v : vectors()["tlv"]) {
        std::string ns = v["namespace"], hex = v["hex"];
        SCOPED_TRACE(ns + " " + hex + " (" + v.value("note", "") + ")");
        auto bytes = unhex(hex);
        bool valid = v["valid"];
        // A vector marked "both" runs through both namespaces and must get the same verdict in
        // each.
        if (ns == "both" || ns == "n1") {
            auto n1 = round_trip<test::N1>(bytes);
            EXPECT_EQ(n1.has_value(), valid) << (n1 ? "" : n1.error().message);
            if (valid && n1) {
                EXPECT_EQ(*n1, bytes);  // unknown odd records survive re-encoding
            }
        }
        if (ns == "both" || ns == "n2") {
            auto n2 = round_trip<test::N2>(bytes);
            EXPECT_EQ(n2.has_value(), valid) << (n2 ? "" : n2.error().message);
        }
    }
}

TEST(TlvStream, DecodedValues) {
    auto n1 = [](const std::string& hex) { return test::N1::decode(unhex(hex)).value(); };
    // A length of 0 is the shortest form of zero, because the integer drops its leading zero
    // bytes.
    EXPECT_EQ(n1("0100").tlv1->amount_msat, 0u);
    EXPECT_EQ(n1("01020100").tlv1->amount_msat, 256u);
    // Eight value bytes, 01 followed by seven zeros, give 2^56.
    EXPECT_EQ(n1("01080100000000000000").tlv1->amount_msat, 72057594037927936u);
    EXPECT_EQ(n1("02080000000000000226").tlv2->scid, 550u);
    // Length 0x31 is 49: a 33-byte key and two 8-byte amounts.
    auto tlv3 = n1("0331023da092f6980e58d2c037173180e9a465476026ee50f96695963e8efe436f54eb"
                   "00000000000000010000000000000002")
                    .tlv3.value();
    EXPECT_EQ(ln::hex::encode(tlv3.node_id.bytes()),
              "023da092f6980e58d2c037173180e9a465476026ee50f96695963e8efe436f54eb");
    EXPECT_EQ(tlv3.amount_msat_1, 1u);
    EXPECT_EQ(tlv3.amount_msat_2, 2u);
    // Type 254 needs the three-byte BigSize form fd00fe; the value 0226 is 550.
    EXPECT_EQ(n1("fd00fe020226").tlv4->cltv_delta, 550u);
    // Type 0x21 is 33, unknown but odd, so the stream decodes and tlv1 simply stays empty.
    EXPECT_FALSE(n1("2100").tlv1.has_value());
}

TEST(TlvStream, AppendingStreams) {
    std::vector<std::string> valid_n1, invalid;
    for (const auto& v : vectors()["tlv"]) {
        if (v["namespace"] == "n1" && v["valid"]) valid_n1.push_back(v["hex"]);
        if (v["namespace"] == "both" && !v["valid"]) invalid.push_back(v["hex"]);
    }
    // A valid stream followed by an invalid one is invalid.
    for (const auto& good : valid_n1)
        for (const auto& bad : invalid) EXPECT_FALSE(test::N1::decode(unhex(good + bad))) << good << bad;
    // A lower-numbered valid stream followed by a higher-numbered one is valid.
    EXPECT_TRUE(test::N1::decode(unhex("010101" "02080000000000000226" "fd00fe020226")));
    // The same kinds of record in the wrong order: type 254 before type 1 breaks the rule that
    // types must increase.
    EXPECT_FALSE(test::N1::decode(unhex("fd00fe020226" "010101")));
}

TEST(TlvStream, EncodingWritesMinimalRecordsInTypeOrder) {
    test::N1 stream;
    // The fields are set out of order on purpose. The output must still run 1, 33, 254, with the
    // unknown record merged between the known ones, and 256 shortened to the two bytes 0100.
    stream.tlv4 = test::N1::Tlv4{550};
    stream.tlv1 = test::N1::Tlv1{256};
    stream.unknown.push_back({33, {}});
    Writer w;
    ASSERT_TRUE(stream.encode(w));
    EXPECT_EQ(ln::hex::encode(w.data()), "01020100" "2100" "fd00fe020226");
    stream.unknown.push_back({1, {}});  // collides with tlv1
    Writer again;
    EXPECT_FALSE(stream.encode(again));
}

TEST(InitMessage, ExtensionExamples) {
    for (const auto& v : vectors()["init"]) {
        std::string hex = v["hex"];
        SCOPED_TRACE(hex);
        auto decoded = decode_message(unhex(hex));
        // This also guards the dereference below: valid vectors must decode and invalid ones must
        // not.
        ASSERT_EQ(decoded.has_value(), v["valid"].get<bool>());
        if (!decoded) continue;
        ASSERT_TRUE(std::holds_alternative<Init>(*decoded));
        EXPECT_EQ(ln::hex::encode(encode_message(*decoded).value()), hex);
    }
}

TEST(Messages, RoundTripAndTruncation) {
    Init init;
    init.features = {0x02, 0x00};
    init.tlvs.networks = InitTlvs::Networks{{Bytes32{1}, Bytes32{2}}};
    Ping ping{.num_pong_bytes = 4, .ignored = {0, 0, 0}};
    ErrorMessage error{.channel_id = {}, .data = {'n', 'o'}};
    std::vector<Message> messages = {init, ping, Pong{.ignored = {0, 0}}, error,
                                     WarningMessage{.channel_id = {7}, .data = {}}};
    for (const auto& message : messages) {
        auto bytes = encode_message(message).value();
        EXPECT_EQ(decode_message(bytes).value(), message);
        // Every proper prefix that cuts into a fixed field is refused, never misread.
        for (std::size_t cut = 2; cut < bytes.size(); ++cut) {
            // The cut starts at 2, so the type is always whole. A prefix may still decode when it
            // ends where optional trailing data would begin, but then it must differ from the
            // original.
            auto partial = decode_message(std::span(bytes).first(cut));
            if (partial) {
                EXPECT_NE(*partial, message) << "prefix " << cut;
            }
        }
    }
    // Type 18, num_pong_bytes 4, a length of 3, then the three ignored bytes.
    EXPECT_EQ(ln::hex::encode(ping.encode().value()), "0012" "0004" "0003" "000000");
    EXPECT_FALSE(decode_message(unhex("00")));
    // 0x8001 is odd, so an unknown message is returned with its type instead of being refused.
    auto unknown = decode_message(unhex("8001abcd")).value();
    EXPECT_EQ(std::get<UnknownMessage>(unknown).type, 0x8001);
    // 70000 bytes do not fit a two-byte length, whose limit is 65535, so encoding must fail and
    // not wrap the count.
    Pong big{.ignored = std::vector<std::uint8_t>(70000)};
    EXPECT_FALSE(big.encode());
}

}  // namespace
