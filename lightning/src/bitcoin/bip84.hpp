// BIP 84 derivation paths of a native segwit (P2WPKH) wallet: m/84'/coin'/account'/chain/index,
// with coin type 0 on the main network and 1 on every test network.
#pragma once

#include "bitcoin/bip32.hpp"
#include "lightning/network.hpp"

#include <cstdint>

namespace ln::bip84 {

inline constexpr std::uint32_t PURPOSE = 84;

//! The two chains under an account: addresses handed out to payers, and change.
enum class Chain : std::uint32_t { Receive = 0, Change = 1 };

//! m/84'/coin'/account' (account below 2^31; higher bits are dropped).
bip32::Path account_path(Network network, std::uint32_t account);

//! m/84'/coin'/account'/chain/index (index below 2^31; higher bits are dropped).
bip32::Path address_path(Network network, std::uint32_t account, Chain chain, std::uint32_t index);

}  // namespace ln::bip84
