// The phrase tools onboarding uses; they live in the node library's BIP-39 module.
#pragma once

#include "bitcoin/bip39.hpp"

namespace korvalt {

using ln::bip39::check_mnemonic;
using ln::bip39::generate_mnemonic;
using ln::bip39::pick_check_positions;

}  // namespace korvalt
