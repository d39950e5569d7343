// Settings of the peer manager: the node key, the chain, and the time limits that keep a silent
// or slow peer from holding a connection.
#pragma once

#include "crypto/secp256k1.hpp"
#include "lightning/network.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace ln::peer {

struct PeerConfig {
    crypto::PrivateKey node_key;
    Network network = Network::Regtest;
    //! From the TCP connection to the peer's `init`; a peer that takes longer is dropped.
    std::chrono::milliseconds handshake_timeout{10'000};
    std::chrono::milliseconds connect_timeout{10'000};
    //! A ping goes out this often; a ping still unanswered when the next is due ends the connection.
    std::chrono::milliseconds ping_interval{30'000};
    //! First wait before reconnecting a remembered peer; doubles up to the maximum.
    std::chrono::milliseconds reconnect_delay{2'000};
    std::chrono::milliseconds max_reconnect_delay{300'000};
    //! A connection that lasted this long resets the back-off; one that ends sooner (a peer
    //! that accepts `init` and then refuses us) keeps doubling it.
    std::chrono::milliseconds stable_connection_time{60'000};
    //! How long a closing connection may take to send what is queued (a final `warning`).
    std::chrono::milliseconds flush_timeout{2'000};
    //! A connection whose queued bytes make no progress for this long is closed: the peer is
    //! not reading. A peer that drains a burst, however large, is not.
    std::chrono::milliseconds send_stall_timeout{30'000};
    //! Inbound connections still in the handshake, in all and from one IP address; more are
    //! closed at once, so idle sockets cannot use up the descriptors honest peers need.
    std::size_t max_pending_handshakes = 64;
    std::size_t max_pending_handshakes_per_address = 4;
    //! Connected peers in all (with inbound ones past their handshake). Past it a new inbound
    //! peer is closed as soon as its handshake names it, unless it is one we know: connected,
    //! remembered, or with a channel. Connections we open ourselves always go through.
    std::size_t max_connected_peers = 100;
    //! Whether we have a channel with this peer; such a peer is let in past the limit. Called on
    //! the peer loop.
    std::function<bool(const crypto::PublicKey&)> is_channel_peer;
    //! Diagnostics (connections, disconnect reasons). Never receives secrets.
    std::function<void(std::string_view)> log;
};

}  // namespace ln::peer
