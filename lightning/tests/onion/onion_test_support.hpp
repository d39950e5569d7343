// Small helpers shared by the onion tests: hex, the BOLT 4 vector files and keys from hex.
#pragma once

#include "crypto/secp256k1.hpp"
#include "encoding/hex.hpp"

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace ln::onion::test {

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

inline crypto::PublicKey public_key(const std::string& text) {
    return crypto::PublicKey::parse(unhex(text)).value();
}
inline crypto::PrivateKey private_key(const std::string& text) {
    return crypto::PrivateKey::from_bytes(unhex(text)).value();
}
//! The private key 0xbb..bb for a one-byte pattern, as the BOLT 4 vectors use.
inline crypto::PrivateKey repeated_key(std::uint8_t byte) { return private_key(hex(Bytes(32, byte))); }

inline crypto::Bytes32 bytes32(const std::string& text) {
    crypto::Bytes32 out{};
    const auto bytes = unhex(text);
    std::copy(bytes.begin(), bytes.end(), out.begin());
    return out;
}

}  // namespace ln::onion::test
