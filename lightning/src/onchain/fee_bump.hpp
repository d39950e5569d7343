// One fee policy for everything we broadcast after a channel ends on the chain: the anchor's
// child of either commitment, our HTLC transactions paid from the wallet, sweeps and penalties.
// Pure: a claim's deadline, the chain's estimates, what the transaction it replaces paid and what
// the output is worth in; the feerate and fee to pay out.
//
// - The confirmation target follows the blocks left before the deadline: half of them (the other
//   half leaves room to bump again), so 20 blocks left ask the 10-block estimate and 2 blocks left
//   the next block's. A penalty aims at 6 blocks at most; an output with no deadline at 144.
// - Nothing goes out below the mempool's minimum (the slowest estimate) or our floor of 253 sat/kw.
// - Still unconfirmed a block later, a transaction with a deadline is replaced (BIP 125) by one
//   paying the target's rate or more, in the last URGENT_BLOCKS blocks a quarter more than before
//   whatever the estimates say; one with no deadline only when its target's rate rose above what it
//   pays. A replacement pays a higher feerate and at least the old fee plus the relay fee of its
//   own size.
// - The fee never exceeds the value the transaction saves; when the replacement minimum would, the
//   transaction that is out stays.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

namespace ln::onchain {

//! The chain's estimates: confirmation target in blocks → sat per 1000 weight units.
using FeeTable = std::map<std::uint32_t, std::uint32_t>;

//! Below this no transaction of ours goes out (Bitcoin Core's 1 sat/vB, rounded up).
inline constexpr std::uint32_t FEERATE_FLOOR_PER_KW = 253;
//! What a replacement must add per weight unit of its own (Bitcoin Core's incremental relay fee,
//! 1 sat/vB).
inline constexpr std::uint32_t INCREMENTAL_RELAY_PER_KW = 250;
//! The target of a claim nobody races us for.
inline constexpr std::uint32_t NO_DEADLINE_TARGET_BLOCKS = 144;
//! The slowest target a penalty aims at: the cheater may try to move the output first.
inline constexpr std::uint32_t PENALTY_TARGET_BLOCKS = 6;
//! Within this many blocks of its deadline, a transaction still unconfirmed pays a quarter more at
//! each block, whatever the estimates say (they lag a sudden rise).
inline constexpr std::uint32_t URGENT_BLOCKS = 3;

//! The mempool's minimum as the table shows it (its slowest target), never below our floor.
std::uint32_t mempool_minimum(const FeeTable& table);

//! The confirmation target for a claim with `blocks_left` before its deadline (none: no deadline).
std::uint32_t target_blocks(std::optional<std::uint32_t> blocks_left, bool penalty);

//! The table's rate for `target`: that of the largest target it quotes at or below `target` (the
//! fastest it quotes when none is), never below the mempool's minimum.
std::uint32_t estimate_for(const FeeTable& table, std::uint32_t target);

//! What the transaction being replaced paid.
struct PaidBefore {
    //! For a child, the rate its package paid.
    std::uint32_t feerate_per_kw = 0;
    //! The transaction's own fee.
    std::uint64_t fee_sat = 0;
    bool operator==(const PaidBefore&) const = default;
};

struct FeeRequest {
    //! Blocks before the deadline; none when no one can take the output from us.
    std::optional<std::uint32_t> blocks_left;
    bool penalty = false;
    //! The weight the feerate is paid on: the transaction's own, or for a child its package's.
    std::uint64_t weight = 0;
    //! What the package pays already without this transaction (a child's parent).
    std::uint64_t paid_by_others_sat = 0;
    //! The weight of the transaction itself (the relay fee a replacement adds is on it).
    std::uint64_t own_weight = 0;
    //! The transaction this one replaces, if any.
    std::optional<PaidBefore> previous;
    //! The most this transaction may pay: what it saves (an HTLC's amount, a penalty's output).
    std::uint64_t value_at_stake_sat = 0;
};

struct FeeChoice {
    //! The rate the transaction (or the package) pays.
    std::uint32_t feerate_per_kw = 0;
    //! The fee this transaction pays.
    std::uint64_t fee_sat = 0;
    //! The cap cut it below the rate the target asked.
    bool capped = false;
    bool operator==(const FeeChoice&) const = default;
};

//! The fee to pay; none when the transaction already out should stay (no deadline and it meets the
//! target, or no replacement fits under the cap).
std::optional<FeeChoice> choose_fee(const FeeRequest& request, const FeeTable& table);

//! The rate `fee_sat` pays on `weight` (a commitment's own, before any child).
std::uint32_t feerate_of(std::uint64_t fee_sat, std::uint64_t weight);

}  // namespace ln::onchain
