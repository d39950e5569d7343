/*
 * Turns a peer key or peer address typed as text into a checked value, or into an error that can
 * be shown. An address is first split into host and port, then the form of the host picks its kind
 * and the check it must pass, and the port is read last. A text with a bad host and a bad port is
 * therefore reported for its host.
 */
#include "node_manager/text_parsers.hpp"

#include "bitcoin/bip39.hpp"
#include "encoding/hex.hpp"

#include <asio/ip/address_v4.hpp>
#include <asio/ip/address_v6.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace korvalt {
namespace {

constexpr std::string_view MALFORMED_KEY = "malformed public key";
constexpr std::size_t ONION_V3_BASE32_CHARS = 56;
constexpr std::size_t MAX_HOST_NAME_BYTES = 255;

bool is_base32_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); }

bool is_host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// from_chars skips no white space and takes no sign here, and it reports a value above 65535 as
// out of range, so "+9735" and "70000" both fail. The end check refuses trailing characters, as in
// "97x".
ln::Result<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) {
        return ln::fail("invalid port '" + std::string(text) + "'");
    }
    return port;
}

bool looks_like_ipv4(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

}  // namespace

ln::Result<ln::crypto::PublicKey> parse_peer_key(std::string_view text) {
    const std::string_view hex = ln::bip39::trim(text);
    // 130 digits is the 65-byte uncompressed key, the longest form there is, so a longer text is
    // refused before any decoding.
    if (hex.size() > 2 * 65) return ln::fail(std::string(MALFORMED_KEY));
    auto bytes = ln::hex::decode(hex);
    if (!bytes) return ln::fail(std::string(MALFORMED_KEY));
    auto key = ln::crypto::PublicKey::parse(*bytes);
    if (!key) return ln::fail(std::string(MALFORMED_KEY));
    return *key;
}

ln::Result<PeerAddress> parse_peer_address(std::string_view text) {
    const std::string_view trimmed = ln::bip39::trim(text);
    if (trimmed.empty()) return ln::fail("empty address");

    PeerAddress address;
    std::string_view port_text;
    if (trimmed.front() == '[') {
        const auto close = trimmed.find(']');
        if (close == std::string_view::npos) return ln::fail("missing ']' after the IPv6 address");
        // The size test must come first, because for "[::1]" the index close + 1 is already past
        // the end.
        if (close + 1 >= trimmed.size() || trimmed[close + 1] != ':') return ln::fail("address has no port");
        address.kind = PeerAddress::Kind::Ipv6;
        // For "[::1]:9735" close is 4: the host is the 3 characters from index 1, "::1", and the
        // port starts at index 6. The brackets are not stored.
        address.host = std::string(trimmed.substr(1, close - 1));
        port_text = trimmed.substr(close + 2);
        asio::error_code ec;
        asio::ip::make_address_v6(address.host, ec);
        if (ec) return ln::fail("invalid IPv6 address '" + address.host + "'");
    } else {
        // Splits at the last colon, so "::1:9735" leaves the host "::1", and the colon still in it
        // reveals an IPv6 address without brackets.
        const auto colon = trimmed.rfind(':');
        if (colon == std::string_view::npos) return ln::fail("address has no port");
        const std::string_view host = trimmed.substr(0, colon);
        port_text = trimmed.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return ln::fail("an IPv6 address must be in brackets");
        address.host = std::string(host);
        if (looks_like_ipv4(host)) {
            address.kind = PeerAddress::Kind::Ipv4;
            asio::error_code ec;
            asio::ip::make_address_v4(address.host, ec);
            if (ec) return ln::fail("invalid IPv4 address '" + address.host + "'");
        } else if (host.ends_with(".onion")) {
            address.kind = PeerAddress::Kind::OnionV3;
            // Drops the 6 characters of ".onion" for the check only; address.host keeps the
            // suffix.
            const std::string_view name = host.substr(0, host.size() - 6);
            if (name.size() != ONION_V3_BASE32_CHARS || !std::all_of(name.begin(), name.end(), is_base32_char)) {
                return ln::fail("invalid Tor v3 onion address");
            }
        } else {
            address.kind = PeerAddress::Kind::Hostname;
            // An empty host, as in ":9735", ends up here too, because looks_like_ipv4 refuses it.
            if (host.empty() || host.size() > MAX_HOST_NAME_BYTES ||
                !std::all_of(host.begin(), host.end(), is_host_name_char)) {
                return ln::fail("invalid host name '" + address.host + "'");
            }
        }
    }
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(port.error());
    address.port = *port;
    return address;
}

}  // namespace korvalt
