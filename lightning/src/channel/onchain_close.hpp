// A channel whose funding output was spent by a commitment transaction (ours or the peer's, current
// or revoked): what the spending transaction is, every output of it (and of the second-stage
// transactions after it) that is ours to take, and how far taking each one has got. Part of the
// channel's stored state, so a restart resumes exactly where it stopped and never takes an output
// twice.
#pragma once

#include "bitcoin/transaction.hpp"
#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/closing_wait.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ln::channel {

enum class CloseKind : std::uint8_t {
    //! Our latest commitment (we force-closed).
    LocalCommitment = 1,
    //! The peer's current commitment, or the one before it while not yet revoked.
    RemoteCommitment = 2,
    //! A commitment of the peer's that it had revoked: every output is ours.
    RevokedCommitment = 3,
    //! A cooperative closing transaction: its outputs pay our wallet directly.
    Cooperative = 4,
    //! A commitment we cannot place (the peer's, newer than we know after we lost state, or an old
    //! one of ours): only the output paid to our payment key is taken.
    Unknown = 5,
};

//! How an output is taken; says which key signs and what the witness holds.
enum class ClaimKind : std::uint8_t {
    //! A to_local-shaped output of our own (our commitment's to_local, our second-stage HTLC
    //! outputs): the delayed key after to_self_delay blocks.
    LocalDelayed = 1,
    //! Our to_remote on the peer's commitment: the payment basepoint key (a P2WPKH; with anchors a
    //! script waiting one block).
    RemotePayment = 2,
    //! An HTLC we offered, on our commitment: the peer's presigned HTLC-timeout after the expiry.
    LocalHtlcTimeout = 3,
    //! An HTLC the peer offered, on our commitment: the presigned HTLC-success with the preimage.
    LocalHtlcSuccess = 4,
    //! An HTLC we offered, on the peer's commitment: our HTLC key after the expiry.
    RemoteHtlcTimeout = 5,
    //! An HTLC the peer offered, on the peer's commitment: our HTLC key with the preimage.
    RemoteHtlcSuccess = 6,
    //! The to_local of a revoked commitment: the revocation key.
    RevokedToLocal = 7,
    //! An HTLC output of a revoked commitment: the revocation key.
    RevokedHtlc = 8,
    //! The output of the peer's HTLC transaction spending a revoked commitment: the revocation key.
    RevokedSecondStage = 9,
};

enum class ClaimStatus : std::uint8_t {
    //! Waiting for its time lock, its preimage or the transaction it spends to confirm.
    Waiting = 1,
    //! Our transaction taking it is signed, stored and sent; waiting for it to confirm.
    Broadcast = 2,
    //! Taken by our transaction, buried deep enough: done.
    Claimed = 3,
    //! Spent by someone else (the peer took the HTLC, or its second stage moved it on).
    SpentByPeer = 4,
    //! Worth less than the fee to take it.
    Dust = 5,
};

//! The HTLC an output carries.
struct ClaimHtlc {
    //! True when we offered it.
    bool offered_by_us = false;
    std::uint64_t id = 0;
    std::uint64_t amount_msat = 0;
    crypto::Bytes32 payment_hash{};
    std::uint32_t cltv_expiry = 0;
    bool operator==(const ClaimHtlc&) const = default;
};

struct Claim {
    ClaimKind kind = ClaimKind::LocalDelayed;
    bitcoin::OutPoint outpoint;
    std::uint64_t amount_sat = 0;
    //! The script the spend reveals; empty for a P2WPKH.
    std::vector<std::uint8_t> witness_script;
    //! The per-commitment point of the commitment whose keys sign it.
    crypto::PublicKey per_commitment_point;
    //! The number of that commitment (revoked claims look its secret up by it).
    std::uint64_t commitment_number = 0;
    //! Relative lock (blocks after the spent transaction confirms) and absolute lock (height).
    std::uint16_t csv = 0;
    std::uint32_t cltv = 0;
    std::optional<ClaimHtlc> htlc;

