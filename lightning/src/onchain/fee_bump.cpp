/*
 * Turns a deadline and a table of fee estimates into the fee and feerate to broadcast with.
 * choose_fee drives the rest: the deadline gives a target, the target gives a rate from the table,
 * and a transaction being replaced raises that rate and sets a least fee. The rate is then priced
 * over the package weight, less what others already pay, and held to the value at stake. No state
 * is kept between calls.
 */
#include "onchain/fee_bump.hpp"

#include <algorithm>
#include <limits>

namespace ln::onchain {
namespace {

// Rounds up, so the fee does not fall short of the rate it is computed from: 600 weight at 253 is
// 151.8 and gives 152.
std::uint64_t fee_at(std::uint64_t weight, std::uint64_t feerate_per_kw) { return (weight * feerate_per_kw + 999) / 1000; }

std::uint32_t clamp_rate(std::uint64_t rate) {
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(rate, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::uint32_t mempool_minimum(const FeeTable& table) {
    if (table.empty()) return FEERATE_FLOOR_PER_KW;
    return std::max(table.rbegin()->second, FEERATE_FLOOR_PER_KW);
}

std::uint32_t target_blocks(std::optional<std::uint32_t> blocks_left, bool penalty) {
    if (!blocks_left) return penalty ? PENALTY_TARGET_BLOCKS : NO_DEADLINE_TARGET_BLOCKS;
    // With 0 or 1 blocks left the half is 0, so the target is held at 1.
    const std::uint32_t half = std::max<std::uint32_t>(1, *blocks_left / 2);
    return penalty ? std::min(half, PENALTY_TARGET_BLOCKS) : half;
}

std::uint32_t estimate_for(const FeeTable& table, std::uint32_t target) {
    if (table.empty()) return FEERATE_FLOOR_PER_KW;
    // upper_bound finds the first target past ours, so the entry before it is the slowest that
    // still meets it: with targets 1, 6 and 144, a target of 10 reads the entry for 6.
    auto at_or_below = table.upper_bound(target);
    const std::uint32_t rate = at_or_below == table.begin() ? table.begin()->second : std::prev(at_or_below)->second;
    return std::max(rate, mempool_minimum(table));
}

std::uint32_t feerate_of(std::uint64_t fee_sat, std::uint64_t weight) {
    if (weight == 0) return 0;
    return clamp_rate(fee_sat * 1000 / weight);
}

std::optional<FeeChoice> choose_fee(const FeeRequest& request, const FeeTable& table) {
    const std::uint32_t wanted = estimate_for(table, target_blocks(request.blocks_left, request.penalty));
    std::uint64_t rate = wanted;
    std::uint64_t least_fee = 0;
    if (request.previous) {
        const PaidBefore& before = *request.previous;
        const bool urgent = request.blocks_left && *request.blocks_left <= URGENT_BLOCKS;
        if (urgent) rate = std::max<std::uint64_t>(rate, std::uint64_t{before.feerate_per_kw} * 5 / 4);
        else if (!request.blocks_left && wanted <= before.feerate_per_kw) return std::nullopt;
        // The flat step outweighs the urgent quarter at low rates: from 400 the quarter gives 500,
        // this gives 650.
        rate = std::max<std::uint64_t>(rate, std::uint64_t{before.feerate_per_kw} + INCREMENTAL_RELAY_PER_KW);
        least_fee = before.fee_sat + fee_at(request.own_weight, INCREMENTAL_RELAY_PER_KW);
    }
    const std::uint64_t package_fee = fee_at(request.weight, rate);
    std::uint64_t fee = package_fee > request.paid_by_others_sat ? package_fee - request.paid_by_others_sat : 0;
    fee = std::max(fee, least_fee);
    FeeChoice choice{clamp_rate(rate), fee, false};
    if (fee <= request.value_at_stake_sat) return choice;
    // Paying more than the output saves is a loss either way.
    if (request.previous && request.value_at_stake_sat < least_fee) return std::nullopt;
    choice.fee_sat = request.value_at_stake_sat;
    // The whole stake becomes the fee, so the rate is worked out again: 900 at stake plus 100 paid
    // by others over 2000 weight is 500.
    choice.feerate_per_kw = feerate_of(request.value_at_stake_sat + request.paid_by_others_sat, request.weight);
    choice.capped = true;
    if (request.previous && choice.feerate_per_kw <= request.previous->feerate_per_kw) return std::nullopt;
    return choice;
}

}  // namespace ln::onchain
