/*
 * Translates between socket endpoints or peer addresses and the byte form of a BOLT 7 address
 * descriptor: a type byte, the address, and a big-endian port. On the way out, remote_addr_for
 * filters by routability and writes IP types. On the way in, decode_address_descriptor checks the
 * length before it reads any field, then builds IP addresses directly and sends Tor and host names
 * through parse_peer_address, so those obey the same rules as typed-in addresses.
 */
#include "peer/address_descriptor.hpp"

#include <array>
#include <string>

namespace ln::peer {

namespace {

constexpr std::uint8_t IPV4 = 1, IPV6 = 2, TOR_V2 = 3, TOR_V3 = 4, DNS = 5;

// `network` must have its host bits at zero or nothing matches. With prefix 8 the mask is
// 0xff000000, so 0x0a010203 becomes 0x0a000000 and is inside that network. Prefix 0 is handled
// apart because shifting a 32-bit value by 32 is undefined.
bool v4_in(const asio::ip::address_v4& a, std::uint32_t network, int prefix) {
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return (a.to_uint() & mask) == network;
}

bool v4_routable(const asio::ip::address_v4& a) {
    struct Range {
        std::uint32_t network;
        int prefix;
    };
    constexpr Range NOT_ROUTABLE[] = {
        {0x00000000, 8},  {0x0a000000, 8},  {0x64400000, 10}, {0x7f000000, 8},  {0xa9fe0000, 16},
        {0xac100000, 12}, {0xc0000000, 24}, {0xc0000200, 24}, {0xc0a80000, 16}, {0xc6120000, 15},
        {0xc6336400, 24}, {0xcb007100, 24}, {0xe0000000, 4},  {0xf0000000, 4},
    };
    // A linear search of a deny list: an address that falls in none of the ranges counts as
    // routable.
    for (auto range : NOT_ROUTABLE)
        if (v4_in(a, range.network, range.prefix)) return false;
    return true;
}

bool v6_routable(const asio::ip::address_v6& a) {
    if (a.is_v4_mapped()) return v4_routable(asio::ip::make_address_v4(asio::ip::v4_mapped, a));
    if (a.is_unspecified() || a.is_loopback() || a.is_link_local() || a.is_site_local() || a.is_multicast())
        return false;
    const auto b = a.to_bytes();
    // Clearing the lowest bit lets one comparison match both 0xfc and 0xfd.
    if ((b[0] & 0xfe) == 0xfc) return false;                                         // fc00::/7 unique local
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // 2001:db8::/32
    return true;
}

// Collects bits in `acc` and emits a character for every 5. At most 4 bits wait when a byte
// arrives, so the old bits that shift out at the top have been written already. No "=" padding is
// added.
std::string base32(crypto::ByteView data) {
    constexpr char ALPHABET[] = "abcdefghijklmnopqrstuvwxyz234567";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::uint8_t byte : data) {
        acc = (acc << 8) | byte;
        bits += 8;
        while (bits >= 5) {
            bits -= 5;
            out += ALPHABET[(acc >> bits) & 31];
        }
    }
    // Left-over bits are filled with zeros on the right: the single byte 0xff gives 31 and then
    // 28, so "74". The 35 bytes of a Tor v3 address are 280 bits, exactly 56 characters, and skip
    // this step.
    if (bits > 0) out += ALPHABET[(acc << (5 - bits)) & 31];
    return out;
}

// Reads high byte first. The caller must make sure that `at + 1` lies inside `data`.
std::uint16_t port_at(crypto::ByteView data, std::size_t at) {
    return static_cast<std::uint16_t>(data[at] << 8 | data[at + 1]);
}

}  // namespace

bool is_publicly_routable(const asio::ip::address& address) {
    return address.is_v4() ? v4_routable(address.to_v4()) : v6_routable(address.to_v6());
}

