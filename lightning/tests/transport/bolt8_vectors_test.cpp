// BOLT 8 appendix vectors: both handshake roles, their failure cases, and the message
// encryption with two key rotations.
#include "crypto/chacha20_poly1305.hpp"
#include "crypto/hkdf.hpp"
#include "encoding/hex.hpp"
#include "transport/handshake.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace {

using namespace ln::transport;
using ln::crypto::PrivateKey;
using ln::crypto::PublicKey;

// Loaded once and kept, so loops over a member never outlive the document.
const nlohmann::json& vectors() {
    // Parsed on the first call only. A missing file leaves the stream unreadable, so the parse
    // throws and the calling test fails instead of looping over nothing.
    static const nlohmann::json data = [] {
        std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/bolt08-vectors.json");
        return nlohmann::json::parse(in);
    }();
    return data;
}

std::vector<std::uint8_t> unhex(const std::string& text) { return ln::hex::decode(text).value(); }
PrivateKey key(const std::string& hex) { return PrivateKey::from_bytes(unhex(hex)).value(); }

//! The words our error messages use for each failure the vectors name.
std::string expected_words(const std::string& code) {
    // Codes are matched by their ending, so one line serves a failure whatever stands before it in
    // the code.
    if (code.ends_with("READ_FAILED")) return "expected";
    if (code.ends_with("BAD_VERSION")) return "unknown handshake version";
    if (code.ends_with("BAD_PUBKEY")) return "invalid";
    if (code.ends_with("BAD_CIPHERTEXT")) return "authentication of the node key failed";
    // Every other code lands here. The node key message above does not contain these words, so a
    // test can tell the two authentication failures apart.
    return "authentication failed";
}

// The "hello" message that the initiator sends first, as the message vectors encrypt it with
// the keys this handshake must agree on.
const char* FIRST_HELLO = "cf2b30ddf0cf3f80e7c35a6e6730b59fe802473180f396d88a8fb0db8cbcf25d2f214cf9ea1d95";

TEST(Bolt8, InitiatorVectors) {
    for (const auto& t : vectors()["initiator"]) {
        SCOPED_TRACE(t["name"].get<std::string>());
        // The ephemeral key is passed in rather than generated, because the acts can only match
        // the vectors byte for byte with the vectors' own key. The initiator must know the
        // responder's static key beforehand.
        InitiatorHandshake hs(key(t["ls_priv"]), PublicKey::parse(unhex(t["rs_pub"])).value(), key(t["e_priv"]));
        // Act one comes before anything is read from the peer, so it is checked for the failing
        // vectors too.
        EXPECT_EQ(ln::hex::encode(hs.act_one()), t["outputs"][0].get<std::string>());
        auto finished = hs.read_act_two(unhex(t["inputs"][0]));
        if (t.contains("error")) {
            ASSERT_FALSE(finished);
            EXPECT_NE(finished.error().message.find(expected_words(t["error"])), std::string::npos)
                << finished.error().message;
            continue;
        }
        ASSERT_TRUE(finished) << finished.error().message;
        EXPECT_EQ(ln::hex::encode(finished->act_three), t["outputs"][1].get<std::string>());
        // The first frame under the send key must equal the known one, which shows that the
        // handshake derived the right key and starts at the right nonce.
        EXPECT_EQ(ln::hex::encode(finished->session.encrypt_message(ln::crypto::as_bytes("hello")).value()),
                  FIRST_HELLO);
    }
}

TEST(Bolt8, ResponderVectors) {
    for (const auto& t : vectors()["responder"]) {
        SCOPED_TRACE(t["name"].get<std::string>());
        // The responder is given no key of the initiator; it learns that one from act three.
        ResponderHandshake hs(key(t["ls_priv"]), key(t["e_priv"]));
        auto act_two = hs.read_act_one(unhex(t["inputs"][0]));
        // A vector with a single input fails in act one. One with two inputs gets past it, so its
        // error, if it has one, is expected from act three.
        if (t["inputs"].size() == 1) {
            ASSERT_FALSE(act_two);
            EXPECT_NE(act_two.error().message.find(expected_words(t["error"])), std::string::npos)
                << act_two.error().message;
            continue;
        }
        ASSERT_TRUE(act_two) << act_two.error().message;
        EXPECT_EQ(ln::hex::encode(*act_two), t["outputs"][0].get<std::string>());
        auto session = hs.read_act_three(unhex(t["inputs"][1]));
        if (t.contains("error")) {
            ASSERT_FALSE(session);
            EXPECT_NE(session.error().message.find(expected_words(t["error"])), std::string::npos)
                << session.error().message;
            continue;
        }
        ASSERT_TRUE(session) << session.error().message;
        // The initiator's static key travels encrypted in act three, so this shows that it was
        // decrypted and kept.
        EXPECT_EQ(ln::hex::encode(session->remote_static().bytes()),
                  "034f355bdcb7cc0af728ef3cceb9615d90684bb5b2ca5f859ab0f0b704075871aa");
        // The responder's receive key is the initiator's send key.
        auto frame = unhex(FIRST_HELLO);
        // The 39-byte frame is an 18-byte header (2 length bytes and a 16-byte tag) followed by 5
        // bytes of text and their own 16-byte tag. The header has to be decrypted first, since
        // header and body use consecutive nonces.
        auto length = session->decrypt_length(std::span(frame).first(LENGTH_HEADER_SIZE)).value();
        EXPECT_EQ(length, 5u);
        auto body = session->decrypt_body(std::span(frame).subspan(LENGTH_HEADER_SIZE)).value();
        EXPECT_EQ(std::string(body.begin(), body.end()), "hello");
    }
}

