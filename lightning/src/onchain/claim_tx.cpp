/*
 * Builds and signs the transactions that bring a closed channel's funds back to us. Claims on HTLC
 * outputs of our own commitment go to second_stage, which rebuilds that commitment from the stored
 * state and completes the matching HTLC transaction; the other kinds go to sweep, which spends one
 * output to one script. Both take their key from signing_key. The commitment itself and the child
 * that raises its fee are built by separate functions. Errors from the lower layers are passed up,
 * while an empty optional means the output does not pay for its own sweep.
 */
#include "onchain/claim_tx.hpp"

#include "bitcoin/script.hpp"
#include "bitcoin/sighash.hpp"
#include "channel/commitment_tx.hpp"
#include "channel/commitments.hpp"
#include "channel/htlc_tx.hpp"
#include "channel/keys.hpp"
#include "channel/scripts.hpp"
#include "channel/fees.hpp"
#include "channel/tx_signatures.hpp"
#include "wallet/coin_selection.hpp"

namespace ln::onchain {
namespace {

using channel::Claim;
using channel::ClaimKind;

// Picks the private key that the claimed output's script checks. The delayed and HTLC keys are
// basepoint secrets tweaked with the claim's per-commitment point, and the payment key is used
// untweaked. The revoked kinds also need the secret the peer revealed for that commitment number,
// so they fail when it is not stored.
Result<crypto::PrivateKey> signing_key(const channel::ChannelState& state, const channel::ChannelKeys& keys,
                                       const Claim& claim) {
    switch (claim.kind) {
        case ClaimKind::LocalDelayed:
            return channel::derive_privkey(keys.delayed_payment_basepoint_secret(), claim.per_commitment_point);
        case ClaimKind::RemotePayment:
            return keys.payment_basepoint_secret();
        case ClaimKind::LocalHtlcTimeout:
        case ClaimKind::LocalHtlcSuccess:
        case ClaimKind::RemoteHtlcTimeout:
        case ClaimKind::RemoteHtlcSuccess:
            return channel::derive_privkey(keys.htlc_basepoint_secret(), claim.per_commitment_point);
        case ClaimKind::RevokedToLocal:
        case ClaimKind::RevokedHtlc:
        case ClaimKind::RevokedSecondStage: {
            auto secret = state.remote_secrets.lookup(channel::secret_index(claim.commitment_number));
            if (!secret) return fail("no revealed secret for commitment " + std::to_string(claim.commitment_number));
            return channel::derive_revocation_privkey(keys.revocation_basepoint_secret(), *secret);
        }
    }
    return fail("unknown claim kind");
}

//! The sequence of the sweep's input: the relative lock, or a value that lets the locktime work.
std::uint32_t input_sequence(const Claim& claim) {
    // A csv of 144 makes the input wait until the spent output is 144 blocks deep. With csv 0 the
    // value sets no relative lock, yet is not final, so lock_time still counts and the fee can be
    // replaced.
    return claim.csv > 0 ? claim.csv : bitcoin::SEQUENCE_RBF;
}

//! The witness after the signature (and before the script) that picks the branch to spend.
Result<std::vector<std::vector<std::uint8_t>>> branch_items(const Claim& claim, const crypto::PrivateKey& key,
                                                            const std::optional<crypto::Bytes32>& preimage) {
    switch (claim.kind) {
        // The double braces make a list holding one empty item, not an empty list. In the delayed
        // script it is the false that selects the delay branch; in the HTLC script its length is
        // not 32, which selects the timeout branch.
        case ClaimKind::LocalDelayed:
        case ClaimKind::RemoteHtlcTimeout:
            return std::vector<std::vector<std::uint8_t>>{{}};
        case ClaimKind::RemotePayment:
            if (claim.witness_script.empty()) {
                const auto pub = key.public_key().bytes();
                return std::vector<std::vector<std::uint8_t>>{{pub.begin(), pub.end()}};
            }
            // The anchor format's script has no branches: the signature alone satisfies it.
            return std::vector<std::vector<std::uint8_t>>{};
        case ClaimKind::RemoteHtlcSuccess:
            // The hash is compared here because the script compares it too: a wrong preimage would
            // give a transaction the network rejects.
            if (!preimage || !claim.htlc || crypto::sha256(*preimage) != claim.htlc->payment_hash)
                return fail("taking an HTLC the peer offered needs its preimage");
            return std::vector<std::vector<std::uint8_t>>{{preimage->begin(), preimage->end()}};
        case ClaimKind::RevokedToLocal:
        case ClaimKind::RevokedSecondStage:
            // The single byte 1 is true for the script's IF and so selects the revocation branch.
            return std::vector<std::vector<std::uint8_t>>{{1}};
        case ClaimKind::RevokedHtlc: {
            // The HTLC script compares this item's hash with that of the revocation key, so the
            // public key itself selects the penalty branch.
            const auto pub = key.public_key().bytes();
            return std::vector<std::vector<std::uint8_t>>{{pub.begin(), pub.end()}};
        }
        case ClaimKind::LocalHtlcTimeout:
        case ClaimKind::LocalHtlcSuccess:
            break;
    }
    return fail("this claim is taken by a second-stage transaction");
}

// Writes the witness of input 0 from scratch, so it can be called again after the output value
// changes.
Result<void> sign_sweep(bitcoin::Transaction& tx, const Claim& claim, const crypto::PrivateKey& key,
                        const std::vector<std::vector<std::uint8_t>>& branch) {
    if (claim.witness_script.empty()) {
        return bitcoin::sign_p2wpkh_input(tx, 0, key, claim.amount_sat);
    }
    // The segwit digest commits to the spent amount, so a wrong amount_sat would make the
    // signature invalid. The script goes last in the witness, where P2WSH expects it.
    auto digest = bitcoin::segwit_v0_sighash(tx, 0, claim.witness_script, claim.amount_sat);
    if (!digest) return std::unexpected(digest.error());
    auto& witness = tx.inputs[0].witness;
    witness.clear();
    witness.push_back(bitcoin::sign_with_hash_type(key, *digest, bitcoin::SIGHASH_ALL));
    for (const auto& item : branch) witness.push_back(item);
    witness.push_back(claim.witness_script);
    return {};
}

// Signs twice: once with the full amount as output to learn the weight, then with the fee taken
// off. The output value has a fixed width, so changing it does not change the weight.
Result<std::optional<bitcoin::Transaction>> sweep(const channel::ChannelState& state,
                                                  const channel::ChannelKeys& keys, const Claim& claim,
                                                  const bitcoin::Script& destination, std::uint32_t feerate_per_kw,
                                                  const std::optional<crypto::Bytes32>& preimage) {
    auto key = signing_key(state, keys, claim);
    if (!key) return std::unexpected(key.error());
    auto branch = branch_items(claim, *key, preimage);
    if (!branch) return std::unexpected(branch.error());

    bitcoin::Transaction tx;
    // Relative locks in the input's sequence are enforced only from version 2 on.
    tx.version = 2;
    tx.lock_time = claim.cltv;
    tx.inputs.push_back(bitcoin::TxIn{claim.outpoint, {}, input_sequence(claim), {}});
    tx.outputs.push_back(bitcoin::TxOut{claim.amount_sat, destination});
    if (auto signed_once = sign_sweep(tx, claim, *key, *branch); !signed_once)
        return std::unexpected(signed_once.error());
    // A signature may come out one byte longer on the second signing: count the longest.
    const std::uint64_t weight = tx.weight() + 1;
    // Rounds up so that the feerate is never undercut: weight 483 at 253 per kw is 122.199, which
    // becomes 123 sat.
    const std::uint64_t fee = (weight * feerate_per_kw + 999) / 1000;
    // Adding on the right avoids an unsigned underflow when the fee exceeds the amount. With a fee
    // of 123 and a dust limit of 294, an output of 416 sat is left alone, while 417 is swept and
    // pays out 294.
    if (claim.amount_sat < fee + wallet::dust_limit(destination)) return std::optional<bitcoin::Transaction>{};
    tx.outputs[0].value = claim.amount_sat - fee;
    // SIGHASH_ALL covers the outputs, so the new value invalidates the first signature.
    if (auto signed_twice = sign_sweep(tx, claim, *key, *branch); !signed_twice)
        return std::unexpected(signed_twice.error());
    return std::optional<bitcoin::Transaction>{std::move(tx)};
}

//! Our commitment's HTLC transaction for the output `claim` takes, with both signatures.
// What an HTLC transaction's witness weighs at most: the item count, the empty item, two signatures,
// a preimage, the script (with its length).
std::size_t htlc_witness_weight(const Claim& claim) {
    // The fixed parts add up to 186, so a script of 140 bytes gives 326. Witness bytes weigh one
    // unit each. A timeout is counted as if it carried a preimage, which keeps this an upper bound
    // for both kinds.
    return 1 + 1 + 2 * (1 + 73) + 1 + 32 + 3 + claim.witness_script.size();
}

// Rebuilds our commitment and its HTLC transactions, finds the one that spends the claimed output,
// and adds our signature to the peer's stored one.
Result<std::optional<bitcoin::Transaction>> second_stage(const channel::ChannelState& state,
                                                         const channel::ChannelKeys& keys, const Claim& claim,
                                                         const std::optional<crypto::Bytes32>& preimage,
                                                         const FundFee& fund) {
    auto spec = channel::commitment_spec(state, keys, state.local, channel::Party::Local);
    if (!spec) return std::unexpected(spec.error());
    auto built = channel::build_commitment_tx(*spec);
    if (!built) return std::unexpected(built.error());
    // The peer's HTLC signatures commit to outputs of one exact commitment; against another txid
    // they would be worthless.
    if (built->tx.txid() != claim.outpoint.txid)
        return fail("our stored commitment is not the one on the chain");
    auto htlc_txs = channel::build_htlc_txs(*spec, *built);
    if (!htlc_txs) return std::unexpected(htlc_txs.error());
    // Signatures are paired with transactions by position below, so the counts must agree before
    // indexing.
    if (htlc_txs->size() != state.local.htlc_signatures.size())
        return fail("the stored HTLC signatures do not match our commitment");
    for (std::size_t i = 0; i < htlc_txs->size(); ++i) {
        auto& htlc_tx = (*htlc_txs)[i];
        if (htlc_tx.commitment_output != claim.outpoint.index) continue;
        if (state.format == channel::CommitmentFormat::Anchors) {
            // The peer signed only its input and output: the fee comes from inputs of ours.
            if (!fund) return fail("an anchor channel's HTLC transaction needs a fee from the wallet");
            // The wallet may add inputs and outputs, but the HTLC's input and output must keep
            // matching positions, because the peer's signature ties them together. Our own
            // signature comes after this, over the finished transaction.
            auto funded = fund(std::move(htlc_tx.tx), htlc_tx.input_amount_sat, htlc_witness_weight(claim));
            if (!funded) return std::unexpected(funded.error());
            htlc_tx.tx = std::move(*funded);
        }
        auto key = signing_key(state, keys, claim);
        if (!key) return std::unexpected(key.error());
        auto ours = channel::sign_htlc_tx(htlc_tx, state.format, channel::Side::Holder, *key);
        if (!ours) return std::unexpected(ours.error());
        // A timeout gets no preimage even if the caller passed one.
        const bool success = claim.kind == ClaimKind::LocalHtlcSuccess;
        auto witnessed = channel::add_htlc_witness(htlc_tx, state.format, state.local.htlc_signatures[i], *ours,
                                                   success ? preimage : std::nullopt);
        if (!witnessed) return std::unexpected(witnessed.error());
        return std::optional<bitcoin::Transaction>{std::move(htlc_tx.tx)};
    }
    return fail("our commitment has no HTLC output " + std::to_string(claim.outpoint.index));
}

}  // namespace

Result<bitcoin::Transaction> signed_local_commitment(const channel::ChannelState& state,
                                                     const channel::ChannelKeys& keys) {
    auto spec = channel::commitment_spec(state, keys, state.local, channel::Party::Local);
    if (!spec) return std::unexpected(spec.error());
    auto built = channel::build_commitment_tx(*spec);
    if (!built) return std::unexpected(built.error());
    auto ours = channel::sign_funding_spend(built->tx, spec->funding, keys.funding_key());
    if (!ours) return std::unexpected(ours.error());
    auto witnessed = channel::add_funding_witness(built->tx, spec->funding, *ours, state.local.signature);
    if (!witnessed) return std::unexpected(witnessed.error());
    return std::move(built->tx);
}

Result<bitcoin::Transaction> build_anchor_child(
    const channel::ChannelState& state, const channel::ChannelKeys& keys, const bitcoin::Transaction& commitment,
    std::uint32_t feerate_per_kw,
    const std::function<Result<bitcoin::Transaction>(bitcoin::Transaction child, std::uint64_t extra_fee_sats)>& fund) {
    const auto script = channel::anchor_script(keys.basepoints().funding_pubkey);
    const auto script_pubkey = bitcoin::p2wsh_script_for(script);
    std::optional<std::uint32_t> anchor;
    std::uint64_t paid_out = 0;
    // One pass both totals the outputs, to derive the parent's fee, and finds our anchor by its
    // script.
    for (std::size_t i = 0; i < commitment.outputs.size(); ++i) {
        paid_out += commitment.outputs[i].value;
        if (commitment.outputs[i].script_pubkey == script_pubkey) anchor = static_cast<std::uint32_t>(i);
    }
    if (!anchor) return fail("the commitment has no anchor of ours");
    const std::uint64_t parent_fee = state.funding_sat > paid_out ? state.funding_sat - paid_out : 0;
    // A parent of weight 1124 at 2500 per kw should pay 2810 sat; if it pays 284, the shortfall is
    // 2526. A parent that already pays enough gives 0.
    const std::uint64_t parent_target = (commitment.weight() * feerate_per_kw + 999) / 1000;
    const std::uint64_t shortfall = parent_target > parent_fee ? parent_target - parent_fee : 0;

    bitcoin::Transaction child;
    child.version = 2;
    // The anchor goes in as input 0, and fund must leave it there: the signature below is made for
    // that index.
    child.inputs.push_back(bitcoin::TxIn{{commitment.txid(), *anchor}, {}, bitcoin::SEQUENCE_RBF, {}});
    auto funded = fund(std::move(child), shortfall);
    if (!funded) return std::unexpected(funded.error());
    if (funded->outputs.empty()) return fail("the wallet's coins are too small to pay for the anchor's child");
    // Signed only after funding, since the digest covers all inputs and outputs. Filling in this
    // witness does not disturb signatures on the wallet's inputs, because they do not cover
    // witness data.
    auto digest = bitcoin::segwit_v0_sighash(*funded, 0, script, channel::ANCHOR_OUTPUT_SAT);
    if (!digest) return std::unexpected(digest.error());
    funded->inputs[0].witness = {bitcoin::sign_with_hash_type(keys.funding_key(), *digest, bitcoin::SIGHASH_ALL),
                                 {script.begin(), script.end()}};
    return funded;
}

bool needs_preimage(const Claim& claim) {
    return claim.kind == ClaimKind::LocalHtlcSuccess || claim.kind == ClaimKind::RemoteHtlcSuccess;
}

Result<std::optional<bitcoin::Transaction>> build_claim_tx(const channel::ChannelState& state,
                                                           const channel::ChannelKeys& keys, const Claim& claim,
                                                           const bitcoin::Script& destination,
                                                           std::uint32_t feerate_per_kw,
                                                           const std::optional<crypto::Bytes32>& preimage,
                                                           const FundFee& fund) {
    // Destination and feerate are not passed on: the presigned transaction already fixes where the
    // HTLC's value goes and, outside anchor channels, its fee.
    if (claim.kind == ClaimKind::LocalHtlcTimeout || claim.kind == ClaimKind::LocalHtlcSuccess)
        return second_stage(state, keys, claim, preimage, fund);
    return sweep(state, keys, claim, destination, feerate_per_kw, preimage);
}

}  // namespace ln::onchain
