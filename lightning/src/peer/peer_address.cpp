/*
 * Parses node keys, peer addresses and NODEID@HOST:PORT strings typed or stored as text, and
 * writes addresses back in the form the parser accepts. An address is split into host and port,
 * the host is classified by trying the strictest forms first, and the port is checked last. No
 * name is looked up here. Failures come back as results whose text names the part that was wrong.
 */
#include "lightning/peer_address.hpp"

#include "crypto/hash.hpp"
#include "encoding/hex.hpp"
#include "encoding/unicode_space.hpp"

#include <openssl/evp.h>

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>

namespace ln::peer {

namespace {

bool is_ipv4(const std::string& host) {
    in_addr addr{};
    // inet_pton returns 1 only for a complete dotted quad, so shortened forms such as "1.2.3" are
    // refused.
    return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

bool is_ipv6(const std::string& host) {
    in6_addr addr{};
    return inet_pton(AF_INET6, host.c_str(), &addr) == 1;
}

Result<std::uint16_t> parse_port(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Parsing into a wider type lets 70000 be read and then refused rather than wrapped. The `end`
    // check rejects trailing characters, as in "9735x", and from_chars itself accepts no leading
    // space or sign.
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 || value > 65535)
        return fail("invalid port '" + std::string(text) + "' (expected a number from 1 to 65535)");
    return static_cast<std::uint16_t>(value);
}

//! A Tor v3 address is base32 of public key (32) || checksum (2) || version (1), where the
//! checksum is the start of SHA3-256(".onion checksum" || public key || version).
bool is_tor_v3(std::string_view label) {
    // 56 characters of 5 bits are 280 bits, exactly 35 bytes, so `raw` is filled with nothing left
    // over and `n` cannot run past it.
    if (label.size() != 56) return false;
    std::array<std::uint8_t, 35> raw{};
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t n = 0;
    for (char c : label) {
        int v;
        if (c >= 'a' && c <= 'z') v = c - 'a';
        else if (c >= '2' && c <= '7') v = c - '2' + 26;
        else return false;
        // Old bits fall off the top of the unsigned accumulator harmlessly, since at most 12 are
        // still needed. After two characters `bits` is 10: the upper 8 become a byte and 2 wait
        // for the next character.
        acc = (acc << 5) | static_cast<std::uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            raw[n++] = static_cast<std::uint8_t>(acc >> bits);
        }
    }
    if (raw[34] != 3) return false;
    constexpr std::string_view prefix = ".onion checksum";
    std::array<std::uint8_t, prefix.size() + 33> data{};
    std::ranges::copy(prefix, data.begin());
    std::copy_n(raw.begin(), 32, data.begin() + prefix.size());
    // The buffer is 15 prefix bytes, 32 key bytes and this version byte, 48 in all.
    data.back() = 3;
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha3_256(), nullptr) != 1) return false;
    return digest[0] == raw[32] && digest[1] == raw[33];
}

bool is_host_name(std::string_view host) {
    if (host.empty() || host.size() > 253) return false;
    bool all_numeric = true;
    std::size_t start = 0;
    // `<=` gives a trailing dot one more pass: for "a." `start` becomes 2, equal to the size, and
    // the empty label is refused.
    while (start <= host.size()) {
        std::size_t dot = host.find('.', start);
        std::string_view label = host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
            if (!std::isdigit(static_cast<unsigned char>(c))) all_numeric = false;
        }
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return !all_numeric;  // "1.2.3" or "300.1.1.1" are broken IPv4 addresses, not names
}

}  // namespace

Result<crypto::PublicKey> parse_node_id(std::string_view text) {
    text = trim_unicode_space(text);
    // 66 hex digits are a 33-byte compressed key, and 130 are a 65-byte uncompressed one.
    if (text.size() != 66 && text.size() != 130) return fail("malformed public key");
    auto bytes = hex::decode(text);
    if (!bytes) return fail("malformed public key");
    auto key = crypto::PublicKey::parse(*bytes);
    if (!key) return fail("malformed public key");
    return key;
}

std::string PeerAddress::to_string() const {
    std::string h = kind == Kind::Ipv6 ? "[" + host + "]" : host;
    return h + ":" + std::to_string(port);
}

Result<PeerAddress> parse_peer_address(std::string_view text) {
    text = trim_unicode_space(text);
    if (text.empty()) return fail("empty peer address");
    PeerAddress out;
    std::string_view port_text;
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return fail("missing ']' after the IPv6 address");
        out.host = std::string(text.substr(1, close - 1));
        if (!is_ipv6(out.host)) return fail("invalid IPv6 address '" + out.host + "'");
        auto rest = text.substr(close + 1);
        if (rest.empty()) return fail("missing port (expected [IPv6]:port)");
        if (rest.front() != ':') return fail("expected ':' and a port after the IPv6 address");
        out.kind = PeerAddress::Kind::Ipv6;
        port_text = rest.substr(1);
    } else {
        // The last colon separates the port, so any colon left in the host means an unbracketed
        // IPv6 address.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return fail("missing port (expected host:port)");
        out.host = std::string(text.substr(0, colon));
        port_text = text.substr(colon + 1);
        if (out.host.find(':') != std::string::npos) {
            // Without brackets the port cannot be told from the address ("::1:9735" is an address).
            return fail("IPv6 addresses must be written in brackets with a port, as in [::1]:9735");
        }
        if (out.host.empty()) return fail("missing host before the port");
        std::string lower = out.host;
        std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
        if (is_ipv4(out.host)) {
            out.kind = PeerAddress::Kind::Ipv4;
        } else if (lower.ends_with(".onion")) {
            if (!is_tor_v3(std::string_view(lower).substr(0, lower.size() - 6)))
                return fail("invalid Tor onion address (expected 56 base32 characters of a version 3 address)");
            out.kind = PeerAddress::Kind::TorV3;
            // The lower-case form is stored because is_tor_v3 accepts only lower case and one
            // service should have one spelling. Ordinary host names keep the case they were given
            // in.
            out.host = lower;
        } else if (is_host_name(out.host)) {
            out.kind = PeerAddress::Kind::HostName;
        } else if (std::ranges::all_of(out.host, [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '.'; })) {
            return fail("invalid IPv4 address '" + out.host + "'");
        } else {
            return fail("invalid host name '" + out.host + "'");
        }
    }
    // An empty `port_text`, as in "host:", is refused by parse_port.
    auto port = parse_port(port_text);
    if (!port) return std::unexpected(port.error());
    out.port = *port;
    return out;
}

Result<PeerUri> parse_peer_uri(std::string_view text) {
    text = trim_unicode_space(text);
    auto at = text.find('@');
    if (at == std::string_view::npos) return fail("expected NODEID@HOST:PORT");
    auto key = parse_node_id(text.substr(0, at));
    if (!key) return std::unexpected(key.error());
    // Both halves are trimmed by their own parsers, so spaces around the '@' are accepted.
    auto address = parse_peer_address(text.substr(at + 1));
    if (!address) return std::unexpected(address.error());
    return PeerUri{*key, *address};
}

}  // namespace ln::peer