TEST(Bolt8, MessageEncryptionWithRotation) {
    auto v = vectors()["messages"];
    auto ck = unhex(v["ck"]), sk = unhex(v["sk"]), rk = unhex(v["rk"]);
    auto responder_static = PublicKey::parse(unhex("028d7500dd4c12685d1f568b4c2b5048e8534b873319f3a8daa612b469132ec7f7"));
    Session sender(sk, rk, ck, responder_static.value());
    // The two keys are swapped, so what one side sends with the other receives with. Both start
    // from the same chaining key, from which each rotation derives the next key.
    Session receiver(rk, sk, ck, responder_static.value());
    auto outputs = v["outputs"];
    auto hello = unhex(v["message"]);
    // Each message uses two nonces, one for the length and one for the body, and a key is replaced
    // after 1000 of them. Messages 0 to 499 use the first key, 500 to 999 the second, and 1000 and
    // 1001 the third, so the loop crosses both rotations.
    for (int i = 0; i <= 1001; ++i) {
        auto frame = sender.encrypt_message(hello).value();
        // The vectors list only some of the messages, but the ones between must be encrypted as
        // well, or the nonce count would never reach the rotations.
        if (outputs.contains(std::to_string(i))) {
            EXPECT_EQ(ln::hex::encode(frame), outputs[std::to_string(i)].get<std::string>()) << i;
        }
        // The other side follows every rotation.
        auto length = receiver.decrypt_length(std::span(frame).first(LENGTH_HEADER_SIZE));
        // Stops at the first failure, because the body cannot be read in step once its header was
        // refused.
        ASSERT_TRUE(length) << i;
        ASSERT_EQ(receiver.decrypt_body(std::span(frame).subspan(LENGTH_HEADER_SIZE)).value(), hello) << i;
    }
}

TEST(Bolt8, TamperedFramesAndOversizedMessages) {
    PrivateKey a = PrivateKey::generate(), b = PrivateKey::generate();
    // Without ephemeral keys passed in, the two roles run against each other here instead of
    // against recorded bytes.
    InitiatorHandshake ini(a, b.public_key());
    ResponderHandshake res(b);
    auto act_two = res.read_act_one(ini.act_one()).value();
    auto done = ini.read_act_two(act_two).value();
    auto session = res.read_act_three(done.act_three).value();
    EXPECT_EQ(session.remote_static(), a.public_key());

    auto frame = done.session.encrypt_message(std::vector<std::uint8_t>(100, 7)).value();
    // Byte 3 belongs to the tag of the encrypted length, which fills bytes 2 to 17, so one flipped
    // bit must already fail at the header.
    frame[3] ^= 1;
    EXPECT_FALSE(session.decrypt_length(std::span(frame).first(LENGTH_HEADER_SIZE)));
    // The length field has two bytes, so 65535 is the largest size it can express. The refusal
    // also leaves the session usable, as the next call shows.
    EXPECT_FALSE(done.session.encrypt_message(std::vector<std::uint8_t>(65536)));
    EXPECT_TRUE(done.session.encrypt_message(std::vector<std::uint8_t>(65535)));
}

TEST(Bolt8, AeadAndHkdfKnownAnswers) {
    // RFC 8439 section 2.8.2.
    auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
    auto nonce = unhex("070000004041424344454647");
    auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
    std::string text = "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
                       "sunscreen would be it.";
    auto sealed = ln::crypto::chacha20_poly1305_encrypt(key, nonce, ad, ln::crypto::as_bytes(text));
    // The sealed bytes are the ciphertext followed by the 16-byte tag, so the end is compared with
    // the tag and the start with the ciphertext.
    EXPECT_EQ(ln::hex::encode(std::span(sealed).last(16)), "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(ln::hex::encode(std::span(sealed).first(8)), "d31a8d34648e60db");
    auto opened = ln::crypto::chacha20_poly1305_decrypt(key, nonce, ad, sealed).value();
    EXPECT_EQ(std::string(opened.begin(), opened.end()), text);
    sealed.back() ^= 1;
    EXPECT_FALSE(ln::crypto::chacha20_poly1305_decrypt(key, nonce, ad, sealed));
    // Input of 15 bytes cannot even hold the tag and must be refused, not treated as a ciphertext
    // of negative length.
    EXPECT_FALSE(ln::crypto::chacha20_poly1305_decrypt(key, nonce, ad, std::vector<std::uint8_t>(15)));
    // RFC 5869 test case 1.
    auto okm = ln::crypto::hkdf_sha256(unhex("000102030405060708090a0b0c"), unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                                       unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
    EXPECT_EQ(ln::hex::encode(okm),
              "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

}  // namespace
