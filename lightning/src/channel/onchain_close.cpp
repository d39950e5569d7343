/*
 * Judges from a stored OnchainClose how far the close has got, without changing it. The two
 * resolved checks share one walk over the claims and differ in the depths they pass. The wait
 * report tests its conditions in a fixed order and returns the first that holds, which describe
 * then turns into words.
 */
#include "channel/onchain_close.hpp"

#include <algorithm>

namespace ln::channel {

bool claim_settled(const Claim& claim, std::uint32_t depth) {
    // Dust passes at any depth, as there is no spend to wait for. Waiting and Broadcast never
    // pass, whatever spend_confirmations holds.
    if (claim.status == ClaimStatus::Dust) return true;
    return (claim.status == ClaimStatus::Claimed || claim.status == ClaimStatus::SpentByPeer) &&
           claim.spend_confirmations >= depth;
}

namespace {

// Needs the closing transaction close_depth deep and every claim settled at depth; with no claims,
// the first test alone decides.
bool settled_at(const OnchainClose& close, std::uint32_t close_depth, std::uint32_t depth) {
    if (!close.seen_on_chain || close.confirmations < close_depth) return false;
    for (const auto& c : close.claims) {
        if (!claim_settled(c, depth)) return false;
        // Our second stage is done only once its own output is taken.
        const bool second_stage = c.kind == ClaimKind::LocalHtlcTimeout || c.kind == ClaimKind::LocalHtlcSuccess;
        if (second_stage && c.status == ClaimStatus::Claimed && c.spent_by) {
            // The follow-up is a claim whose outpoint lies on the transaction that spent this one.
            // Finding it is enough here, since the loop also requires that claim to be settled;
            // until it is added, the close stays unresolved.
            const bool followed = std::any_of(close.claims.begin(), close.claims.end(),
                                              [&](const Claim& o) { return o.outpoint.txid == *c.spent_by; });
            if (!followed) return false;
        }
    }
    return true;
}

}  // namespace

bool resolved_for_wallet(const OnchainClose& close) {
    // Only the closing transaction's own depth is relaxed to 1; claims, if there are any, still
    // need CLAIM_SAFE_DEPTH.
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
        // With a waiting LocalDelayed of 49000 sat, a broadcast LocalHtlcTimeout of 10000 and a
        // broadcast RemotePayment of 5000, the total is 59000.
        if (c.status == ClaimStatus::Waiting || (c.status == ClaimStatus::Broadcast && second_stage))
            total += c.amount_sat;
    }
    return total;
}

ClosingWait onchain_wait(const OnchainClose& close, std::uint32_t tip_height) {
    using Kind = ClosingWait::Kind;
    if (!close.seen_on_chain)
        return {close.kind == CloseKind::LocalCommitment ? Kind::CommitmentUnconfirmed : Kind::CloseUnconfirmed};
    if (close.confirmations == 0) return {Kind::CloseInMempool};
    // What is on its way first, then what waits for its time.
    for (const auto& c : close.claims) {
        if (c.status == ClaimStatus::Broadcast || (c.status == ClaimStatus::Claimed && c.spend_confirmations == 0))
            return {Kind::ClaimConfirming, c.amount_sat};
    }
    for (const auto& c : close.claims) {
        // The first waiting claim in stored order decides the answer: each path below returns.
        if (c.status != ClaimStatus::Waiting) continue;
        if (c.cltv > tip_height) return {Kind::HtlcExpiry, c.amount_sat, c.cltv - tip_height};
        // close.confirmations gives the depth of the closing transaction, so the lock is counted
        // from it only for claims on that transaction's own outputs. A csv of 144 at 4
        // confirmations leaves 140 blocks; the comparison keeps the subtraction from wrapping.
        if (c.outpoint.txid == close.spending_txid && c.csv > close.confirmations)
            return {Kind::TimeLock, c.amount_sat, c.csv - close.confirmations};
        if (c.kind == ClaimKind::LocalHtlcSuccess || c.kind == ClaimKind::RemoteHtlcSuccess)
            return {Kind::HtlcPreimage, c.amount_sat};
        return {Kind::ReadyToTake, c.amount_sat};
    }
    // Reached once no claim is Waiting or Broadcast. The first spend short of the safe depth is
    // reported: 2 confirmations leave 4.
    for (const auto& c : close.claims)
        if ((c.status == ClaimStatus::Claimed || c.status == ClaimStatus::SpentByPeer) &&
            c.spend_confirmations < CLAIM_SAFE_DEPTH)
            return {Kind::Confirmations, 0, CLAIM_SAFE_DEPTH - c.spend_confirmations};
    if (close.confirmations < CLAIM_SAFE_DEPTH) return {Kind::Confirmations, 0, CLAIM_SAFE_DEPTH - close.confirmations};
    return {Kind::Done};
}

std::string describe_onchain_wait(const OnchainClose& close, std::uint32_t tip_height) {
    return describe(onchain_wait(close, tip_height));
}

}  // namespace ln::channel

namespace ln {

std::string describe(const ClosingWait& wait) {
    using Kind = ClosingWait::Kind;
    const std::string sats = std::to_string(wait.amount_sats) + " sat";
    const std::string blocks = std::to_string(wait.blocks);
    switch (wait.kind) {
        case Kind::CommitmentUnconfirmed: return "our commitment is broadcast; waiting for it to confirm";
        case Kind::CloseUnconfirmed: return "waiting for the closing transaction to confirm";
        case Kind::CloseInMempool: return "the closing transaction waits in the mempool";
        case Kind::ClaimConfirming: return "our transaction taking " + sats + " waits to confirm";
        case Kind::TimeLock: return "our " + sats + " can be taken in " + blocks + " blocks";
        case Kind::HtlcExpiry: return "the HTLC of " + sats + " can be taken back in " + blocks + " blocks";
        case Kind::HtlcPreimage: return "the HTLC of " + sats + " waits for its preimage or its expiry";
        case Kind::ReadyToTake: return "waiting to take " + sats;
        case Kind::Confirmations: return "waiting for " + blocks + " more confirmations";
        case Kind::Done: return "done";
    }
    // Reached only for a kind not listed above, since each case returns.
    return "done";
}

}  // namespace ln
