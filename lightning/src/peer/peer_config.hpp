// Settings of the peer manager: the node key, the chain, and the time limits that keep a silent
// or slow peer from holding a connection.
#pragma once

#include "crypto/secp256k1.hpp"
#include "lightning/network.hpp"

#include <chrono>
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
    //! Diagnostics (connections, disconnect reasons). Never receives secrets.
    std::function<void(std::string_view)> log;
};

}  // namespace ln::peer
