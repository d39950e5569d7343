// Helpers the offers tests share: the vector files, hex, keys and a signed request for an offer.
#pragma once

#include "crypto/secp256k1.hpp"
#include "encoding/hex.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace ln::offers::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes unhex(const std::string& text) { return ln::hex::decode(text).value(); }
template <class Container>
std::string hex(const Container& bytes) {
    return ln::hex::encode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
}

inline nlohmann::json load(const std::string& name) {
    std::ifstream in(std::string(LN_TEST_DATA_DIR) + "/" + name);
    return nlohmann::json::parse(in);
}

//! The key 0xbb..bb for a one-byte pattern, as the vectors name Alice (0x41) and Bob (0x42).
inline crypto::PrivateKey repeated_key(std::uint8_t byte) {
    return crypto::PrivateKey::from_bytes(Bytes(32, byte)).value();
}

}  // namespace ln::offers::test
