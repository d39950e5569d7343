/*
 * Translates channel state kept as Local and Remote into the holder's view that the transaction
 * builders expect, then signs or checks the result. Both directions run the same path:
 * commitment_spec, build_commitment_tx, build_htlc_txs. We sign the commitment held by the remote
 * side and verify the signatures on our own, so in both cases the signer is the Counterparty of
 * the spec. Nothing here changes the channel state; each call rebuilds the transactions from its
 * arguments.
 */
#include "channel/commitments.hpp"

#include "channel/fees.hpp"
#include "channel/htlc_tx.hpp"
#include "channel/keys.hpp"
#include "channel/tx_signatures.hpp"

namespace ln::channel {
namespace {

// The same party changes side with the holder: Local is Holder on our commitment and Counterparty
// on the remote one.
Side side_of(Party party, Party holder) { return party == holder ? Side::Holder : Side::Counterparty; }

}  // namespace

// Only the two keys depend on the holder; outpoint and amount are the same for both commitments.
// The key order also matters beyond the 2-of-2, since build_commitment_tx gives each anchor its
// owner's funding key.
ChannelFunding funding_for(const ChannelState& state, const ChannelKeys& keys, Party holder) {
    ChannelFunding funding;
    funding.outpoint = state.funding_outpoint;
    funding.amount_sat = state.funding_sat;
    const auto ours = keys.basepoints().funding_pubkey;
    const auto theirs = state.remote_basepoints.funding_pubkey;
    funding.holder_key = holder == Party::Local ? ours : theirs;
    funding.counterparty_key = holder == Party::Local ? theirs : ours;
    return funding;
}

// The holder must be the party whose commitment this is, because commitment.point is mixed into
// the keys of both sides. Passing the wrong one swaps balances, dust limit, delay and keys, and
// yields a different transaction whose signatures do not match the peer's.
Result<CommitmentSpec> commitment_spec(const ChannelState& state, const ChannelKeys& keys,
                                       const Commitment& commitment, Party holder) {
    const auto ours = keys.basepoints();
    const auto& theirs = state.remote_basepoints;
    const bool local = holder == Party::Local;
    const auto& holder_base = local ? ours : theirs;
    const auto& counterparty_base = local ? theirs : ours;
    const auto& point = commitment.point;

    CommitmentSpec spec;
    spec.format = state.format;
    spec.funding = funding_for(state, keys, holder);
    // Chosen by who opened the channel, not by the holder, so both commitments get the same
    // obscurer.
    const auto& opener = state.is_funder ? ours : theirs;
    const auto& accepter = state.is_funder ? theirs : ours;
    spec.number_obscurer = commitment_number_obscurer(opener.payment_basepoint, accepter.payment_basepoint);
    spec.commitment_number = commitment.number;
    spec.feerate_per_kw = commitment.feerate_per_kw;
    spec.funder = side_of(state.is_funder ? Party::Local : Party::Remote, holder);
    spec.to_holder_msat = local ? commitment.local_msat : commitment.remote_msat;
    spec.to_counterparty_msat = local ? commitment.remote_msat : commitment.local_msat;
    spec.dust_limit_sat = local ? state.local_params.dust_limit_sat : state.remote_params.dust_limit_sat;
    // Each side's own outputs wait as long as the *other* side asked.
    spec.to_self_delay = local ? state.remote_params.to_self_delay : state.local_params.to_self_delay;

    // Built on the counterparty's basepoint, unlike the delayed key: the counterparty is the one
    // who may claim the outputs once the holder has revoked this commitment.
    auto revocation = derive_revocation_pubkey(counterparty_base.revocation_basepoint, point);
    auto delayed = derive_pubkey(holder_base.delayed_payment_basepoint, point);
    auto holder_htlc = derive_pubkey(holder_base.htlc_basepoint, point);
    auto counterparty_htlc = derive_pubkey(counterparty_base.htlc_basepoint, point);
    if (!revocation || !delayed || !holder_htlc || !counterparty_htlc)
        return fail("cannot derive the commitment keys of commitment " + std::to_string(commitment.number));
    spec.keys.revocation = *revocation;
    spec.keys.holder_delayed = *delayed;
    spec.keys.holder_htlc = *holder_htlc;
    spec.keys.counterparty_htlc = *counterparty_htlc;
    // Used as it is, without the per-commitment point, so the counterparty can spend its balance
    // knowing only its own payment key.
    spec.keys.counterparty_payment = counterparty_base.payment_basepoint;
    for (const auto& htlc : commitment.htlcs) {
        // Direction is relative to the holder: an HTLC we offered is Offered on our commitment and
        // Received on the remote one. Order is kept, so htlc_index in the built outputs also
        // indexes commitment.htlcs.
        spec.htlcs.push_back(CommitmentHtlc{htlc.offerer == holder ? HtlcDirection::Offered : HtlcDirection::Received,
                                            htlc.amount_msat, htlc.payment_hash, htlc.cltv_expiry});
    }
    return spec;
}

// Signs the funding spend first, then one signature per HTLC transaction, in the order
// build_htlc_txs returns them. Any failure drops the whole set, so no partial result gets out.
Result<CommitmentSignatures> sign_remote_commitment(const ChannelState& state, const ChannelKeys& keys,
                                                    const Commitment& commitment) {
    auto spec = commitment_spec(state, keys, commitment, Party::Remote);
    if (!spec) return std::unexpected(spec.error());
    auto tx = build_commitment_tx(*spec);
    if (!tx) return std::unexpected(tx.error());
    CommitmentSignatures out;
    auto signature = sign_funding_spend(tx->tx, spec->funding, keys.funding_key());
    if (!signature) return std::unexpected(signature.error());
    out.commitment = *signature;
    auto htlc_txs = build_htlc_txs(*spec, *tx);
    if (!htlc_txs) return std::unexpected(htlc_txs.error());
    if (htlc_txs->empty()) return out;
    // Our HTLC secret is tweaked with the remote commitment's point. Its public key has to equal
    // counterparty_htlc in the spec, the key written into the HTLC scripts.
    auto htlc_key = derive_privkey(keys.htlc_basepoint_secret(), commitment.point);
    if (!htlc_key) return std::unexpected(htlc_key.error());
    for (const auto& htlc_tx : *htlc_txs) {
        auto htlc_signature = sign_htlc_tx(htlc_tx, state.format, Side::Counterparty, *htlc_key);
        if (!htlc_signature) return std::unexpected(htlc_signature.error());
        out.htlcs.push_back(*htlc_signature);
    }
    return out;
}

// Mirror of sign_remote_commitment: rebuilds our own commitment and checks the peer's signatures
// against it. A difference in balances, feerate or HTLCs between the two sides therefore shows up
// as a signature that does not verify.
Result<void> verify_local_commitment(const ChannelState& state, const ChannelKeys& keys,
                                     const Commitment& commitment, const CommitmentSignatures& signatures) {
    const std::string number = std::to_string(commitment.number);
    auto spec = commitment_spec(state, keys, commitment, Party::Local);
    if (!spec) return std::unexpected(spec.error());
    auto tx = build_commitment_tx(*spec);
    if (!tx) return std::unexpected(tx.error());
    if (!verify_funding_spend(tx->tx, spec->funding, state.remote_basepoints.funding_pubkey, signatures.commitment))
        return fail("the signature of commitment " + number + " does not verify");
    auto htlc_txs = build_htlc_txs(*spec, *tx);
    if (!htlc_txs) return std::unexpected(htlc_txs.error());
    // Must precede the loop, which indexes signatures.htlcs by transaction. Trimmed HTLCs have no
    // output and no signature: with three HTLCs, one of them trimmed, two signatures are expected.
    if (htlc_txs->size() != signatures.htlcs.size())
        return fail("commitment " + number + " has " + std::to_string(htlc_txs->size()) + " HTLC outputs but " +
                    std::to_string(signatures.htlcs.size()) + " HTLC signatures came");
    if (htlc_txs->empty()) return {};
    auto their_htlc_key = derive_pubkey(state.remote_basepoints.htlc_basepoint, commitment.point);
    if (!their_htlc_key) return std::unexpected(their_htlc_key.error());
    for (std::size_t i = 0; i < htlc_txs->size(); ++i) {
        // Signatures are paired by position alone, so the peer has to send them in the order of
        // the HTLC transactions.
        if (!verify_htlc_tx((*htlc_txs)[i], state.format, Side::Counterparty, *their_htlc_key, signatures.htlcs[i]))
            return fail("HTLC signature " + std::to_string(i) + " of commitment " + number + " does not verify");
    }
    return {};
}

// The same sum that build_commitment_tx takes from the funder's balance, and the two must stay in
// step. Both anchors are counted even when the built transaction leaves one out.
std::uint64_t funder_fee_sat(CommitmentFormat format, std::uint32_t feerate_per_kw, std::size_t untrimmed_htlcs) {
    const std::uint64_t anchors = format == CommitmentFormat::Anchors ? 2 * ANCHOR_OUTPUT_SAT : 0;
    return commitment_fee_sat(feerate_per_kw, format, untrimmed_htlcs) + anchors;
}

// Takes the plain commitment number; secret_index turns it into the index under which the keys are
// derived.
Result<crypto::PublicKey> local_point(const ChannelKeys& keys, std::uint64_t number) {
    return keys.per_commitment_point(secret_index(number));
}

}  // namespace ln::channel
