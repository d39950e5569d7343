/*
 * Turns a payment into a set of coins, a fee and possibly change, working in satoshis and virtual
 * bytes. The caller picks a rate with choose_fee_rate and passes it to select_coins for a fixed
 * amount or to select_all to empty the wallet. Both price a transaction by its estimated size
 * before any signature exists, so the estimate assumes the longest signature. Nothing is kept
 * between calls.
 */
#include "wallet/coin_selection.hpp"

#include "encoding/byte_writer.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace ln::wallet {
namespace {

// A P2WPKH input: outpoint, empty script length, sequence (all ×4), then the witness: item
// count, a signature of at most 72 bytes plus its hash type, and a compressed key.
constexpr std::uint64_t P2WPKH_INPUT_WEIGHT = 4 * (32 + 4 + 1 + 4) + (1 + 1 + 73 + 1 + 33);
const bitcoin::Script CHANGE_SCRIPT_SHAPE(22, 0);  // a P2WPKH script's length is all that counts

std::string sats(std::uint64_t value) { return std::to_string(value) + " sat"; }

std::uint64_t total(const std::vector<Coin>& coins) {
    std::uint64_t sum = 0;
    for (const auto& coin : coins) sum += coin.value;
    return sum;
}

}  // namespace

double fallback_fee_rate(Network network) { return network == Network::Mainnet ? 10.0 : 2.0; }

double choose_fee_rate(const chain::FeeEstimates& estimates, Network network) {
    double rate = fallback_fee_rate(network);
    // lower_bound finds the first target of 6 blocks or more. With targets 3 and 10 it stops at
    // 10, no exact match, so std::prev picks 3; with 10 alone nothing comes before it and 10 is
    // used.
    auto at_or_slower = estimates.lower_bound(FEE_TARGET_BLOCKS);
    if (at_or_slower != estimates.end() && at_or_slower->first == FEE_TARGET_BLOCKS) {
        rate = at_or_slower->second;
    } else if (at_or_slower != estimates.begin()) {
        rate = std::prev(at_or_slower)->second;  // the nearest faster target
    } else if (at_or_slower != estimates.end()) {
        rate = at_or_slower->second;
    }
    return std::clamp(rate, MIN_FEE_RATE, MAX_FEE_RATE);
}

std::uint64_t dust_limit(const bitcoin::Script& script_pubkey) {
    switch (bitcoin::classify(script_pubkey)) {
        case bitcoin::ScriptType::P2pkh: return 546;
        case bitcoin::ScriptType::P2sh: return 540;
        case bitcoin::ScriptType::P2wpkh: return 294;
        case bitcoin::ScriptType::P2wsh:
        case bitcoin::ScriptType::P2tr:
        case bitcoin::ScriptType::WitnessUnknown: return 330;
        case bitcoin::ScriptType::NonStandard: return 546;
    }
    return 546;
}

std::uint64_t fee_for(double rate, std::uint64_t vbytes) {
    // Rounding up keeps the fee from falling below the rate: 1.5 sat/vB for 141 vbytes is 211.5,
    // charged as 212.
    return static_cast<std::uint64_t>(std::ceil(rate * static_cast<double>(vbytes)));
}

std::uint64_t p2wpkh_spend_vsize(std::size_t inputs, const std::vector<bitcoin::Script>& output_scripts) {
    // Witness bytes weigh one unit and the rest four. One input and one 22-byte script give 40 + 2
    // + 273 + 124 = 439 units, which adding 3 before the division rounds up to 110 vbytes; a
    // second such output makes it 141.
    std::uint64_t weight = 4 * (4 + compact_size_length(inputs) + compact_size_length(output_scripts.size()) + 4);
    weight += 2;  // segwit marker and flag
    weight += inputs * P2WPKH_INPUT_WEIGHT;
    for (const auto& script : output_scripts) weight += 4 * (8 + compact_size_length(script.size()) + script.size());
    return (weight + 3) / 4;
}

std::uint64_t fee_spending_all(std::size_t coin_count, const bitcoin::Script& destination, double rate) {
    return fee_for(rate, p2wpkh_spend_vsize(std::max<std::size_t>(coin_count, 1), {destination}));
}

Result<Selection> select_coins(std::vector<Coin> coins, std::uint64_t amount, const bitcoin::Script& destination,
                               double rate) {
    const std::uint64_t dust = dust_limit(destination);
    if (amount < dust) {
        return fail("amount of " + sats(amount) + " is below the dust limit of " + sats(dust) + " for this address");
    }
    std::stable_sort(coins.begin(), coins.end(), [](const Coin& a, const Coin& b) {
        if (a.confirmed != b.confirmed) return a.confirmed;
        return a.value > b.value;
    });
    Selection selection;
    std::uint64_t sum = 0;
    std::uint64_t fee_with_change = 0;
    for (const auto& coin : coins) {
        selection.coins.push_back(coin);
        sum += coin.value;
        const auto n = selection.coins.size();
        const std::uint64_t fee_without_change = fee_for(rate, p2wpkh_spend_vsize(n, {destination}));
        fee_with_change = fee_for(rate, p2wpkh_spend_vsize(n, {destination, CHANGE_SCRIPT_SHAPE}));
        // Change is tried first. Paying 10000 at 2 sat/vB from a coin of 11000 costs 282 and
        // returns 718. From 10500 just 218 would be left, under 294, so the check below accepts
        // the coin without change and the whole 500 becomes the fee. The first comparison also
        // keeps the subtraction from wrapping.
        if (sum >= amount + fee_with_change && sum - amount - fee_with_change >= dust_limit(CHANGE_SCRIPT_SHAPE)) {
            selection.fee = fee_with_change;
            selection.change = sum - amount - fee_with_change;
            return selection;
        }
        if (sum >= amount + fee_without_change) {
            selection.fee = sum - amount;  // the remainder is too small for change: it pays the fee
            return selection;
        }
    }
    // Reached when all coins together fall short; the figure prices spending them all without
    // change.
    const std::uint64_t fee = fee_spending_all(coins.size(), destination, rate);
    return fail("insufficient funds: sending " + sats(amount) + " needs about " + sats(fee) +
                " in fees, but the wallet can spend only " + sats(total(coins)));
}

Result<Selection> select_all(std::vector<Coin> coins, const bitcoin::Script& destination, double rate) {
    if (coins.empty()) return fail("insufficient funds: the wallet has nothing to spend");
    Selection selection;
    const std::uint64_t sum = total(coins);
    selection.fee = fee_for(rate, p2wpkh_spend_vsize(coins.size(), {destination}));
    // The fee above needed the coin count, so the move comes after it. change stays empty: the
    // amount sent is the total minus the fee.
    selection.coins = std::move(coins);
    const std::uint64_t dust = dust_limit(destination);
    if (sum < selection.fee + dust) {
        return fail("insufficient funds: the wallet's " + sats(sum) + " minus the fee of " + sats(selection.fee) +
                    " leaves less than the dust limit of " + sats(dust));
    }
    return selection;
}

}  // namespace ln::wallet
