/*
 * Checks the parsers that turn user-entered text into a node id, a peer address, or a key and
 * address joined by an at sign. Each parser returns either a value or an error with a message, and
 * the tables cover both outcomes, including which message a refusal gives. Accepted addresses are
 * also formatted and parsed again, so the text form and the parsed form must stay in step. The
 * tests share only one valid key, from which the good and bad key texts are cut.
 */
#include "lightning/peer_address.hpp"

#include <gtest/gtest.h>

namespace {

using ln::peer::PeerAddress;
using Kind = ln::peer::PeerAddress::Kind;

// A compressed key in hex: prefix byte 02 and a 32-byte x, so 33 bytes or 66 digits. The table
// below changes one property at a time; for example 65 of its digits plus a g keeps the right
// length, leaving only the bad digit to refuse.
const std::string KEY = "02eec7245d6b7d2ccb30380bfbe2a3648cd7a942653f5aa340edcea1f283686619";

TEST(NodeId, Table) {
    struct Case {
        std::string text;
        bool ok;
    } cases[] = {
        {KEY, true},
        {"  " + KEY + "\n", true},
        {"\xc2\xa0" + KEY + "\xe2\x80\xaf", true},            // pasted with no-break spaces
        {KEY.substr(0, 64), false},                        // 64 digits: a hash, not a key
        {KEY.substr(0, 65) + "g", false},                  // bad hex
        {KEY + "00", false},                               // 34 bytes
        {"05" + KEY.substr(2), false},                     // bad prefix
        {"02" + std::string(64, 'f'), false},              // x beyond the field: not on the curve
        {"", false},
    };
    for (const auto& c : cases) {
        auto key = ln::peer::parse_node_id(c.text);
        EXPECT_EQ(key.has_value(), c.ok) << c.text;
        // Each refused row must give this same message, whatever the reason, so callers cannot
        // tell a wrong length from a point off the curve.
        if (!key) {
            EXPECT_EQ(key.error().message, "malformed public key");
        }
    }
}

TEST(NodeId, UncompressedKeyIsAccepted) {
    // Build the uncompressed form from a real key so the test does not depend on typed digits.
    auto key = ln::peer::parse_node_id(KEY).value();
    std::string uncompressed;
    static const char* digits = "0123456789abcdef";
    // Writes each byte as two digits, high half first: 0x2e gives 2 and then e. The uncompressed
    // form is 65 bytes (04, x, y), hence 130 digits.
    for (auto b : key.uncompressed()) uncompressed += {digits[b >> 4], digits[b & 15]};
    auto parsed = ln::peer::parse_node_id(uncompressed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, key);
    // Index 129 is the last of the 130 digits, the low half of y's final byte. The conditional
    // makes sure the digit really changes, while length, prefix and x stay valid.
    uncompressed[129] = uncompressed[129] == '0' ? '1' : '0';  // off the curve
    EXPECT_FALSE(ln::peer::parse_node_id(uncompressed));
}

TEST(PeerAddressParse, Table) {
    const std::string onion = "duckduckgogg42xjoc72x3sjasowoarfbgcmvfimaftt6twagswzczad.onion";
    // Rows with ok set are checked for kind, host and port; the others only for error_part, so
    // their kind, host and port are placeholders. Port 0 and 65536 sit just outside the accepted
    // range of 1 to 65535.
    struct Case {
        std::string text;
        bool ok;
        Kind kind;
        std::string host;
        std::uint16_t port;
        std::string error_part;
    } cases[] = {
        {"127.0.0.1:9735", true, Kind::Ipv4, "127.0.0.1", 9735, ""},
        {" 10.0.0.2:1 ", true, Kind::Ipv4, "10.0.0.2", 1, ""},
        {"\xc2\xa0" "10.0.0.2:1\xe3\x80\x80", true, Kind::Ipv4, "10.0.0.2", 1, ""},
        {"[::1]:9735", true, Kind::Ipv6, "::1", 9735, ""},
        {"[2001:db8::7]:19735", true, Kind::Ipv6, "2001:db8::7", 19735, ""},
        {onion + ":9735", true, Kind::TorV3, onion, 9735, ""},
        {"node.example.com:9735", true, Kind::HostName, "node.example.com", 9735, ""},
        {"localhost:9735", true, Kind::HostName, "localhost", 9735, ""},
        {"127.0.0.1", false, Kind::Ipv4, "", 0, "missing port"},
        {"node.example.com", false, Kind::Ipv4, "", 0, "missing port"},
        {"[::1]", false, Kind::Ipv4, "", 0, "missing port"},
        {"::1", false, Kind::Ipv4, "", 0, "brackets with a port"},
        {"::1:9735", false, Kind::Ipv4, "", 0, "brackets"},
        {"[::g]:9735", false, Kind::Ipv4, "", 0, "invalid IPv6"},
        {"[::1:9735", false, Kind::Ipv4, "", 0, "]"},
        {"127.0.0.1:0", false, Kind::Ipv4, "", 0, "invalid port"},
        {"127.0.0.1:65536", false, Kind::Ipv4, "", 0, "invalid port"},
        {"127.0.0.1:97x5", false, Kind::Ipv4, "", 0, "invalid port"},
        {"127.0.0.1:", false, Kind::Ipv4, "", 0, "invalid port"},
        {"300.1.1.1:9735", false, Kind::Ipv4, "", 0, "invalid IPv4"},
        {"expyuzz4wqqyqhjn.onion:9735", false, Kind::Ipv4, "", 0, "onion"},  // Tor v2
        {"a" + onion + ":9735", false, Kind::Ipv4, "", 0, "onion"},
        {"bad_host!:9735", false, Kind::Ipv4, "", 0, "invalid host name"},
        {":9735", false, Kind::Ipv4, "", 0, "missing host"},
        {"", false, Kind::Ipv4, "", 0, "empty"},
    };
    for (const auto& c : cases) {
        auto parsed = ln::peer::parse_peer_address(c.text);
        // An assertion rather than an expectation, so the first row with the wrong outcome ends
        // the test and later rows do not run.
        ASSERT_EQ(parsed.has_value(), c.ok) << c.text << ": " << (parsed ? "" : parsed.error().message);
        if (parsed) {
            EXPECT_EQ(parsed->kind, c.kind) << c.text;
            EXPECT_EQ(parsed->host, c.host) << c.text;
            EXPECT_EQ(parsed->port, c.port) << c.text;
            // An IPv6 host is kept without brackets, so to_string has to put them back for its
            // text to parse again.
            EXPECT_EQ(ln::peer::parse_peer_address(parsed->to_string()).value(), *parsed);
        } else {
            // Only a fragment of the message is matched, so wording around it can change without
            // breaking the row.
            EXPECT_NE(parsed.error().message.find(c.error_part), std::string::npos)
                << c.text << ": " << parsed.error().message;
        }
    }
    // A changed character breaks the onion checksum.
    std::string broken = onion;
    // The fourth letter k becomes m, still a valid base32 letter, and the length stays the same.
    // Only the checksum can expose the change.
    broken[3] = broken[3] == 'k' ? 'm' : 'k';
    EXPECT_FALSE(ln::peer::parse_peer_address(broken + ":9735"));
}

TEST(PeerUri, KeyAtAddress) {
    auto uri = ln::peer::parse_peer_uri(KEY + "@[::1]:9735").value();
    EXPECT_EQ(uri.address.to_string(), "[::1]:9735");
    // Without the at sign there is no split between key and address, so the whole text is refused.
    EXPECT_FALSE(ln::peer::parse_peer_uri(KEY + "[::1]:9735"));
    // The address half is good here, so the message must be the key parser's own.
    EXPECT_EQ(ln::peer::parse_peer_uri(KEY.substr(0, 64) + "@[::1]:9735").error().message, "malformed public key");
}

}  // namespace
