/*
 * Computes commitment and HTLC transaction fees from a feerate and fixed weights, and from those
 * fees decides which HTLCs are trimmed.
 */
#include "channel/fees.hpp"

namespace ln::channel {
namespace {

constexpr std::uint64_t HTLC_OUTPUT_WEIGHT = 172;
constexpr std::uint64_t HTLC_TIMEOUT_WEIGHT = 663;
constexpr std::uint64_t HTLC_SUCCESS_WEIGHT = 703;

// Multiplies in 64 bits and rounds down: a weight of 663 at a feerate of 2500 costs 1657 sat, not
// 1657.5.
std::uint64_t fee_for_weight(std::uint32_t feerate_per_kw, std::uint64_t weight) {
    return std::uint64_t{feerate_per_kw} * weight / 1000;
}

}  // namespace

std::uint64_t commitment_weight(CommitmentFormat format, std::size_t untrimmed_htlcs) {
    const std::uint64_t base = format == CommitmentFormat::Anchors ? 1124 : 724;
    // Two HTLCs without anchors give 724 + 2 × 172 = 1068.
    return base + HTLC_OUTPUT_WEIGHT * untrimmed_htlcs;
}

std::uint64_t commitment_fee_sat(std::uint32_t feerate_per_kw, CommitmentFormat format,
                                 std::size_t untrimmed_htlcs) {
    return fee_for_weight(feerate_per_kw, commitment_weight(format, untrimmed_htlcs));
}

std::uint64_t htlc_timeout_fee_sat(std::uint32_t feerate_per_kw, CommitmentFormat format) {
    return format == CommitmentFormat::Anchors ? 0 : fee_for_weight(feerate_per_kw, HTLC_TIMEOUT_WEIGHT);
}

std::uint64_t htlc_success_fee_sat(std::uint32_t feerate_per_kw, CommitmentFormat format) {
    return format == CommitmentFormat::Anchors ? 0 : fee_for_weight(feerate_per_kw, HTLC_SUCCESS_WEIGHT);
}

bool is_trimmed(HtlcDirection direction, std::uint64_t amount_msat, std::uint32_t feerate_per_kw,
                std::uint64_t dust_limit_sat, CommitmentFormat format) {
    // With a dust limit of 546 sat and a feerate of 2500 without anchors, an offered HTLC needs
    // 546 + 1657 = 2203 sat: 2 202 999 msat counts as 2202 and is trimmed. With anchors the fee is
    // zero and the dust limit alone decides.
    const std::uint64_t second_stage_fee = direction == HtlcDirection::Offered
                                               ? htlc_timeout_fee_sat(feerate_per_kw, format)
                                               : htlc_success_fee_sat(feerate_per_kw, format);
    // Compared as a sum so that an amount below the fee cannot wrap around.
    return amount_msat / 1000 < dust_limit_sat + second_stage_fee;
}

}  // namespace ln::channel
