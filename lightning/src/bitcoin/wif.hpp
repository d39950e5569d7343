// Wallet Import Format: the Base58Check text of a single private key, as wallets export it.
#pragma once

#include "crypto/secp256k1.hpp"
#include "lightning/network.hpp"
#include "lightning/result.hpp"
#include "lightning/secure_memory.hpp"

#include <string_view>

namespace ln::bitcoin {

//! The WIF text of a key whose public key is used compressed (every key this library makes).
SecureString encode_wif(const crypto::PrivateKey& key, Network network);

//! Parses WIF text for `network` (testnet, signet and regtest share one version byte). Errors:
//! "invalid private key: …" (checksum, length, version, scalar out of range). Keys marked for
//! uncompressed public keys are refused, since no segwit output can use them.
Result<crypto::PrivateKey> decode_wif(std::string_view text, Network network);

}  // namespace ln::bitcoin
