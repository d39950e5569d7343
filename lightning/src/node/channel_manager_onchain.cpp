// The channel manager's part after a channel leaves Lightning for the chain: our force close, and
// for every channel whose funding output is spent, taking back each output that is ours. The same
// fixed order as for messages: store the decision (the signed transaction with it), then send.

#include "node/channel_manager.hpp"

#include "channel/state_codec.hpp"
#include "encoding/hex.hpp"
#include "channel/fees.hpp"
#include "onchain/claim_deadline.hpp"
#include "onchain/claim_tx.hpp"
#include "onchain/close_analysis.hpp"
#include "onchain/fee_bump.hpp"
#include "wallet/coin_selection.hpp"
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

std::optional<bitcoin::Hash256> txid_of(const std::vector<std::uint8_t>& raw) {
    if (raw.empty()) return std::nullopt;
    auto tx = bitcoin::Transaction::parse(raw);
    if (!tx) return std::nullopt;
    return tx->txid();
}

//! The ids of HTLCs we offered that appear in any commitment or the update log and that no claim
//! settled on the chain.
std::set<std::uint64_t> unresolved_offered_htlcs(const ChannelState& s) {
    std::set<std::uint64_t> ids = onchain::offered_htlc_ids(s);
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

// What an anchor's child weighs as our wallet builds it: the anchor's input and witness, one coin
// of the wallet, a change output.
constexpr std::uint64_t ANCHOR_CHILD_WEIGHT_GUESS = 720;

std::uint64_t fee_at(std::uint64_t weight, std::uint32_t feerate_per_kw) {
    return (weight * feerate_per_kw + 999) / 1000;
}

//! The least rate at which `weight` pays `fee_sat`.
std::uint32_t rate_paying(std::uint64_t fee_sat, std::uint64_t weight) {
    if (weight == 0) return 0;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((fee_sat * 1000 + weight - 1) / weight, UINT32_MAX));
}

onchain::FeeTable table_or_flat(const std::map<std::uint32_t, std::uint32_t>& table, std::uint32_t feerate_per_kw) {
    return table.empty() ? onchain::FeeTable{{1, feerate_per_kw}} : table;
}

//! How deep the transaction `c` spends is (0 while unconfirmed or not known yet).
std::uint32_t parent_depth_of(ChainAccess& chain, const ChannelState& s, const Claim& c) {
    if (c.outpoint.txid == s.onchain->spending_txid) return s.onchain->confirmations;
    auto depth = chain.tx_depth(c.outpoint.txid);
    return depth && depth->confirmations ? *depth->confirmations : 0;
}

//! The blocks before `c`'s transaction must confirm; none when nobody races us for it.
std::optional<std::uint32_t> blocks_left(const ChannelState& s, const Claim& c, std::uint32_t parent_depth,
                                         std::uint32_t tip) {
    std::optional<std::uint32_t> parent_height;
    if (parent_depth > 0 && tip + 1 >= parent_depth) parent_height = tip + 1 - parent_depth;
    const auto deadline = onchain::claim_deadline(c, parent_height, tip, s.local_params.to_self_delay);
    if (!deadline) return std::nullopt;
    return *deadline > tip ? *deadline - tip : 0;
}

//! What a sweep paid from its own output can pay at most: all of it but a payable output.
std::uint64_t fee_cap(const Claim& c, const bitcoin::Script& destination) {
    const std::uint64_t value = onchain::value_at_stake(c);
    if (is_second_stage(c.kind)) return value;
    const std::uint64_t keep = wallet::dust_limit(destination);
    return std::min(value, c.amount_sat > keep ? c.amount_sat - keep : 0);
}

//! The weight the wallet charged a transaction it added coins to (`funded`, signed by the wallet,
//! the foreign inputs not yet): it counts each signature of its own at 73 bytes and the foreign
//! witnesses as told.
std::uint64_t charged_weight(const bitcoin::Transaction& funded, std::size_t foreign_witness_weight,
                             std::size_t foreign_inputs) {
    const std::size_t own_inputs = funded.inputs.size() > foreign_inputs ? funded.inputs.size() - foreign_inputs : 0;
    return funded.weight() + foreign_witness_weight + 2 * own_inputs;
}

