// Choosing the coins, fee and change of a P2WPKH wallet's payment, and the rules about dust and
// fee rates that go with it. Pure functions over plain values, so every rule is testable alone.
#pragma once

#include "bitcoin/script.hpp"
#include "chain/esplora_types.hpp"
#include "lightning/network.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace ln::wallet {

//! The lowest rate nodes relay (and our floor), the rate used when the server has no estimate,
//! and a ceiling that keeps a lying server from burning the wallet's money in fees.
inline constexpr double MIN_FEE_RATE = 1.0;
inline constexpr double MAX_FEE_RATE = 1000.0;
//! The estimate's confirmation target, in blocks.
inline constexpr std::uint32_t FEE_TARGET_BLOCKS = 6;

//! The fallback rate when the server gives no estimate: 2 sat/vB on test networks (the regtest
//! chain mines nothing cheaper), 10 on mainnet, where a stuck payment can be bumped (RBF).
double fallback_fee_rate(Network network);

//! The rate for FEE_TARGET_BLOCKS from the server's table: that target, else the nearest faster
//! one, else the nearest slower one, else the fallback; always within [MIN, MAX].
double choose_fee_rate(const chain::FeeEstimates& estimates, Network network);

//! The smallest output value that relays for this kind of script (Bitcoin Core's dust rule at
//! 3 sat/vB): P2PKH 546, P2SH 540, P2WPKH 294, P2WSH and P2TR 330; other scripts 546.
std::uint64_t dust_limit(const bitcoin::Script& script_pubkey);

//! Fee in satoshis for `vbytes` at `rate` sat/vB, rounded up.
std::uint64_t fee_for(double rate, std::uint64_t vbytes);

//! Virtual size of a transaction spending `inputs` P2WPKH coins to outputs with these scripts.
std::uint64_t p2wpkh_spend_vsize(std::size_t inputs, const std::vector<bitcoin::Script>& output_scripts);

//! The fee of a transaction spending `coin_count` coins (at least one is counted) to
//! `destination` alone: what a payment from all of them costs at least.
std::uint64_t fee_spending_all(std::size_t coin_count, const bitcoin::Script& destination, double rate);

struct Coin {
    std::string txid;
    std::uint32_t vout = 0;
    std::uint64_t value = 0;
    bool confirmed = false;
};

struct Selection {
    std::vector<Coin> coins;
    std::uint64_t fee = 0;
    //! Change for the wallet, when the remainder is worth an output.
    std::optional<std::uint64_t> change;
};

//! Pays `amount` to `destination` from `coins` at `rate`: confirmed coins first, larger first,
//! until the payment and fee are covered; change when it clears the dust limit, otherwise the
//! remainder goes to the fee. Errors: the amount below the destination's dust limit,
//! "insufficient funds" with the figures.
Result<Selection> select_coins(std::vector<Coin> coins, std::uint64_t amount, const bitcoin::Script& destination,
                               double rate);

//! Spends every coin to `destination`; the fee comes out of the total. Errors: no coins, or
//! what is left after the fee is dust ("insufficient funds").
Result<Selection> select_all(std::vector<Coin> coins, const bitcoin::Script& destination, double rate);

}  // namespace ln::wallet
