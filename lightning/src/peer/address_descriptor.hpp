// The address descriptors of BOLT 7 (type byte and data), as `init` carries them in
// `remote_addr`: the address the receiving side sees the connection come from.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/peer_address.hpp"
#include "lightning/result.hpp"

#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace ln::peer {

//! False for loopback, private, link-local, unique-local, unspecified, multicast and
//! documentation ranges: addresses that mean nothing to the other side.
bool is_publicly_routable(const asio::ip::address& address);

//! The descriptor of an IP endpoint (type 1 or 2), or nothing when its address is not publicly
//! routable: such an address would tell the peer nothing useful and reveal our network.
std::optional<std::vector<std::uint8_t>> remote_addr_for(const asio::ip::tcp::endpoint& endpoint);

//! Reads one descriptor that fills `data` exactly: IPv4, IPv6, Tor v3 (checksum checked) or a
//! DNS host name (ASCII). The deprecated Tor v2 type, unknown types, a wrong length, port 0 or a
//! bad host are errors.
Result<PeerAddress> decode_address_descriptor(crypto::ByteView data);

}  // namespace ln::peer
