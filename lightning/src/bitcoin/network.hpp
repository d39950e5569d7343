// Constants that differ between the Bitcoin networks: genesis block, address prefixes, key
// serialisation versions and the BIP 84 coin type.
#pragma once

#include "crypto/hash.hpp"
#include "lightning/network.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace ln::bitcoin {

struct NetworkParams {
    Network network;
    //! Hash of the genesis block as block explorers show it (byte-reversed hex).
    std::string_view genesis_hash_hex;
    //! Human-readable part of segwit addresses.
    std::string_view bech32_hrp;
    //! Base58Check version bytes of legacy addresses and WIF private keys.
    std::uint8_t p2pkh_version;
    std::uint8_t p2sh_version;
    std::uint8_t wif_version;
    //! BIP 32 serialisation versions ("xprv"/"xpub" on mainnet, "tprv"/"tpub" elsewhere).
    std::uint32_t xprv_version;
    std::uint32_t xpub_version;
    //! Versions wallets use to mark BIP 84 account keys ("zprv"/"zpub", "vprv"/"vpub").
    std::uint32_t bip84_xprv_version;
    std::uint32_t bip84_xpub_version;
    //! Second level of BIP 44/84 paths: 0 on the main network, 1 on every test network.
    std::uint32_t bip84_coin_type;
    std::uint16_t default_p2p_port;
};

//! The parameters of a network (a reference to a constant table; never fails).
const NetworkParams& params(Network network);

//! The genesis block hash in internal byte order (as it appears in block headers).
crypto::Bytes32 genesis_hash(Network network);

inline constexpr std::array<Network, 4> ALL_NETWORKS = {Network::Mainnet, Network::Testnet, Network::Signet,
                                                        Network::Regtest};

}  // namespace ln::bitcoin
