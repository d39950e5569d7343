// BOLT 3 fees and trimming: expected weights, the base commitment fee, the HTLC transaction fees
// and which HTLCs are too small for an output of their own.
#pragma once

#include "channel/commitment_format.hpp"

#include <cstddef>
#include <cstdint>

namespace ln::channel {

//! The value of each anchor output; the funder pays both even when only one is added.
inline constexpr std::uint64_t ANCHOR_OUTPUT_SAT = 330;

//! Expected weight of a commitment with `untrimmed_htlcs` HTLC outputs (724 or 1124, plus 172
//! per HTLC output).
std::uint64_t commitment_weight(CommitmentFormat format, std::size_t untrimmed_htlcs);

//! The base commitment fee the funder pays: feerate × expected weight / 1000, rounded down.
std::uint64_t commitment_fee_sat(std::uint32_t feerate_per_kw, CommitmentFormat format,
                                 std::size_t untrimmed_htlcs);

//! Fees of the second-stage transactions (weights 663 and 703); zero with anchors, where the
//! transaction brings its own fee inputs.
std::uint64_t htlc_timeout_fee_sat(std::uint32_t feerate_per_kw, CommitmentFormat format);
std::uint64_t htlc_success_fee_sat(std::uint32_t feerate_per_kw, CommitmentFormat format);

//! True if the HTLC gets no output on the holder's commitment: its amount in whole satoshis,
//! less the fee of the transaction that would spend it (HTLC-timeout for offered, HTLC-success
//! for received), is below the holder's dust limit.
bool is_trimmed(HtlcDirection direction, std::uint64_t amount_msat, std::uint32_t feerate_per_kw,
                std::uint64_t dust_limit_sat, CommitmentFormat format);

}  // namespace ln::channel
