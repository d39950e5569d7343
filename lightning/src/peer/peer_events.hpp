// What the peer layer tells the code above it (channels, gossip): a peer connected, a peer's
// connection ended, a message arrived. Plain values, copied to whichever thread handles them.
#pragma once

#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/peer_address.hpp"
#include "wire/features.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ln::peer {

//! Tells the connections to one peer apart: a new connection to the same peer gets a new id,
//! so a message or a reply can be tied to the connection it belongs to. Never 0.
using ConnectionId = std::uint64_t;

struct PeerConnected {
    crypto::PublicKey node_id;
    ConnectionId connection = 0;
    bool inbound = false;
    //! Everything the peer set in its `init` (global and local features combined).
    wire::FeatureBits their_features;
    //! The features both sides may use on this connection (see negotiated_features).
    wire::FeatureBits negotiated;
    //! Where the peer sees this connection come from (its `remote_addr`), when it said so.
    std::optional<PeerAddress> our_address_seen_by_peer;
};

struct PeerDisconnected {
    crypto::PublicKey node_id;
    ConnectionId connection = 0;
    //! Why, in words: ours, or the peer's own `error` or `warning` text when it gave one.
    std::string reason;
    //! A newer connection to the same peer took this one's place; its PeerConnected follows.
    bool replaced = false;
};

struct PeerMessage {
    crypto::PublicKey node_id;
    ConnectionId connection = 0;
    std::uint16_t type = 0;
    //! The whole message as received, type first, including any bytes after the fields a
    //! decoder knows (signatures cover them).
    std::vector<std::uint8_t> bytes;

    //! Everything after the two type bytes.
    crypto::ByteView payload() const { return crypto::ByteView(bytes).subspan(2); }
};

}  // namespace ln::peer
