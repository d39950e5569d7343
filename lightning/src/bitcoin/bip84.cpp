/*
 * Builds BIP 84 paths, taking the coin type from the network's parameters and extending the
 * account path with two steps.
 */
#include "bitcoin/bip84.hpp"

#include "bitcoin/network.hpp"

namespace ln::bip84 {

bip32::Path account_path(Network network, std::uint32_t account) {
    const std::uint32_t coin = bitcoin::params(network).bip84_coin_type;
    return {PURPOSE | bip32::HARDENED, coin | bip32::HARDENED, account | bip32::HARDENED};
}

bip32::Path address_path(Network network, std::uint32_t account, Chain chain, std::uint32_t index) {
    auto path = account_path(network, account);
    path.push_back(static_cast<std::uint32_t>(chain));
    // Clearing the top bit keeps this step normal, so the account's public key can derive it.
    path.push_back(index & ~bip32::HARDENED);
    return path;
}

}  // namespace ln::bip84