//! The fee `tx` taking `c` pays: read from it when the output alone pays, else what the wallet
//! charged (`wallet_fee`).
std::uint64_t fee_paid(const Claim& c, const bitcoin::Transaction& tx, std::uint64_t wallet_fee) {
    if (!is_second_stage(c.kind) && tx.outputs.size() == 1 && c.amount_sat >= tx.outputs[0].value)
        return c.amount_sat - tx.outputs[0].value;
    return wallet_fee;
}

//! The transaction taking `c`; `wallet_fee` gets what the wallet charged when it paid the fee.
Result<std::optional<bitcoin::Transaction>> sign_claim(ChainAccess& chain, const ChannelState& s,
                                                       const ChannelKeys& keys, const Claim& c,
                                                       const bitcoin::Script& destination, std::uint32_t feerate,
                                                       std::uint64_t extra_fee,
                                                       const std::optional<crypto::Bytes32>& preimage,
                                                       std::uint64_t& wallet_fee) {
    wallet_fee = 0;
    const onchain::FundFee fund = [&](bitcoin::Transaction unfunded, std::uint64_t foreign_in, std::size_t witness) {
        auto funded = chain.add_fee_inputs(std::move(unfunded), foreign_in, witness, feerate, extra_fee);
        if (funded) wallet_fee = fee_at(charged_weight(*funded, witness, 1), feerate) + extra_fee;
        return funded;
    };
    return onchain::build_claim_tx(s, keys, c, destination, feerate, preimage, fund);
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
    const bool commitment = close.kind == CloseKind::LocalCommitment || close.kind == CloseKind::RemoteCommitment;
    if (!commitment || s.format != CommitmentFormat::Anchors || close.confirmations > 0) return;
    auto parent = bitcoin::Transaction::parse(close.spending_tx);
    if (!parent) return;
    const std::string id = hex::encode(s.channel_id);
    std::optional<bitcoin::Transaction> before;
    if (!close.anchor_child.empty())
        if (auto child = bitcoin::Transaction::parse(close.anchor_child)) before = std::move(*child);
    const auto send_again = [&] {
        if (before) (void)chain_.broadcast(*before, false);
    };
    // At most once a block: the chain had no chance to take the child out yet.
    if (before && close.anchor_child_height >= height_) return send_again();
    const auto stake = onchain::commitment_stake(close, [&](const Claim& c) {
        return c.htlc->offered_by_us || (hooks_ && hooks_->preimage_for(c.htlc->payment_hash));
    });
    // The peer's commitment is the peer's to get confirmed, unless our HTLCs on it race a deadline.
    if (close.kind == CloseKind::RemoteCommitment && !stake.deadline) return send_again();
    const onchain::FeeTable table = table_or_flat(fee_table_, feerate_per_kw_);
    std::uint64_t paid_out = 0;
    for (const auto& output : parent->outputs) paid_out += output.value;
    const std::uint64_t parent_fee = s.funding_sat > paid_out ? s.funding_sat - paid_out : 0;
    onchain::FeeRequest request;
    if (stake.deadline) request.blocks_left = *stake.deadline > height_ ? *stake.deadline - height_ : 0;
    const std::uint32_t wanted = onchain::estimate_for(table, onchain::target_blocks(request.blocks_left, false));
    if (!before && onchain::feerate_of(parent_fee, parent->weight()) >= wanted) return;
    request.own_weight = before ? before->weight() : ANCHOR_CHILD_WEIGHT_GUESS;
    request.weight = parent->weight() + request.own_weight;
    request.paid_by_others_sat = parent_fee;
    if (before) request.previous = onchain::PaidBefore{close.anchor_child_feerate_per_kw, close.anchor_child_fee_sat};
    request.value_at_stake_sat = stake.value_sat;
    const auto choice = onchain::choose_fee(request, table);
    if (!choice) return send_again();
    std::uint32_t feerate = choice->feerate_per_kw;
    std::uint64_t child_fee = 0;
    std::uint64_t child_weight = 0;
    const auto build = [&](std::uint64_t extra) {
        return onchain::build_anchor_child(
            s, *entry.keys, *parent, feerate, [&](bitcoin::Transaction unfunded, std::uint64_t shortfall) {
                auto funded = chain_.add_fee_inputs(std::move(unfunded), ANCHOR_OUTPUT_SAT, ANCHOR_WITNESS_WEIGHT,
                                                    feerate, shortfall + extra);
                if (funded) {
                    child_weight = charged_weight(*funded, ANCHOR_WITNESS_WEIGHT, 1);
                    child_fee = fee_at(child_weight, feerate) + shortfall + extra;
                }
                return funded;
            });
    };
    // The replacement's minimum may ask more than the rate brings the pair.
    const std::uint64_t at_rate = fee_at(request.weight, feerate);
    const std::uint64_t from_rate = at_rate > parent_fee ? at_rate - parent_fee : 0;
    auto child = build(choice->fee_sat > from_rate ? choice->fee_sat - from_rate : 0);
    if (child && choice->capped && child_fee > request.value_at_stake_sat) {
        // The wallet's coins made the child heavier than guessed: the cap holds on its real weight.
        chain_.release_funding(child->txid());
        // Two fees rounded up (the pair's shortfall, the child's own): two satoshis of room.
        const std::uint64_t room = request.value_at_stake_sat > 2 ? request.value_at_stake_sat - 2 : 0;
        feerate = onchain::feerate_of(room + parent_fee, parent->weight() + child_weight);
        child = build(0);
    }
    if (!child) {
        log("channel " + id + ": cannot raise the commitment's fee through our anchor: " + child.error().message);
        return send_again();
    }
    close.anchor_child = child->serialize();
    close.anchor_child_fee_sat = child_fee;
    close.anchor_child_feerate_per_kw = onchain::feerate_of(parent_fee + close.anchor_child_fee_sat,
                                                            parent->weight() + child->weight());
    close.anchor_child_height = height_;
    // Not stored, not sent: the child out (if any) stays the one the store knows.
    if (!store_onchain(entry)) return;
    const std::string deadline =
        stake.deadline ? "its deadline is block " + std::to_string(*stake.deadline) : "it has no deadline";
    log("channel " + id + ": " + std::string(close_kind_name(close.kind)) + " pays " +
        std::to_string(onchain::feerate_of(parent_fee, parent->weight())) + " sat/kw and " + deadline + " (now " +
        std::to_string(height_) + "): our anchor's child " + bitcoin::hash_to_hex(child->txid()) +
        (before ? " replaces " + bitcoin::hash_to_hex(before->txid()) + " and" : "") + " pays " +
        std::to_string(close.anchor_child_fee_sat) + " sat, the pair " +
        std::to_string(close.anchor_child_feerate_per_kw) + " sat/kw" + (choice->capped ? " (capped at the value at stake)" : ""));
    if (crash_point_) crash_point_("before-broadcast:anchor-child");
    if (auto sent = chain_.broadcast(*child, false); !sent)
        log("channel " + id + ": the anchor's child was not accepted: " + sent.error().message);
    // Its change is the wallet's next coin for the HTLC transactions.
    chain_.wallet_changed();
}