std::optional<std::vector<std::uint8_t>> remote_addr_for(const asio::ip::tcp::endpoint& endpoint) {
    // A dual-stack socket reports IPv4 peers as mapped IPv6 addresses. Unwrapping them first gives
    // the 7-byte IPv4 descriptor instead of the 19-byte IPv6 one.
    auto address = endpoint.address();
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (!is_publicly_routable(address)) return std::nullopt;
    std::vector<std::uint8_t> out;
    if (address.is_v4()) {
        out.push_back(IPV4);
        auto bytes = address.to_v4().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    } else {
        out.push_back(IPV6);
        auto bytes = address.to_v6().to_bytes();
        out.insert(out.end(), bytes.begin(), bytes.end());
    }
    out.push_back(static_cast<std::uint8_t>(endpoint.port() >> 8));
    out.push_back(static_cast<std::uint8_t>(endpoint.port() & 0xff));
    return out;
}

Result<PeerAddress> decode_address_descriptor(crypto::ByteView data) {
    if (data.empty()) return fail("empty address descriptor");
    const std::uint8_t type = data[0];
    const auto body = data.subspan(1);
    // Every type that is decoded ends in its port, so one helper checks the length and then the
    // last two bytes. The length must come first, because port_at does no bounds check.
    auto sized = [&](std::size_t expected) -> Result<void> {
        if (body.size() != expected)
            return fail("address descriptor of type " + std::to_string(type) + " has " +
                        std::to_string(body.size()) + " bytes, expected " + std::to_string(expected));
        if (port_at(body, expected - 2) == 0) return fail("address descriptor with port 0");
        return {};
    };
    switch (type) {
        case IPV4: {
            if (auto ok = sized(6); !ok) return std::unexpected(ok.error());
            asio::ip::address_v4::bytes_type ip{};
            std::copy_n(body.begin(), ip.size(), ip.begin());
            return PeerAddress{PeerAddress::Kind::Ipv4, asio::ip::address_v4(ip).to_string(),
                               port_at(body, 4)};
        }
        case IPV6: {
            if (auto ok = sized(18); !ok) return std::unexpected(ok.error());
            asio::ip::address_v6::bytes_type ip{};
            std::copy_n(body.begin(), ip.size(), ip.begin());
            return PeerAddress{PeerAddress::Kind::Ipv6, asio::ip::address_v6(ip).to_string(),
                               port_at(body, 16)};
        }
        case TOR_V2:
            return fail("address descriptor of the retired Tor v2 type");
        case TOR_V3: {
            // 35 bytes of address (a 32-byte key, a 2-byte checksum and a version byte) and 2 of
            // port.
            if (auto ok = sized(37); !ok) return std::unexpected(ok.error());
            auto text = base32(body.first(35)) + ".onion:" + std::to_string(port_at(body, 35));
            auto parsed = parse_peer_address(text);
            if (!parsed || parsed->kind != PeerAddress::Kind::TorV3)
                return fail("invalid Tor v3 address descriptor");
            return parsed;
        }
        case DNS: {
            // Must come before the next line, which reads body[0] to learn the expected length.
            if (body.empty()) return fail("host name address descriptor without a length");
            // The 3 stands for the length byte and the two port bytes, so a name of 11 characters
            // needs a body of 14.
            if (auto ok = sized(std::size_t{body[0]} + 3); !ok) return std::unexpected(ok.error());
            std::string host(body.begin() + 1, body.begin() + 1 + body[0]);
            auto parsed = parse_peer_address(host + ":" + std::to_string(port_at(body, body.size() - 2)));
            // The parser must return a host name identical to the bytes received. A name that
            // reads as an IP address, or that the parser splits or rewrites, is refused.
            if (!parsed || parsed->kind != PeerAddress::Kind::HostName || parsed->host != host)
                return fail("invalid host name in address descriptor");
            return parsed;
        }
        default:
            return fail("unknown address descriptor type " + std::to_string(type));
    }
}

}  // namespace ln::peer