    ClaimStatus status = ClaimStatus::Waiting;
    //! The signed transaction taking it: stored before it is sent, sent again until it confirms.
    std::vector<std::uint8_t> sweep_tx;
    //! The transaction that spent it, and how deep it is (when confirmed).
    std::optional<bitcoin::Hash256> spent_by;
    std::uint32_t spend_confirmations = 0;
    //! Once the HTLC's payment record was settled from what happened on the chain.
    bool htlc_settled = false;
    //! What the transaction in sweep_tx pays (its own fee, and its feerate), and the height it
    //! was signed at: a replacement outbids it, at most once a block.
    std::uint64_t paid_fee_sat = 0;
    std::uint32_t paid_feerate_per_kw = 0;
    std::uint32_t paid_at_height = 0;
    //! Our earlier transactions taking it, replaced by sweep_tx: any of them may still confirm.
    std::vector<bitcoin::Hash256> replaced_txids;

    bool operator==(const Claim&) const = default;
};

struct OnchainClose {
    CloseKind kind = CloseKind::LocalCommitment;
    //! The transaction that spends the funding output (for our force close: signed before it is
    //! sent, sent again until it confirms).
    std::vector<std::uint8_t> spending_tx;
    bitcoin::Hash256 spending_txid{};
    //! Seen spending the funding output on the chain (false while our broadcast waits).
    bool seen_on_chain = false;
    std::uint32_t confirmations = 0;
    //! The commitment number the transaction carries, when it is a commitment.
    std::optional<std::uint64_t> commitment_number;
    std::vector<Claim> claims;
    //! Our anchor commitment's fee-paying child (when the chain asked more than the commitment
    //! pays): stored before it is sent, sent again while the commitment waits.
    std::vector<std::uint8_t> anchor_child;
    //! What the child pays (its own fee, and the feerate of the pair), and the height it was
    //! signed at: a replacement outbids it, at most once a block.
    std::uint64_t anchor_child_fee_sat = 0;
    std::uint32_t anchor_child_feerate_per_kw = 0;
    std::uint32_t anchor_child_height = 0;
    //! Our HTLCs the confirmed transaction carries no output for (below the dust limit, or never
    //! in it) whose failure went upstream once it was deep enough: each is failed once, also
    //! across restarts.
    std::vector<std::uint64_t> failed_without_output;

    bool operator==(const OnchainClose&) const = default;
};

//! A claim counts as settled once its spend is this deep: the wallet shows the money back and the
//! payments it decides are settled.
inline constexpr std::uint32_t CLAIM_SAFE_DEPTH = 6;
//! Our HTLCs without an output on the confirmed commitment are failed upstream once it is this
//! deep: the same depth at which a timed-out HTLC is, since only a reorganisation deeper than
//! that could bring back a commitment on which the peer takes the HTLC with its preimage, and
//! the forwarding delay leaves the hop before us far more than these blocks.
inline constexpr std::uint32_t FAIL_WITHOUT_OUTPUT_DEPTH = CLAIM_SAFE_DEPTH;

//! What settled a close is watched until it is this deep ("irrevocably resolved"): a deeper
//! reorganisation than anyone plans for. Until then a reorganisation is followed (a claim goes back
//! to waiting and is taken again; a commitment put in the place of a cooperative close is answered).
inline constexpr std::uint32_t IRREVOCABLE_DEPTH = 100;

//! Whether the claim is done at `depth`: its spend that deep, or nothing to take.
bool claim_settled(const Claim& claim, std::uint32_t depth);

//! Whether the close is over for the wallet: every output settled (our second stages followed to
//! the claim on their own output) and the transaction spending the funding deep enough (a
//! cooperative close's outputs pay the wallet, which counts them from their first confirmation).
bool resolved_for_wallet(const OnchainClose& close);

//! Whether no reorganisation we guard against can undo the close any more: all of it
//! `IRREVOCABLE_DEPTH` deep. Only then is the channel let go.
bool irrevocably_resolved(const OnchainClose& close);

//! The kind in words, for logs and the channel list.
std::string_view close_kind_name(CloseKind kind);

//! What is still on its way back to the wallet: outputs of ours whose sweep to the wallet has not
//! been sent yet (once sent, the wallet counts it as unconfirmed: no amount is counted twice).
std::uint64_t claimable_sats(const OnchainClose& close);

//! What the close waits for next, with the amount and the blocks left, for the channel list.
ClosingWait onchain_wait(const OnchainClose& close, std::uint32_t tip_height);

//! The same in English words ("our 49000 sat can be taken in 140 blocks"), for logs and lnnode.
std::string describe_onchain_wait(const OnchainClose& close, std::uint32_t tip_height);

}  // namespace ln::channel
