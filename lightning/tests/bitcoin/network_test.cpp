/*
 * Pins the constants that differ between networks, together with name lookup and the byte order of
 * the genesis hash. A wrong value here would produce addresses or keys for another network.
 */
#include "bitcoin/network.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

namespace {

using ln::Network;
using ln::bitcoin::params;

TEST(NetworkParams, PrefixesAndCoinTypes) {
    EXPECT_EQ(params(Network::Mainnet).bech32_hrp, "bc");
    EXPECT_EQ(params(Network::Testnet).bech32_hrp, "tb");
    // Testnet and signet share this prefix, so an address alone cannot tell them apart.
    EXPECT_EQ(params(Network::Signet).bech32_hrp, "tb");
    EXPECT_EQ(params(Network::Regtest).bech32_hrp, "bcrt");
    EXPECT_EQ(params(Network::Mainnet).p2pkh_version, 0x00);
    EXPECT_EQ(params(Network::Mainnet).p2sh_version, 0x05);
    EXPECT_EQ(params(Network::Regtest).p2pkh_version, 0x6f);
    EXPECT_EQ(params(Network::Regtest).p2sh_version, 0xc4);
    EXPECT_EQ(params(Network::Regtest).wif_version, 0xef);
    EXPECT_EQ(params(Network::Mainnet).bip84_coin_type, 0u);
    for (Network n : {Network::Testnet, Network::Signet, Network::Regtest}) {
        EXPECT_EQ(params(n).bip84_coin_type, 1u);
        // Catches a table entry returned for the wrong network.
        EXPECT_EQ(params(n).network, n);
    }
}

TEST(NetworkParams, NamesRoundTrip) {
    for (Network n : ln::bitcoin::ALL_NETWORKS) EXPECT_EQ(ln::network_from_name(ln::network_name(n)), n);
    // Names are matched exactly, including case.
    EXPECT_EQ(ln::network_from_name("Mainnet"), std::nullopt);
    EXPECT_EQ(ln::network_from_name("testnet4"), std::nullopt);
}

TEST(NetworkParams, GenesisHashIsStoredInInternalOrder) {
    const auto hash = ln::bitcoin::genesis_hash(Network::Mainnet);
    // Block explorers show this hash reversed, with its zeros in front.
    EXPECT_EQ(ln::hex::encode(hash), "6fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000");
}

}  // namespace
