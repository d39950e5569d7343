// The channel manager's part after a channel leaves Lightning for the chain: our force close, and
// for every channel whose funding output is spent, taking back each output that is ours. The same
// fixed order as for messages: store the decision (the signed transaction with it), then send.

#include "channel/channel_manager.hpp"

#include "channel/state_codec.hpp"
#include "encoding/hex.hpp"
#include "channel/fees.hpp"
#include "onchain/claim_tx.hpp"
#include "onchain/close_analysis.hpp"
#include "onchain/htlcs_without_output.hpp"

#include <openssl/crypto.h>

#include <set>

namespace ln::channel {
namespace {

bool has_funding_on_chain(const ChannelState& s) {
    switch (s.phase) {
        case Phase::AwaitingReady:
        case Phase::Normal:
        case Phase::Negotiating:
        case Phase::Closing:
        case Phase::Failed:
        case Phase::DataLoss:
        case Phase::OnChain: return true;
        default: return false;
    }
}

// An anchor spend's witness: the item count, a signature and the anchor script.
constexpr std::size_t ANCHOR_WITNESS_WEIGHT = 1 + 1 + 73 + 1 + 40;

bool is_revoked_kind(ClaimKind kind) {
    return kind == ClaimKind::RevokedToLocal || kind == ClaimKind::RevokedHtlc || kind == ClaimKind::RevokedSecondStage;
}

bool is_second_stage(ClaimKind kind) { return kind == ClaimKind::LocalHtlcTimeout || kind == ClaimKind::LocalHtlcSuccess; }

bool is_settled(const Claim& c) {
    if (c.status == ClaimStatus::Dust) return true;
    return (c.status == ClaimStatus::Claimed || c.status == ClaimStatus::SpentByPeer) &&
           c.spend_confirmations >= CLAIM_SAFE_DEPTH;
}

std::optional<bitcoin::Hash256> txid_of(const std::vector<std::uint8_t>& raw) {
    if (raw.empty()) return std::nullopt;
    auto tx = bitcoin::Transaction::parse(raw);
    if (!tx) return std::nullopt;
    return tx->txid();
}

//! The ids of HTLCs we offered that appear in any commitment or the update log and that no claim
//! settled on the chain.
std::set<std::uint64_t> unresolved_offered_htlcs(const ChannelState& s) {
    std::set<std::uint64_t> ids;
    const auto take = [&](const Commitment& c) {
        for (const auto& h : c.htlcs)
            if (h.offerer == Party::Local) ids.insert(h.id);
    };
    take(s.local);
    take(s.remote);
    if (s.remote_unrevoked) take(*s.remote_unrevoked);
    for (const auto& u : s.updates)
        if (const auto* add = std::get_if<AddHtlc>(&u.body); add && u.proposer == Party::Local) ids.insert(add->htlc.id);
    if (s.onchain) {
        for (const auto& c : s.onchain->claims)
            if (c.htlc && c.htlc->offered_by_us && c.htlc_settled) ids.erase(c.htlc->id);
        for (const auto id : s.onchain->failed_without_output) ids.erase(id);
    }
    return ids;
}

std::string claim_name(const Claim& c) {
    return bitcoin::hash_to_hex(c.outpoint.txid) + ":" + std::to_string(c.outpoint.index);
}

}  // namespace

Result<void> ChannelManager::force_close(const UserChannelId& id, const crypto::PublicKey& peer) {
    Entry* entry = find(id);
    if (!entry || entry->state.peer != peer || is_finished(entry->state.phase))
        return fail("unknown channel " + hex::encode(id) + " with peer " + hex::encode(peer.bytes()));
    const ChannelState& s = entry->state;
    if (s.phase == Phase::DataLoss)
        return fail("this channel's latest state was lost: broadcasting ours would hand the peer our balance; "
                    "waiting for the peer to close it");
    if (s.phase == Phase::OnChain) return fail("the channel is already closing on the chain");
    if (!has_funding_on_chain(s)) return fail("the channel is not open yet: there is nothing to close on the chain");
    if (s.phase == Phase::AwaitingReady && s.funding_confirmations == 0) {
        // Our commitment cannot confirm before the funding: the channel fails now and goes to the
        // chain once its funding confirms, if anything in it is ours.
        carry_out(*entry, fail_channel(entry->state, "force-closed by the user"));
        refresh_snapshot();
        return {};
    }
    auto closed = go_onchain(*entry, "force-closed by the user");
    refresh_snapshot();
    return closed;
}

Result<void> ChannelManager::go_onchain(Entry& entry, const std::string& reason) {
    ChannelState& s = entry.state;
    auto tx = onchain::signed_local_commitment(s, *entry.keys);
    if (!tx) return fail("cannot build our commitment: " + tx.error().message);
    auto close = onchain::analyse_funding_spend(s, *entry.keys, *tx, [](std::uint64_t) { return std::vector<Htlc>{}; });
    if (!close) return fail("cannot read our commitment: " + close.error().message);
    Outcome out = fail_channel(s, reason);
    out.persist = true;
    s.phase = Phase::OnChain;
    s.onchain = std::move(*close);
    if (!carry_out(entry, std::move(out))) {
        // Undecided until stored: nothing goes out, now or at the next look at the chain.
        return fail("the channel's state could not be stored; nothing was broadcast");
    }
    log("channel " + hex::encode(s.channel_id) + ": broadcasting our commitment " +
        bitcoin::hash_to_hex(s.onchain->spending_txid) + " (" + reason + ")");
    if (crash_point_) crash_point_("before-broadcast:commitment");
    if (auto sent = chain_.broadcast(*tx, false); !sent) {
        log("channel " + hex::encode(s.channel_id) + ": our commitment was not accepted yet: " + sent.error().message);
        return {};
    }
    bump_commitment_if_needed(entry);
    return {};
}

bool ChannelManager::funding_confirmed_after_failure(Entry& entry) {
    ChannelState& s = entry.state;
    const std::string id = hex::encode(s.channel_id);
    const auto script = funding_output_script(s, *entry.keys);
    auto depth = chain_.output_depth(s.funding_outpoint.txid, s.funding_outpoint.index, script, s.funding_sat);
    if (!depth) {
        log("channel " + id + ": " + depth.error().message);
        return false;
    }
    if (depth->wrong_output) {
        const std::string why = "the funding transaction does not pay the channel: " + *depth->wrong_output;
        carry_out(entry, forget_unfunded(s, why));
        return false;
    }
    // Not confirmed: a fundee forgets the channel at the funding timeout (on_block).
    if (!depth->confirmations || *depth->confirmations == 0) return false;
    // Before the funding confirmed no HTLC could be added: what is ours is our balance alone. Too
    // little for an output of our commitment and there is nothing to take back.
    if (s.local.local_msat / 1000 <= s.local_params.dust_limit_sat) {
        carry_out(entry, forget_unfunded(s, "the channel failed before its funding confirmed; nothing in it is ours"));
        return false;
    }
    s.funding_confirmations = *depth->confirmations;
    s.short_channel_id = depth->short_channel_id;
    return store_onchain(entry);
}

void ChannelManager::bump_commitment_if_needed(Entry& entry) {
    ChannelState& s = entry.state;
    OnchainClose& close = *s.onchain;
    if (close.kind != CloseKind::LocalCommitment || s.format != CommitmentFormat::Anchors) return;
    if (close.confirmations > 0) return;
    const std::string id = hex::encode(s.channel_id);
    if (!close.anchor_child.empty()) {
        if (auto child = bitcoin::Transaction::parse(close.anchor_child)) (void)chain_.broadcast(*child, false);
        return;
    }
    // The commitment pays what was agreed with the peer; when the chain asks clearly more, our
    // anchor's child makes up the difference for the pair.
    if (std::uint64_t{feerate_per_kw_} * 10 <= std::uint64_t{s.local.feerate_per_kw} * 11) return;
    auto commitment = bitcoin::Transaction::parse(close.spending_tx);
    if (!commitment) return;
    const std::uint32_t feerate = feerate_per_kw_;
    auto child = onchain::build_anchor_child(
        s, *entry.keys, *commitment, feerate, [&](bitcoin::Transaction unfunded, std::uint64_t shortfall) {
            return chain_.add_fee_inputs(std::move(unfunded), ANCHOR_OUTPUT_SAT,
                                         ANCHOR_WITNESS_WEIGHT, feerate, shortfall);
        });
    if (!child) {
        log("channel " + id + ": cannot raise our commitment's fee through its anchor: " + child.error().message);
        return;
    }
    close.anchor_child = child->serialize();
    if (!store_onchain(entry)) return;
    log("channel " + id + ": our commitment pays " + std::to_string(s.local.feerate_per_kw) + " sat/kw, the chain asks " +
        std::to_string(feerate) + ": its anchor's child " + bitcoin::hash_to_hex(child->txid()) + " pays the difference");
    if (crash_point_) crash_point_("before-broadcast:anchor-child");
    if (auto sent = chain_.broadcast(*child, false); !sent)
        log("channel " + id + ": the anchor's child was not accepted: " + sent.error().message);
}

bool ChannelManager::store_onchain(Entry& entry, std::vector<store::LightningPaymentRecord> payments,
                                   store::HtlcHolds holds) {
    Outcome out;
    out.persist = true;
    return carry_out(entry, std::move(out), std::move(payments), std::move(holds));
}

void ChannelManager::watch_onchain(Entry& entry) {
    ChannelState& s = entry.state;
    if (!has_funding_on_chain(s)) return;
    // Until the chain shows the funding paying the channel, its outpoint may be anyone's: nothing
    // spending it is the channel's business, and our commitment could never confirm.
    // (A commitment of ours waiting unseen with such a funding was sent by an earlier version.)
    const bool unconfirmed = s.funding_confirmations == 0 && !s.short_channel_id;
    const bool waits_unseen = s.phase == Phase::OnChain && s.onchain && !s.onchain->seen_on_chain;
    if (unconfirmed && ((s.phase == Phase::Failed && !s.onchain) || waits_unseen) &&
        !funding_confirmed_after_failure(entry))
        return;
    const std::string id = hex::encode(s.channel_id);
    auto spend = chain_.spend_of(s.funding_outpoint);
    if (!spend) {
        log("channel " + id + ": " + spend.error().message);
        return;
    }
    if (!*spend) {
        // A failed channel (an error either way) goes to the chain with our latest commitment; one
        // whose state we lost waits for the peer's.
        if (s.phase == Phase::Failed && !s.onchain) {
            if (auto closed = go_onchain(entry, s.failure); !closed) log("channel " + id + ": " + closed.error().message);
            return;
        }
        const bool may_go = s.phase == Phase::Normal || s.phase == Phase::Negotiating || s.phase == Phase::AwaitingReady;
        if (may_go && !s.onchain) {
            if (auto reason = expired_htlc(entry)) {
                if (auto closed = go_onchain(entry, *reason); !closed)
                    log("channel " + id + ": " + closed.error().message);
            }
            return;
        }
        if (!s.onchain) return;
        if (s.onchain->seen_on_chain) {
            // A reorganisation took it out of the chain and the mempool: send it again.
            log("channel " + id + ": the transaction spending the funding left the chain; sending it again");
            s.onchain->seen_on_chain = false;
            s.onchain->confirmations = 0;
            if (!store_onchain(entry)) return;
        }
        if (auto tx = bitcoin::Transaction::parse(s.onchain->spending_tx)) (void)chain_.broadcast(*tx, false);
        return;
    }
    if (s.phase == Phase::Closing) {
        auto closing = txid_of(s.shutdown.closing_tx);
        if (closing && *closing == (*spend)->txid) return;  // the cooperative close's own path
    }
    if (!s.onchain || s.onchain->spending_txid != (*spend)->txid) {
        auto tx = chain_.transaction((*spend)->txid);
        if (!tx) {
            log("channel " + id + ": " + tx.error().message);
            return;
        }
        const auto user_id = std::span<const std::uint8_t>(s.user_channel_id);
        std::optional<std::string> unreadable;
        auto close = onchain::analyse_funding_spend(s, *entry.keys, *tx, [&](std::uint64_t number) {
            auto stored = store_.revoked_commitment_htlcs(user_id, number);
            if (!stored) unreadable = stored.error().message;
            if (!stored || !*stored) return std::vector<Htlc>{};
            auto htlcs = parse_htlcs(**stored);
            if (!htlcs) unreadable = htlcs.error().message;
            return htlcs ? std::move(*htlcs) : std::vector<Htlc>{};
        });
        if (unreadable) {
            // Without them the penalty would leave the HTLC outputs to the peer: try again.
            log("channel " + id + ": cannot read the revoked commitment's HTLCs: " + *unreadable);
            return;
        }
        if (!close) {
            log("channel " + id + ": cannot read the transaction spending the funding: " + close.error().message);
            return;
        }
        log("channel " + id + ": the funding output is spent by " + bitcoin::hash_to_hex((*spend)->txid) + " (" +
            std::string(close_kind_name(close->kind)) + "); " + std::to_string(close->claims.size()) +
            " outputs to take");
        if (s.failure.empty()) s.failure = "the channel was closed on the chain";
        s.phase = Phase::OnChain;
        s.onchain = std::move(*close);
    }
    if (!s.onchain->seen_on_chain || s.onchain->confirmations != (*spend)->confirmations) {
        s.onchain->seen_on_chain = true;
        s.onchain->confirmations = (*spend)->confirmations;
        if (!store_onchain(entry)) return;
    }
    bump_commitment_if_needed(entry);
    advance_claims(entry);
    fail_htlcs_without_output(entry);
    finish_if_resolved(entry);
}

void ChannelManager::fail_htlcs_without_output(Entry& entry) {
    ChannelState& s = entry.state;
    if (s.onchain->confirmations < FAIL_WITHOUT_OUTPUT_DEPTH) return;
    const auto ids = onchain::offered_htlcs_without_output(s);
    if (ids.empty()) return;
    // Marked in the same stored state as the failures they cause upstream: never failed twice.
    Outcome out;
    out.persist = true;
    for (const auto id : ids) {
        s.onchain->failed_without_output.push_back(id);
        RemoveHtlc removal;
        removal.id = id;
        removal.kind = Removal::Fail;
        out.emit(HtlcFailed{id, removal});
        log("channel " + hex::encode(s.channel_id) + ": our HTLC " + std::to_string(id) +
            " has no output on " + std::string(close_kind_name(s.onchain->kind)) + ", " +
            std::to_string(s.onchain->confirmations) + " blocks deep: it failed");
    }
    carry_out(entry, std::move(out));
}

void ChannelManager::advance_claims(Entry& entry) {
    ChannelState& s = entry.state;
    OnchainClose& close = *s.onchain;
    const std::string id = hex::encode(s.channel_id);
    // Appending (second stages) may move the vector: work by index.
    for (std::size_t i = 0; i < close.claims.size(); ++i) {
        if (is_settled(close.claims[i])) continue;
        auto spend = chain_.spend_of(close.claims[i].outpoint);
        if (!spend) {
            // The others still go: a penalty must not wait for its sibling's lookup.
            log("channel " + id + ": " + spend.error().message);
            continue;
        }
        if (*spend) {
            follow_spent_claim(entry, i, **spend);
            continue;
        }
        Claim& c = close.claims[i];
        if (c.status == ClaimStatus::Claimed || c.status == ClaimStatus::SpentByPeer) {
            log("channel " + id + ": the spend of " + claim_name(c) + " left the chain");
            c.status = c.sweep_tx.empty() ? ClaimStatus::Waiting : ClaimStatus::Broadcast;
            c.spent_by.reset();
            c.spend_confirmations = 0;
            if (!store_onchain(entry)) return;
        }
        if (c.status == ClaimStatus::Broadcast) {
            auto tx = bitcoin::Transaction::parse(c.sweep_tx);
            if (!tx) continue;
            auto sent = chain_.broadcast(*tx, false);
            // Coins of the wallet that paid its fee may have gone elsewhere since: build it anew.
            // (Whichever of the two confirms, the output is taken once.)
            if (!sent && tx->inputs.size() > 1) {
                log("channel " + id + ": " + claim_name(c) + " is taken again: " + sent.error().message);
                c.status = ClaimStatus::Waiting;
                c.sweep_tx.clear();
                if (!store_onchain(entry)) return;
            }
            continue;
        }
        if (!take_claim(entry, i)) return;
    }
}

void ChannelManager::follow_spent_claim(Entry& entry, std::size_t index, const OutputSpend& spend) {
    ChannelState& s = entry.state;
    Claim& c = s.onchain->claims[index];
    const bool ours = txid_of(c.sweep_tx) == spend.txid;
    const auto status = ours ? ClaimStatus::Claimed : ClaimStatus::SpentByPeer;
    std::vector<store::LightningPaymentRecord> payments;
    store::HtlcHolds holds;
    bool changed = c.status != status || c.spent_by != spend.txid || c.spend_confirmations != spend.confirmations;
    if (changed && c.status != status)
        log("channel " + hex::encode(s.channel_id) + ": " + claim_name(c) + (ours ? " taken by our " : " spent by ") +
            bitcoin::hash_to_hex(spend.txid));
    c.status = status;
    c.spent_by = spend.txid;
    c.spend_confirmations = spend.confirmations;

    // What spent an HTLC output may leave another output of ours (a second stage), or tell how the
    // payment ended.
    const bool may_lead_on = (ours && is_second_stage(c.kind)) || (!ours && c.kind == ClaimKind::RevokedHtlc);
    const bool needs_spender = may_lead_on || (!ours && c.htlc && c.htlc->offered_by_us && !c.htlc_settled);
    std::optional<bitcoin::Transaction> spender;
    if (needs_spender) {
        auto tx = chain_.transaction(spend.txid);
        if (tx) spender = std::move(*tx);
    }
    if (spender && may_lead_on) {
        const bool known = std::any_of(s.onchain->claims.begin(), s.onchain->claims.end(),
                                       [&](const Claim& other) { return other.outpoint.txid == spend.txid; });
        if (!known) {
            if (auto next = onchain::second_stage_claim(s, *entry.keys, *s.onchain, c, *spender)) {
                s.onchain->claims.push_back(std::move(*next));
                changed = true;
            }
        }
    }
    Claim& claim = s.onchain->claims[index];  // push_back may have moved it
    if (claim.htlc && claim.htlc->offered_by_us && !claim.htlc_settled && hooks_) {
        std::optional<Event> settled;
        if (!ours && spender) {
            if (auto preimage = onchain::revealed_preimage(*spender, claim.htlc->payment_hash))
                settled = HtlcFulfilled{claim.htlc->id, *preimage};
        }
        const bool timed_out = ours && (claim.kind == ClaimKind::LocalHtlcTimeout ||
                                        claim.kind == ClaimKind::RemoteHtlcTimeout || is_revoked_kind(claim.kind));
        if (!settled && timed_out && claim.spend_confirmations >= CLAIM_SAFE_DEPTH) {
            RemoveHtlc removal;
            removal.id = claim.htlc->id;
            removal.kind = Removal::Fail;
            settled = HtlcFailed{claim.htlc->id, removal};
        }
        if (settled) {
            payments = hooks_->outgoing_settled(s, *settled);
            // A payment passing through us: a preimage the chain showed fulfils the incoming HTLC.
            holds = hooks_->forward_settled(s, *settled);
            claim.htlc_settled = true;
            changed = true;
        }
    }
    // An HTLC paid to us that the peer took back on the chain was not received after all.
    if (claim.htlc && !claim.htlc->offered_by_us && !claim.htlc_settled && hooks_ && !ours &&
        claim.spend_confirmations >= CLAIM_SAFE_DEPTH) {
        payments = hooks_->incoming_lost(s, *claim.htlc);
        claim.htlc_settled = true;
        changed = true;
    }
    if (changed) (void)store_onchain(entry, std::move(payments), std::move(holds));
}

bool ChannelManager::take_claim(Entry& entry, std::size_t index) {
    ChannelState& s = entry.state;
    Claim& c = s.onchain->claims[index];
    const std::string id = hex::encode(s.channel_id);
    std::uint32_t parent_depth = s.onchain->confirmations;
    if (c.outpoint.txid != s.onchain->spending_txid) {
        auto depth = chain_.tx_depth(c.outpoint.txid);
        if (!depth || !depth->confirmations) return true;
        parent_depth = *depth->confirmations;
    }
    if (c.csv > 0 && parent_depth < c.csv) return true;
    if (c.cltv > 0 && height_ < c.cltv) return true;
    std::optional<crypto::Bytes32> preimage;
    if (onchain::needs_preimage(c)) {
        if (!hooks_ || !c.htlc) return true;
        preimage = hooks_->preimage_for(c.htlc->payment_hash);
        if (!preimage) return true;  // not ours to claim: the peer takes it back after its expiry
    }
    bitcoin::Script destination;
    if (!is_second_stage(c.kind)) {
        auto script = chain_.new_sweep_script();
        if (!script) {
            log("channel " + id + ": no wallet script to take " + claim_name(c) + " to: " + script.error().message);
            return true;
        }
        destination = std::move(*script);
    }
    // A penalty must confirm before the peer's own spends can: it pays more than the estimate.
    const std::uint32_t feerate = is_revoked_kind(c.kind) ? 2 * feerate_per_kw_ : feerate_per_kw_;
    const onchain::FundFee fund = [&](bitcoin::Transaction unfunded, std::uint64_t foreign_in, std::size_t witness) {
        return chain_.add_fee_inputs(std::move(unfunded), foreign_in, witness, feerate, 0);
    };
    auto tx = onchain::build_claim_tx(s, *entry.keys, c, destination, feerate, preimage, fund);
    if (!tx) {
        log("channel " + id + ": cannot take " + claim_name(c) + ": " + tx.error().message);
        return true;
    }
    if (!*tx) {
        log("channel " + id + ": " + claim_name(c) + " (" + std::to_string(c.amount_sat) +
            " sat) is worth less than the fee to take it");
        c.status = ClaimStatus::Dust;
        return store_onchain(entry);
    }
    c.sweep_tx = (*tx)->serialize();
    c.status = ClaimStatus::Broadcast;
    // Not stored, not sent: the claim is built anew next time, from the stored state.
    if (!store_onchain(entry)) return false;
    log("channel " + id + ": taking " + claim_name(s.onchain->claims[index]) + " with " +
        bitcoin::hash_to_hex((*tx)->txid()));
    if (crash_point_) crash_point_("before-broadcast:sweep");
    if (auto sent = chain_.broadcast(**tx, false); !sent)
        log("channel " + id + ": the chain did not take " + bitcoin::hash_to_hex((*tx)->txid()) + " yet: " +
            sent.error().message);
    return true;
}

void ChannelManager::finish_if_resolved(Entry& entry) {
    ChannelState& s = entry.state;
    const OnchainClose& close = *s.onchain;
    const std::uint32_t depth_needed = close.kind == CloseKind::Cooperative ? 1 : CLAIM_SAFE_DEPTH;
    if (close.confirmations < depth_needed) return;
    for (const auto& c : close.claims) {
        if (!is_settled(c)) return;
        // Our second stage is done only once its own output is taken.
        if (is_second_stage(c.kind) && c.status == ClaimStatus::Claimed && c.spent_by) {
            const bool followed = std::any_of(close.claims.begin(), close.claims.end(),
                                              [&](const Claim& o) { return o.outpoint.txid == *c.spent_by; });
            if (!followed) return;
        }
    }
    s.phase = Phase::Closed;
    Outcome out;
    out.persist = true;
    // Our HTLCs that no output carried (too small for the chain, or not in the commitment that
    // confirmed) are over too: their payments failed.
    for (const auto id : unresolved_offered_htlcs(s)) {
        RemoveHtlc removal;
        removal.id = id;
        removal.kind = Removal::Fail;
        out.emit(HtlcFailed{id, removal});
    }
    out.emit(ChannelClosed{});
    carry_out(entry, std::move(out));
}

std::string_view close_kind_name(CloseKind kind) {
    switch (kind) {
        case CloseKind::LocalCommitment: return "our commitment";
        case CloseKind::RemoteCommitment: return "the peer's commitment";
        case CloseKind::RevokedCommitment: return "a revoked commitment of the peer's";
        case CloseKind::Cooperative: return "a cooperative close";
        case CloseKind::Unknown: return "a commitment we cannot place";
    }
    return "unknown";
}

}  // namespace ln::channel
