/*
 * Turns a small number into a valid public key that is the same on every run.
 */
#include "fake_node.hpp"

namespace korvalt::testing {

ln::crypto::PublicKey fake_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> secret{};
    secret[31] = seed;
    return ln::crypto::PrivateKey::from_bytes(secret)->public_key();
}

}  // namespace korvalt::testing
