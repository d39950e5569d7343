// Reading the peer identities people type: a node key in hex and a network address with a
// port (IPv4, bracketed IPv6, Tor v3 onion or host name), with plain English errors.
#pragma once

#include "lightning/public_key.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace ln::peer {

//! A node key: surrounding white space is ignored; the rest must be 66 or 130 hex digits
//! forming a valid compressed or uncompressed secp256k1 key. Every failure, including bad hex
//! and a wrong length, reads "malformed public key".
Result<crypto::PublicKey> parse_node_id(std::string_view text);

struct PeerAddress {
    enum class Kind { Ipv4, Ipv6, TorV3, HostName };

    Kind kind = Kind::Ipv4;
    std::string host;  // without brackets; onion hosts in lower case with ".onion"
    std::uint16_t port = 0;

    //! host:port, with IPv6 hosts in brackets: the form parse_peer_address reads back.
    std::string to_string() const;
    bool operator==(const PeerAddress&) const = default;
};

//! Parses "1.2.3.4:9735", "[::1]:9735", "<56 base32 characters>.onion:9735" or
//! "host.example:9735"; surrounding white space is ignored. The port is required.
Result<PeerAddress> parse_peer_address(std::string_view text);

//! "NODEID@HOST:PORT", as people share node addresses.
struct PeerUri {
    crypto::PublicKey node_id;
    PeerAddress address;
};
Result<PeerUri> parse_peer_uri(std::string_view text);

}  // namespace ln::peer
