#include "channel/onchain_close.hpp"

#include <algorithm>

namespace ln::channel {

bool claim_settled(const Claim& claim, std::uint32_t depth) {
    if (claim.status == ClaimStatus::Dust) return true;
    return (claim.status == ClaimStatus::Claimed || claim.status == ClaimStatus::SpentByPeer) &&
           claim.spend_confirmations >= depth;
}

namespace {

bool settled_at(const OnchainClose& close, std::uint32_t close_depth, std::uint32_t depth) {
    if (!close.seen_on_chain || close.confirmations < close_depth) return false;
    for (const auto& c : close.claims) {
        if (!claim_settled(c, depth)) return false;
        // Our second stage is done only once its own output is taken.
        const bool second_stage = c.kind == ClaimKind::LocalHtlcTimeout || c.kind == ClaimKind::LocalHtlcSuccess;
        if (second_stage && c.status == ClaimStatus::Claimed && c.spent_by) {
            const bool followed = std::any_of(close.claims.begin(), close.claims.end(),
                                              [&](const Claim& o) { return o.outpoint.txid == *c.spent_by; });
            if (!followed) return false;
        }
    }
    return true;
}

}  // namespace

bool resolved_for_wallet(const OnchainClose& close) {
    return settled_at(close, close.kind == CloseKind::Cooperative ? 1 : CLAIM_SAFE_DEPTH, CLAIM_SAFE_DEPTH);
}

bool irrevocably_resolved(const OnchainClose& close) {
    return settled_at(close, IRREVOCABLE_DEPTH, IRREVOCABLE_DEPTH);
}

std::uint64_t claimable_sats(const OnchainClose& close) {
    std::uint64_t total = 0;
    for (const auto& c : close.claims) {
        // A sweep once sent pays the wallet, which counts it from then on (unconfirmed at first);
        // our second stage only moves the amount on to a claim of its own.
        const bool second_stage = c.kind == ClaimKind::LocalHtlcTimeout || c.kind == ClaimKind::LocalHtlcSuccess;
        if (c.status == ClaimStatus::Waiting || (c.status == ClaimStatus::Broadcast && second_stage))
            total += c.amount_sat;
    }
    return total;
}

std::string describe_onchain_wait(const OnchainClose& close, std::uint32_t tip_height) {
    if (!close.seen_on_chain) {
        return close.kind == CloseKind::LocalCommitment ? "our commitment is broadcast; waiting for it to confirm"
                                                        : "waiting for the closing transaction to confirm";
    }
    if (close.confirmations == 0) return "the closing transaction waits in the mempool";
    // What is on its way first, then what waits for its time.
    for (const auto& c : close.claims) {
        if (c.status == ClaimStatus::Broadcast || (c.status == ClaimStatus::Claimed && c.spend_confirmations == 0))
            return "our transaction taking " + std::to_string(c.amount_sat) + " sat waits to confirm";
    }
    for (const auto& c : close.claims) {
        if (c.status != ClaimStatus::Waiting) continue;
        const std::string what = std::to_string(c.amount_sat) + " sat";
        if (c.cltv > tip_height)
            return "the HTLC of " + what + " can be taken back in " + std::to_string(c.cltv - tip_height) + " blocks";
        if (c.outpoint.txid == close.spending_txid && c.csv > close.confirmations)
            return "our " + what + " can be taken in " + std::to_string(c.csv - close.confirmations) + " blocks";
        if (c.kind == ClaimKind::LocalHtlcSuccess || c.kind == ClaimKind::RemoteHtlcSuccess)
            return "the HTLC of " + what + " waits for its preimage or its expiry";
        return "waiting to take " + what;
    }
    for (const auto& c : close.claims)
        if ((c.status == ClaimStatus::Claimed || c.status == ClaimStatus::SpentByPeer) &&
            c.spend_confirmations < CLAIM_SAFE_DEPTH)
            return "waiting for " + std::to_string(CLAIM_SAFE_DEPTH - c.spend_confirmations) + " more confirmations";
    if (close.confirmations < CLAIM_SAFE_DEPTH)
        return "waiting for " + std::to_string(CLAIM_SAFE_DEPTH - close.confirmations) + " more confirmations";
    return "done";
}

}  // namespace ln::channel