bool ChannelManager::store_onchain(Entry& entry, std::vector<store::LightningPaymentRecord> payments,
                                   store::HtlcHolds holds) {
    Outcome out;
    out.persist = true;
    return carry_out(entry, std::move(out), std::move(payments), std::move(holds));
}

bool ChannelManager::keep_onchain(Entry& entry, std::vector<store::LightningPaymentRecord> payments,
                                  store::HtlcHolds holds) {
    ChannelState seen = entry.state;
    auto unstored_payments = payments;
    auto unstored_holds = holds;
    if (store_onchain(entry, std::move(payments), std::move(holds))) return true;
    // Going back to the stored state would forget what the chain showed and rebuild each penalty
    // and sweep anew, to another address, beside the one already sent: the state stays as it is.
    entry.state = std::move(seen);
    entry.unsaved_payments.insert(entry.unsaved_payments.end(), unstored_payments.begin(), unstored_payments.end());
    entry.unsaved_holds.append(unstored_holds);
    log("channel " + hex::encode(entry.state.channel_id) +
        ": the on-chain state is kept in memory until the store takes it (tried again each chain round)");
    return false;
}

void ChannelManager::watch_onchain(Entry& entry) {
    ChannelState& s = entry.state;
    // A closed channel stays watched until its close is irrevocable.
    if (s.phase == Phase::Closed ? released(s) : !has_funding_on_chain(s)) return;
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
            if (s.phase == Phase::Closed) s.phase = Phase::OnChain;
            (void)keep_onchain(entry);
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
        // Our anchor's child confirmed with it: its change (the wallet's next coin for the HTLC
        // transactions) is spendable once the wallet looks.
        if (s.onchain->confirmations == 0 && (*spend)->confirmations > 0 && !s.onchain->anchor_child.empty())
            chain_.wallet_changed();
        s.onchain->seen_on_chain = true;
        s.onchain->confirmations = (*spend)->confirmations;
        (void)keep_onchain(entry);
    } else if (entry.stored && entry.state != *entry.stored) {
        (void)keep_onchain(entry);  // what the store refused at an earlier round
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
        if (claim_settled(close.claims[i], IRREVOCABLE_DEPTH)) continue;
        auto spend = chain_.spend_of(close.claims[i].outpoint);
        if (!spend) {
            // The others still go: a penalty must not wait for its sibling's lookup.
            log("channel " + id + ": " + spend.error().message);
            continue;
        }
        if (*spend) {
            follow_spent_claim(entry, i, **spend);
            const Claim& followed = close.claims[i];
            const bool ours_waiting = followed.status == ClaimStatus::Claimed && followed.spend_confirmations == 0;
            if (ours_waiting) rebump_claim(entry, i);
            continue;
        }
        if (close.claims[i].status == ClaimStatus::Claimed || close.claims[i].status == ClaimStatus::SpentByPeer) {
            Claim& c = close.claims[i];
            log("channel " + id + ": the spend of " + claim_name(c) + " left the chain");
            c.status = c.sweep_tx.empty() ? ClaimStatus::Waiting : ClaimStatus::Broadcast;
            c.spent_by.reset();
            c.spend_confirmations = 0;
            (void)keep_onchain(entry);
        }
        if (close.claims[i].status == ClaimStatus::Broadcast) {
            // Refused by the store, the raise is undone and the one out is sent again.
            rebump_claim(entry, i);
            Claim& c = close.claims[i];
            auto tx = bitcoin::Transaction::parse(c.sweep_tx);
            if (!tx) continue;
            auto sent = chain_.broadcast(*tx, false);
            // Coins of the wallet that paid its fee may have gone elsewhere since: build it anew.
            // (Whichever of the two confirms, the output is taken once.)
            if (!sent && tx->inputs.size() > 1) {
                log("channel " + id + ": " + claim_name(c) + " is taken again: " + sent.error().message);
                c.status = ClaimStatus::Waiting;
                c.replaced_txids.push_back(tx->txid());
                c.sweep_tx.clear();
                (void)keep_onchain(entry);
            }
            continue;
        }
        // Refused by the store, the step is undone; the other claims still go.
        take_claim(entry, i);
    }
}

