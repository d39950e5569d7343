#include "bitcoin/network.hpp"

#include "encoding/hex.hpp"

#include <algorithm>

namespace ln::bitcoin {
namespace {

// Testnet, signet and regtest share the legacy and key versions; regtest follows Bitcoin
// Core (0x6f/0xc4/0xef and "bcrt"), which is what other regtest wallets and tools expect.
constexpr NetworkParams MAINNET{Network::Mainnet,
                                "000000000019d6689c085ae165831e934ff763ae46a2a6c172b3f1b60a8ce26f",
                                "bc", 0x00, 0x05, 0x80, 0x0488ade4, 0x0488b21e, 0x04b2430c, 0x04b24746, 0, 8333};
constexpr NetworkParams TESTNET{Network::Testnet,
                                "000000000933ea01ad0ee984209779baaec3ced90fa3f408719526f8d77f4943",
                                "tb", 0x6f, 0xc4, 0xef, 0x04358394, 0x043587cf, 0x045f18bc, 0x045f1cf6, 1, 18333};
constexpr NetworkParams SIGNET{Network::Signet,
                               "00000008819873e925422c1ff0f99f7cc9bbb232af63a077a480a3633bee1ef6",
                               "tb", 0x6f, 0xc4, 0xef, 0x04358394, 0x043587cf, 0x045f18bc, 0x045f1cf6, 1, 38333};
constexpr NetworkParams REGTEST{Network::Regtest,
                                "0f9188f13cb7b2c71f2a335e3a4fc328bf5beb436012afca590b1a11466e2206",
                                "bcrt", 0x6f, 0xc4, 0xef, 0x04358394, 0x043587cf, 0x045f18bc, 0x045f1cf6, 1, 18444};

}  // namespace

const NetworkParams& params(Network network) {
    switch (network) {
        case Network::Mainnet: return MAINNET;
        case Network::Testnet: return TESTNET;
        case Network::Signet: return SIGNET;
        case Network::Regtest: return REGTEST;
    }
    return MAINNET;  // unreachable: every enumerator is handled above
}

crypto::Bytes32 genesis_hash(Network network) {
    crypto::Bytes32 out{};
    // The table holds valid 64-digit hex, so decoding cannot fail.
    (void)hex::decode_into(params(network).genesis_hash_hex, out);
    std::reverse(out.begin(), out.end());
    return out;
}

}  // namespace ln::bitcoin
