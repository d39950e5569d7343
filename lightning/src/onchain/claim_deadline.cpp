#include "onchain/claim_deadline.hpp"

#include <algorithm>

namespace ln::onchain {

using channel::ClaimKind;

bool is_penalty(ClaimKind kind) {
    return kind == ClaimKind::RevokedToLocal || kind == ClaimKind::RevokedHtlc || kind == ClaimKind::RevokedSecondStage;
}

std::optional<std::uint32_t> claim_deadline(const channel::Claim& claim, std::optional<std::uint32_t> parent_height,
                                            std::uint32_t tip, std::uint16_t peer_to_self_delay) {
    switch (claim.kind) {
        case ClaimKind::LocalHtlcTimeout:
        case ClaimKind::RemoteHtlcTimeout:
            // Until then the peer's claim with the preimage only pays us upstream; after it, the
            // upstream may time out its HTLC while the peer still takes ours.
            if (!claim.htlc) return std::nullopt;
            return claim.htlc->cltv_expiry + OFFERED_HTLC_WINDOW_BLOCKS;
        case ClaimKind::LocalHtlcSuccess:
        case ClaimKind::RemoteHtlcSuccess:
            // From its expiry on the peer may time it out.
            if (!claim.htlc) return std::nullopt;
            return claim.htlc->cltv_expiry;
        case ClaimKind::RevokedToLocal:
        case ClaimKind::RevokedHtlc:
        case ClaimKind::RevokedSecondStage:
            // The cheater's own spend waits its delay after the transaction confirms; while that
            // waits unconfirmed, the delay has not started.
            return (parent_height ? *parent_height : tip + 1) + peer_to_self_delay;
        case ClaimKind::LocalDelayed:
        case ClaimKind::RemotePayment: return std::nullopt;
    }
    return std::nullopt;
}

std::uint64_t value_at_stake(const channel::Claim& claim) {
    if (claim.htlc && !is_penalty(claim.kind)) return claim.htlc->amount_msat / 1000;
    return claim.amount_sat;
}

CommitmentStake commitment_stake(const channel::OnchainClose& close,
                                 const std::function<bool(const channel::Claim&)>& takes) {
    CommitmentStake stake;
    std::uint64_t all_outputs = 0;
    for (const auto& c : close.claims) {
        if (c.outpoint.txid != close.spending_txid) continue;
        all_outputs += c.amount_sat;
        if (!c.htlc || is_penalty(c.kind) || !takes(c)) continue;
        const auto deadline = claim_deadline(c, std::nullopt, 0, 0);
        if (!deadline) continue;
        const std::uint32_t before = *deadline > 0 ? *deadline - 1 : 0;
        stake.deadline = stake.deadline ? std::min(*stake.deadline, before) : before;
        stake.value_sat += value_at_stake(c);
    }
    stake.value_sat = stake.deadline ? stake.value_sat / 2 : all_outputs;
    return stake;
}

}  // namespace ln::onchain