void ChannelManager::follow_spent_claim(Entry& entry, std::size_t index, const OutputSpend& spend) {
    ChannelState& s = entry.state;
    Claim& c = s.onchain->claims[index];
    const bool ours = txid_of(c.sweep_tx) == spend.txid ||
                      std::find(c.replaced_txids.begin(), c.replaced_txids.end(), spend.txid) != c.replaced_txids.end();
    const auto status = ours ? ClaimStatus::Claimed : ClaimStatus::SpentByPeer;
    std::vector<store::LightningPaymentRecord> payments;
    store::HtlcHolds holds;
    bool changed = c.status != status || c.spent_by != spend.txid || c.spend_confirmations != spend.confirmations;
    if (changed && c.status != status)
        log("channel " + hex::encode(s.channel_id) + ": " + claim_name(c) + (ours ? " taken by our " : " spent by ") +
            bitcoin::hash_to_hex(spend.txid));
    // Our transaction that the wallet paid for confirmed: its change is spendable once the wallet looks.
    if (ours && c.spend_confirmations == 0 && spend.confirmations > 0 && is_second_stage(c.kind)) chain_.wallet_changed();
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
        if (tx) {
            spender = std::move(*tx);
        } else {
            // Not read yet (the chain view fetches it meanwhile) or the chain source failed. Settled
            // unread, a spend already deep when first seen (we were away) would never be read
            // again: the second-stage outputs it pays would stay with the peer.
            log("channel " + hex::encode(s.channel_id) + ": cannot read " + bitcoin::hash_to_hex(spend.txid) +
                ", which spent " + claim_name(c) + " (read again next round): " + tx.error().message);
            c.spend_confirmations = std::min(spend.confirmations, CLAIM_SAFE_DEPTH - 1);
        }
    }
    if (spender && may_lead_on) {
        // One spender may take several HTLC outputs (the peer batches them with anchors): each
        // output of it is claimed once, whichever of the spent HTLC outputs is looked at first.
        for (auto& next : onchain::second_stage_claims(s, *entry.keys, *s.onchain, c, *spender)) {
            const bool known = std::any_of(s.onchain->claims.begin(), s.onchain->claims.end(),
                                           [&](const Claim& other) { return other.outpoint == next.outpoint; });
            if (known) continue;
            s.onchain->claims.push_back(std::move(next));
            changed = true;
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
    if (changed) (void)keep_onchain(entry, std::move(payments), std::move(holds));
}

void ChannelManager::take_claim(Entry& entry, std::size_t index) {
    ChannelState& s = entry.state;
    Claim& c = s.onchain->claims[index];
    const std::string id = hex::encode(s.channel_id);
    std::uint32_t parent_depth = s.onchain->confirmations;
    if (c.outpoint.txid != s.onchain->spending_txid) {
        auto depth = chain_.tx_depth(c.outpoint.txid);
        if (!depth || !depth->confirmations) return;
        parent_depth = *depth->confirmations;
    }
    if (c.csv > 0 && parent_depth < c.csv) return;
    if (c.cltv > 0 && height_ < c.cltv) return;
    std::optional<crypto::Bytes32> preimage;
    if (onchain::needs_preimage(c)) {
        if (!hooks_ || !c.htlc) return;
        preimage = hooks_->preimage_for(c.htlc->payment_hash);
        if (!preimage) return;  // not ours to claim: the peer takes it back after its expiry
    }
    bitcoin::Script destination;
    if (!is_second_stage(c.kind)) {
        auto script = chain_.new_sweep_script();
        if (!script) {
            log("channel " + id + ": no wallet script to take " + claim_name(c) + " to: " + script.error().message);
            return;
        }
        destination = std::move(*script);
    }
    // The rate its deadline asks; replaced by one paying more at each block it waits (rebump_claim).
    const onchain::FeeTable table = table_or_flat(fee_table_, feerate_per_kw_);
    const auto left = blocks_left(s, c, parent_depth, height_);
    std::uint32_t feerate = onchain::estimate_for(table, onchain::target_blocks(left, onchain::is_penalty(c.kind)));
    std::uint64_t wallet_fee = 0;
    auto tx = sign_claim(chain_, s, *entry.keys, c, destination, feerate, 0, preimage, wallet_fee);
    // The wallet pays an HTLC transaction's fee: never more than the HTLC is worth.
    if (tx && *tx && wallet_fee > fee_cap(c, destination)) {
        chain_.release_funding((*tx)->txid());
        const std::uint64_t scaled = std::uint64_t{feerate} * fee_cap(c, destination) / wallet_fee;
        feerate = static_cast<std::uint32_t>(std::max<std::uint64_t>(scaled, onchain::FEERATE_FLOOR_PER_KW));
        tx = sign_claim(chain_, s, *entry.keys, c, destination, feerate, 0, preimage, wallet_fee);
    }
    if (!tx) {
        log("channel " + id + ": cannot take " + claim_name(c) + ": " + tx.error().message);
        return;
    }
    if (!*tx) {
        log("channel " + id + ": " + claim_name(c) + " (" + std::to_string(c.amount_sat) +
            " sat) is worth less than the fee to take it");
        c.status = ClaimStatus::Dust;
        (void)keep_onchain(entry);
        return;
    }
    const ChannelState before = s;
    c.sweep_tx = (*tx)->serialize();
    c.status = ClaimStatus::Broadcast;
    c.paid_fee_sat = fee_paid(c, **tx, wallet_fee);
    c.paid_feerate_per_kw = onchain::feerate_of(c.paid_fee_sat, (*tx)->weight());
    c.paid_at_height = height_;
    const std::string deadline = left ? std::to_string(*left) + " blocks before its deadline" : "no deadline";
    const std::string taking = "taking " + claim_name(c) + " with " + bitcoin::hash_to_hex((*tx)->txid()) +
                               ", paying " + std::to_string(c.paid_fee_sat) + " sat at " + std::to_string(feerate) +
                               " sat/kw (" + deadline + ")";
    if (is_second_stage(c.kind)) {
        // Our HTLC transaction spends coins of the wallet: not stored, not sent; it is built anew
        // next time.
        if (!store_onchain(entry)) {
            entry.state = before;
            return;
        }
        log("channel " + id + ": " + taking);
    } else if (keep_onchain(entry)) {
        log("channel " + id + ": " + taking);
    } else {
        // A penalty or a sweep pays our wallet and commits us to nothing: a full disk must not
        // leave the output to the peer. It stays in memory, sent again each round until stored.
        log("channel " + id + ": " + taking + ": it could not be stored; broadcast anyway");
    }
    if (crash_point_) crash_point_("before-broadcast:sweep");
    if (auto sent = chain_.broadcast(**tx, false); !sent)
        log("channel " + id + ": the chain did not take " + bitcoin::hash_to_hex((*tx)->txid()) + " yet: " +
            sent.error().message);
    if ((*tx)->inputs.size() > 1) chain_.wallet_changed();
}

void ChannelManager::rebump_claim(Entry& entry, std::size_t index) {
    ChannelState& s = entry.state;
    Claim& c = s.onchain->claims[index];
    if (c.sweep_tx.empty()) return;
    auto before = bitcoin::Transaction::parse(c.sweep_tx);
    if (!before || before->outputs.empty()) return;
    // At most once a block: the chain had no chance to take it yet.
    if (c.paid_at_height >= height_) {
        // The one out is older than the one stored (a crash came between the two): send ours.
        if (c.spent_by && *c.spent_by != before->txid()) (void)chain_.broadcast(*before, false);
        return;
    }
    const bool from_wallet = is_second_stage(c.kind);
    onchain::PaidBefore paid{c.paid_feerate_per_kw, c.paid_fee_sat};
    if (paid.fee_sat == 0) {
        // Signed by an earlier version, which kept no record of it: a sweep shows its fee, what
        // the wallet added to an HTLC transaction does not.
        if (from_wallet) return;
        paid.fee_sat = fee_paid(c, *before, 0);
        paid.feerate_per_kw = onchain::feerate_of(paid.fee_sat, before->weight());
    }
    const bitcoin::Script destination = from_wallet ? bitcoin::Script{} : before->outputs[0].script_pubkey;
    onchain::FeeRequest request;
    request.blocks_left = blocks_left(s, c, parent_depth_of(chain_, s, c), height_);
    request.penalty = onchain::is_penalty(c.kind);
    request.weight = before->weight();
    request.own_weight = before->weight();
    request.previous = paid;
    request.value_at_stake_sat = fee_cap(c, destination);
    const auto choice = onchain::choose_fee(request, table_or_flat(fee_table_, feerate_per_kw_));
    if (!choice) return;
    std::optional<crypto::Bytes32> preimage;
    if (onchain::needs_preimage(c)) {
        if (!hooks_ || !c.htlc) return;
        preimage = hooks_->preimage_for(c.htlc->payment_hash);
        if (!preimage) return;
    }
    // A sweep pays from its own output at a rate; the wallet adds what the rate leaves short of
    // the replacement's minimum.
    const std::uint32_t feerate = std::max(choice->feerate_per_kw, rate_paying(choice->fee_sat, request.weight));
    const std::uint64_t from_rate = fee_at(request.weight, feerate);
    const std::uint64_t extra = from_wallet && choice->fee_sat > from_rate ? choice->fee_sat - from_rate : 0;
    const std::string id = hex::encode(s.channel_id);
    std::uint64_t wallet_fee = 0;
    auto tx = sign_claim(chain_, s, *entry.keys, c, destination, feerate, extra, preimage, wallet_fee);
    if (!tx || !*tx) {
        log("channel " + id + ": cannot raise the fee taking " + claim_name(c) + ": " +
            (tx ? std::string("the output cannot pay it") : tx.error().message));
        return;
    }
    const std::uint64_t fee = fee_paid(c, **tx, wallet_fee);
    if (fee <= paid.fee_sat || fee > request.value_at_stake_sat) {
        // The wallet's coins made it heavier than the one it replaces: past the cap, it stays.
        if (from_wallet) chain_.release_funding((*tx)->txid());
        return;
    }
    const ChannelState unchanged = s;
    c.replaced_txids.push_back(before->txid());
    c.sweep_tx = (*tx)->serialize();
    c.paid_fee_sat = fee;
    c.paid_feerate_per_kw = onchain::feerate_of(fee, (*tx)->weight());
    c.paid_at_height = height_;
    c.status = ClaimStatus::Broadcast;
    c.spent_by.reset();
    c.spend_confirmations = 0;
    bool kept = true;
    if (from_wallet) {
        // It spends coins of the wallet: not stored, not sent; the one out stays, and so does
        // everything else this round has not stored yet.
        if (!store_onchain(entry)) {
            entry.state = unchanged;
            return;
        }
    } else {
        // A penalty or a sweep pays our wallet alone: a full disk does not hold its raise back.
        kept = keep_onchain(entry);
    }
    const Claim& stored = s.onchain->claims[index];
    const std::string deadline = request.blocks_left ? std::to_string(*request.blocks_left) + " blocks before its deadline"
                                                     : "no deadline";
    log("channel " + id + ": taking " + claim_name(stored) + " with " + bitcoin::hash_to_hex((*tx)->txid()) +
        " instead of " + bitcoin::hash_to_hex(before->txid()) + ", paying " + std::to_string(stored.paid_fee_sat) +
        " sat at " + std::to_string(stored.paid_feerate_per_kw) + " sat/kw (" + deadline + ")" +
        (choice->capped ? ", capped at the value at stake" : "") +
        (kept ? "" : ": it could not be stored; broadcast anyway"));
    if (crash_point_) crash_point_("before-broadcast:rebump");
    if (auto sent = chain_.broadcast(**tx, false); !sent)
        log("channel " + id + ": the chain did not take " + bitcoin::hash_to_hex((*tx)->txid()) + " yet: " +
            sent.error().message);
    if (from_wallet) chain_.wallet_changed();
}

void ChannelManager::finish_if_resolved(Entry& entry) {
    ChannelState& s = entry.state;
    const OnchainClose& close = *s.onchain;
    if (s.phase == Phase::Closed) {
        if (!resolved_for_wallet(close)) {
            // A reorganisation undid part of it: closing again, and shown so.
            log("channel " + hex::encode(s.channel_id) + ": a reorganisation undid part of its close; watching it again");
            s.phase = Phase::OnChain;
            (void)store_onchain(entry);
        } else if (irrevocably_resolved(close)) {
            log("channel " + hex::encode(s.channel_id) + ": its close is " + std::to_string(IRREVOCABLE_DEPTH) +
                " blocks deep; no longer watched");
            (void)store_onchain(entry);
        }
        return;
    }
    if (!resolved_for_wallet(close)) return;
    const ChannelState before = s;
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
    // Refused, the close is tried again next round from what is known now, not from an older state.
    if (!carry_out(entry, std::move(out))) entry.state = before;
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
