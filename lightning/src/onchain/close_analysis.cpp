/*
 * Decides what kind of transaction spent the funding output and lists the outputs of it that we
 * can take. analyse_funding_spend reads the commitment number from the transaction and tries our
 * own commitment, then the peer's held ones, then the revoked ones; the first match sets the kind.
 * Claims come from rebuilding the scripts we expect from state and keys and comparing them with
 * the outputs. Once an HTLC output is spent, second_stage_claims looks for delayed outputs in the
 * spender, and revealed_preimage searches its witnesses. The channel state is only read.
 */
#include "onchain/close_analysis.hpp"

#include "bitcoin/script.hpp"
#include "channel/commitment_tx.hpp"
#include "channel/commitments.hpp"
#include "channel/htlc_tx.hpp"
#include "channel/keys.hpp"
#include "channel/scripts.hpp"

#include <algorithm>

namespace ln::onchain {
namespace {

using channel::Claim;
using channel::ClaimHtlc;
using channel::ClaimKind;
using channel::CloseKind;
using channel::Commitment;
using channel::CommitmentFormat;
using channel::HtlcDirection;
using channel::OnchainClose;
using channel::Party;

std::vector<std::uint8_t> bytes_of(const bitcoin::Script& script) { return {script.begin(), script.end()}; }

// The first field is seen from our side, whoever holds the commitment. The direction in a
// commitment's spec is relative to its holder instead: an HTLC we offered is Offered on our
// commitment but not on the peer's.
ClaimHtlc claim_htlc(const channel::Htlc& htlc) {
    return ClaimHtlc{htlc.offerer == Party::Local, htlc.id, htlc.amount_msat, htlc.payment_hash, htlc.cltv_expiry};
}

//! The keys and scripts of a commitment of `holder` with `point` and `htlcs`; its balances do not
//! matter here, so a commitment known only by its point and HTLCs (a revoked one) works too.
Result<channel::CommitmentSpec> spec_for(const channel::ChannelState& state, const channel::ChannelKeys& keys,
                                         Party holder, std::uint64_t number, const crypto::PublicKey& point,
                                         const std::vector<channel::Htlc>& htlcs) {
    Commitment commitment;
    commitment.number = number;
    commitment.point = point;
    commitment.htlcs = htlcs;
    return channel::commitment_spec(state, keys, commitment, holder);
}

// BOLT 3 uses this same script for the holder's main output and for the outputs of its HTLC
// transactions, so it serves both claim_remote_outputs and second_stage_claims.
bitcoin::Script delayed_script_of(const channel::CommitmentSpec& spec) {
    return channel::to_local_script(spec.keys.revocation, spec.to_self_delay, spec.keys.holder_delayed);
}

//! Our to_remote output on a commitment of the peer's, which pays our payment basepoint as is.
struct ToRemote {
    bitcoin::Script script_pubkey;
    // Empty for a P2WPKH output, which is how the sweep later knows to sign without a script.
    bitcoin::Script witness_script;
    std::uint16_t csv = 0;
};
ToRemote our_to_remote(const channel::ChannelState& state, const channel::ChannelKeys& keys) {
    const auto& payment = keys.basepoints().payment_basepoint;
    // The anchor format pays a script that demands one confirmation, hence the csv of 1; the other
    // format pays the key directly with no wait.
    if (state.format == CommitmentFormat::Anchors) {
        auto script = channel::anchors_to_remote_script(payment);
        return {bitcoin::p2wsh_script_for(script), script, 1};
    }
    return {bitcoin::p2wpkh_script(payment), {}, 0};
}

// Lists our delayed balance first, then one claim per HTLC output. The spending transaction and
// its txid are left for the caller to fill in.
Result<OnchainClose> local_commitment_close(const channel::ChannelState& state, const channel::CommitmentSpec& spec,
                                            const channel::CommitmentTx& built) {
    OnchainClose close;
    close.kind = CloseKind::LocalCommitment;
    close.commitment_number = state.local.number;
    const auto txid = built.tx.txid();
    for (std::size_t i = 0; i < built.outputs.size(); ++i) {
        // Only our own balance is taken in this loop; the HTLC outputs follow from build_htlc_txs,
        // which also knows their directions.
        if (built.outputs[i].kind != channel::OutputKind::ToHolder) continue;
        Claim claim;
        claim.kind = ClaimKind::LocalDelayed;
        claim.outpoint = {txid, static_cast<std::uint32_t>(i)};
        claim.amount_sat = built.tx.outputs[i].value;
        claim.witness_script = bytes_of(built.outputs[i].witness_script);
        // The point and number travel with the claim because the signing key is derived from them
        // later.
        claim.per_commitment_point = state.local.point;
        claim.commitment_number = state.local.number;
        claim.csv = spec.to_self_delay;
        close.claims.push_back(std::move(claim));
    }
    auto htlc_txs = channel::build_htlc_txs(spec, built);
    if (!htlc_txs) return std::unexpected(htlc_txs.error());
    for (const auto& htlc_tx : *htlc_txs) {
        // htlc_index refers to the list the spec was built from, so spec and built must come from
        // state.local.
        const auto& htlc = state.local.htlcs[htlc_tx.htlc_index];
        Claim claim;
        // On our own commitment Offered means offered by us: we get it back by timeout. The others
        // are the peer's HTLCs, which we take with the preimage.
        const bool timeout = htlc_tx.direction == HtlcDirection::Offered;
        claim.kind = timeout ? ClaimKind::LocalHtlcTimeout : ClaimKind::LocalHtlcSuccess;
        claim.outpoint = {txid, htlc_tx.commitment_output};
        claim.amount_sat = htlc_tx.input_amount_sat;
        claim.witness_script = bytes_of(htlc_tx.input_witness_script);
        claim.per_commitment_point = state.local.point;
        claim.commitment_number = state.local.number;
        // A success claim keeps cltv at 0, as it need not wait for the expiry.
        if (timeout) claim.cltv = htlc.cltv_expiry;
        // With anchors the second-stage transaction's input waits one block (BOLT 3): sent while
        // the commitment is in the mempool, the chain refuses it as not final.
        if (state.format == CommitmentFormat::Anchors) claim.csv = 1;
        claim.htlc = claim_htlc(htlc);
        close.claims.push_back(std::move(claim));
    }
    return close;
}

//! A commitment of the peer's: every output whose script we recognise. `revoked` carries the
//! commitment's secret when the peer revoked it (then everything is ours by the revocation key).
Result<void> claim_remote_outputs(const channel::ChannelState& state, const channel::ChannelKeys& keys,
                                  const bitcoin::Transaction& tx, std::uint64_t number,
                                  const std::optional<crypto::PublicKey>& point,
                                  const std::vector<channel::Htlc>& htlcs, bool revoked, OnchainClose& close) {
    // What a recognised script tells us about its claim. The outpoint and amount are added once an
    // output matches.
    struct Match {
        ClaimKind kind;
        bitcoin::Script witness_script;
        std::uint16_t csv = 0;
        std::uint32_t cltv = 0;
        std::optional<ClaimHtlc> htlc;
    };
    // A handful of candidates: a list searched in order beats a map here.
    std::vector<std::pair<bitcoin::Script, Match>> by_script;
    // Our payment key is not tweaked per commitment, so this candidate works even when the point
    // is unknown.
    const auto to_remote = our_to_remote(state, keys);
    by_script.emplace_back(to_remote.script_pubkey, Match{ClaimKind::RemotePayment, to_remote.witness_script,
                                                          to_remote.csv, 0, std::nullopt});
    // Without the point no other key of the commitment can be derived, so the remaining candidates
    // are skipped.
    if (point) {
        auto spec = spec_for(state, keys, Party::Remote, number, *point, htlcs);
        if (!spec) return std::unexpected(spec.error());
        // The peer's main output is ours only through the revocation key, and that branch has no
        // delay, so csv stays 0.
        if (revoked) {
            const auto script = delayed_script_of(*spec);
            by_script.emplace_back(bitcoin::p2wsh_script_for(script),
                                   Match{ClaimKind::RevokedToLocal, script, 0, 0, std::nullopt});
        }
        const std::uint16_t htlc_csv = state.format == CommitmentFormat::Anchors ? 1 : 0;
        for (std::size_t i = 0; i < spec->htlcs.size(); ++i) {
            const auto& h = spec->htlcs[i];
            auto script = channel::htlc_script(state.format, h.direction, spec->keys.revocation,
                                               spec->keys.holder_htlc, spec->keys.counterparty_htlc, h.payment_hash,
                                               h.cltv_expiry);
            // The holder is the peer: an HTLC it offered is one we may take with the preimage.
            const bool they_offered = h.direction == HtlcDirection::Offered;
            // Pairs the spec's HTLC i with the caller's HTLC i, so both lists must have the same
            // order. The defaults describe a penalty: no relative lock and no expiry to wait for.
            Match match{ClaimKind::RevokedHtlc, script, 0, 0, claim_htlc(htlcs[i])};
            if (!revoked) {
                match.kind = they_offered ? ClaimKind::RemoteHtlcSuccess : ClaimKind::RemoteHtlcTimeout;
                match.csv = htlc_csv;
                // An HTLC the peer did not offer is one of ours, and we can take it back only from
                // its expiry height on.
                if (!they_offered) match.cltv = h.cltv_expiry;
            }
            by_script.emplace_back(bitcoin::p2wsh_script_for(script), std::move(match));
        }
    }
    const auto txid = tx.txid();
    for (std::size_t i = 0; i < tx.outputs.size(); ++i) {
        const auto& script_pubkey = tx.outputs[i].script_pubkey;
        auto found = std::find_if(by_script.begin(), by_script.end(),
                                  [&](const auto& candidate) { return candidate.first == script_pubkey; });
        // Outputs that match nothing are passed over, for example the anchors or the peer's own
        // balance on a commitment it has not revoked.
        if (found == by_script.end()) continue;
        const Match& match = found->second;
        Claim claim;
        claim.kind = match.kind;
        claim.outpoint = {txid, static_cast<std::uint32_t>(i)};
        // The amount is read from the confirmed output itself, which matters for revoked
        // commitments whose balances we do not rebuild.
        claim.amount_sat = tx.outputs[i].value;
        claim.witness_script = bytes_of(match.witness_script);
        if (point) claim.per_commitment_point = *point;
        claim.commitment_number = number;
        claim.csv = match.csv;
        claim.cltv = match.cltv;
        claim.htlc = match.htlc;
        close.claims.push_back(std::move(claim));
    }
    return {};
}

//! The peer's commitment `number`, if it is one we hold (current or not yet revoked).
const Commitment* held_remote(const channel::ChannelState& state, std::uint64_t number) {
    // While an update is in flight the peer may have two commitments it could broadcast, so both
    // are tried. The pointer refers into state and lasts only as long as it.
    if (state.remote.number == number) return &state.remote;
    if (state.remote_unrevoked && state.remote_unrevoked->number == number) return &*state.remote_unrevoked;
    return nullptr;
}

// A txid leaves out the witnesses, so our unsigned rebuild compares equal to the signed
// transaction on the chain.
bool is_local_commitment(const channel::CommitmentTx& built, const bitcoin::Transaction& tx) {
    return built.tx.txid() == tx.txid();
}

}  // namespace

Result<OnchainClose> analyse_funding_spend(const channel::ChannelState& state, const channel::ChannelKeys& keys,
                                           const bitcoin::Transaction& tx, const RevokedHtlcs& revoked_htlcs) {
    OnchainClose close;
    close.spending_tx = tx.serialize();
    close.spending_txid = tx.txid();

    const auto& ours = keys.basepoints();
    const auto& theirs = state.remote_basepoints;
    // The mask hashes the funder's basepoint first. With the order swapped, the number read from
    // the transaction would be wrong, and with it each lookup below.
    const auto obscurer = channel::commitment_number_obscurer(
        state.is_funder ? ours.payment_basepoint : theirs.payment_basepoint,
        state.is_funder ? theirs.payment_basepoint : ours.payment_basepoint);
    const auto number = channel::commitment_number_of(tx, obscurer);
    if (!number) {
        // Not a commitment: a cooperative close, whatever fee it settled on. Its outputs pay our
        // wallet's own script.
        close.kind = CloseKind::Cooperative;
        return close;
    }
    close.commitment_number = *number;

    // Each side numbers its own commitments, so number 7 may be ours or the peer's. The number
    // only selects the candidate; the txid comparison decides, and on a mismatch the checks go on
    // to the peer's commitments.
    if (state.phase != channel::Phase::DataLoss && *number == state.local.number) {
        auto spec = channel::commitment_spec(state, keys, state.local, Party::Local);
        if (!spec) return std::unexpected(spec.error());
        auto built = channel::build_commitment_tx(*spec);
        if (!built) return std::unexpected(built.error());
        if (is_local_commitment(*built, tx)) {
            auto local = local_commitment_close(state, *spec, *built);
            if (!local) return std::unexpected(local.error());
            // local_commitment_close starts a fresh result, so the fields filled in above have to
            // be carried over.
            local->spending_tx = close.spending_tx;
            local->spending_txid = close.spending_txid;
            return local;
        }
    }

    if (const Commitment* held = held_remote(state, *number)) {
        close.kind = CloseKind::RemoteCommitment;
        auto claimed = claim_remote_outputs(state, keys, tx, *number, held->point, held->htlcs, false, close);
        if (!claimed) return std::unexpected(claimed.error());
        return close;
    }

    // Having the secret for this number means the peer revoked that commitment. The secret also
    // yields the point, from which the scripts can be rebuilt.
    if (auto secret = state.remote_secrets.lookup(channel::secret_index(*number))) {
        auto point = channel::per_commitment_point(*secret);
        if (!point) return std::unexpected(point.error());
        close.kind = CloseKind::RevokedCommitment;
        // The old HTLCs come from the caller's revoked_htlcs. An HTLC missing from that list has
        // no candidate script, so its output would not be claimed.
        auto claimed = claim_remote_outputs(state, keys, tx, *number, *point, revoked_htlcs(*number), true, close);
        if (!claimed) return std::unexpected(claimed.error());
        return close;
    }

    // Newer than anything we know (we lost state) or an old commitment of our own: only the output
    // paid to our payment basepoint can be recognised without the commitment's point.
    close.kind = CloseKind::Unknown;
    auto claimed = claim_remote_outputs(state, keys, tx, *number, std::nullopt, {}, false, close);
    if (!claimed) return std::unexpected(claimed.error());
    return close;
}

// Finds the outputs of an HTLC transaction that are locked by the delayed script: on our
// commitment we wait out the delay, on a revoked one we take them with the revocation key. Other
// kinds of close give an empty list, and so does a failure to derive the keys. A spender that pays
// some other script, such as a direct sweep, simply matches nothing.
std::vector<Claim> second_stage_claims(const channel::ChannelState& state, const channel::ChannelKeys& keys,
                                       const OnchainClose& close, const Claim& htlc_claim,
                                       const bitcoin::Transaction& spender) {
    const bool local = close.kind == CloseKind::LocalCommitment;
    if (!local && close.kind != CloseKind::RevokedCommitment) return {};
    // The delayed script comes from the keys of the commitment the spent HTLC output belonged to.
    auto spec = spec_for(state, keys, local ? Party::Local : Party::Remote, htlc_claim.commitment_number,
                         htlc_claim.per_commitment_point, {});
    if (!spec) return {};
    const auto script = delayed_script_of(*spec);
    const auto script_pubkey = bitcoin::p2wsh_script_for(script);
    std::vector<Claim> claims;
    const auto txid = spender.txid();
    // Each output is examined because a spender may carry several HTLCs or a change output. If it
    // takes two HTLCs of one commitment, a call for either returns both outputs, so a caller may
    // meet the same outpoint twice.
    for (std::size_t i = 0; i < spender.outputs.size(); ++i) {
        if (spender.outputs[i].script_pubkey != script_pubkey) continue;
        Claim claim;
        claim.kind = local ? ClaimKind::LocalDelayed : ClaimKind::RevokedSecondStage;
        claim.outpoint = {txid, static_cast<std::uint32_t>(i)};
        claim.amount_sat = spender.outputs[i].value;
        claim.witness_script = bytes_of(script);
        claim.per_commitment_point = htlc_claim.per_commitment_point;
        claim.commitment_number = htlc_claim.commitment_number;
        // The revocation branch has no delay, so a penalty keeps csv at 0.
        if (local) claim.csv = spec->to_self_delay;
        claims.push_back(std::move(claim));
    }
    return claims;
}

// Looks through each input's witness instead of a fixed position, so it works for a direct claim
// as well as an HTLC transaction. Only an item whose SHA-256 equals payment_hash is returned;
// without one the result is empty.
std::optional<crypto::Bytes32> revealed_preimage(const bitcoin::Transaction& spender,
                                                 const crypto::Bytes32& payment_hash) {
    for (const auto& input : spender.inputs) {
        for (const auto& item : input.witness) {
            // This also keeps the copy below within the 32 bytes of candidate.
            if (item.size() != 32) continue;
            crypto::Bytes32 candidate;
            std::copy(item.begin(), item.end(), candidate.begin());
            if (crypto::sha256(candidate) == payment_hash) return candidate;
        }
    }
    return std::nullopt;
}

}  // namespace ln::onchain
