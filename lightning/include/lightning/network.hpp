// The Bitcoin networks the node library runs on.
#pragma once

#include <optional>
#include <string_view>

namespace ln {

//! Testnet is testnet3 (not testnet4); Regtest uses Bitcoin Core's address formats.
enum class Network { Mainnet, Testnet, Signet, Regtest };

//! A lower-case English name for messages: "mainnet", "testnet", "signet", "regtest".
constexpr std::string_view network_name(Network network) {
    switch (network) {
        case Network::Mainnet: return "mainnet";
        case Network::Testnet: return "testnet";
        case Network::Signet: return "signet";
        case Network::Regtest: return "regtest";
    }
    return "unknown network";
}

//! The network named by network_name's text (exact lower case), or nothing for any other text.
constexpr std::optional<Network> network_from_name(std::string_view name) {
    for (Network n : {Network::Mainnet, Network::Testnet, Network::Signet, Network::Regtest}) {
        if (network_name(n) == name) return n;
    }
    return std::nullopt;
}

}  // namespace ln
