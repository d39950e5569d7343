// Reading the texts that the screens send with a command: peer keys and peer addresses.
#pragma once

#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"
#include "node_manager/node_api.hpp"

#include <string_view>

namespace korvalt {

//! A secp256k1 public key in hex (66 or 130 digits), white space around it ignored. Every
//! failure, bad hex and wrong length included, is "malformed public key".
ln::Result<ln::crypto::PublicKey> parse_peer_key(std::string_view text);

//! "1.2.3.4:9735", "[::1]:9735", "<56 base32 chars>.onion:9735" or "host.name:9735", white
//! space around it ignored. The error says what is wrong in plain English.
ln::Result<PeerAddress> parse_peer_address(std::string_view text);

}  // namespace korvalt
