// The commitment transaction of one side (its holder), built from a description of that
// commitment as a value: pure, no channel state. Also the obscured commitment number that the
// transaction carries in its locktime and sequence.
#pragma once

#include "bitcoin/transaction.hpp"
#include "channel/commitment_format.hpp"
#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace ln::channel {

//! Commitment numbers are 48 bits.
inline constexpr std::uint64_t MAX_COMMITMENT_NUMBER = (std::uint64_t{1} << 48) - 1;

//! The funding output every commitment and closing transaction spends. "Holder" is the side
//! whose transaction is built (for a closing transaction: the side building it).
struct ChannelFunding {
    bitcoin::OutPoint outpoint;
    std::uint64_t amount_sat = 0;
    crypto::PublicKey holder_key;
    crypto::PublicKey counterparty_key;

    //! The 2-of-2 witness script of the funding output.
    bitcoin::Script witness_script() const;
};

//! The per-commitment keys of the holder's commitment (BOLT 3 names in brackets).
struct CommitmentKeys {
    crypto::PublicKey revocation;            // revocationpubkey
    crypto::PublicKey holder_delayed;        // local_delayedpubkey
    crypto::PublicKey holder_htlc;           // local_htlcpubkey
    crypto::PublicKey counterparty_htlc;     // remote_htlcpubkey
    crypto::PublicKey counterparty_payment;  // remotepubkey (the counterparty's payment basepoint)
};

struct CommitmentHtlc {
    HtlcDirection direction = HtlcDirection::Offered;
    std::uint64_t amount_msat = 0;
    crypto::Bytes32 payment_hash{};
    std::uint32_t cltv_expiry = 0;
};

//! Everything one commitment transaction is made of, seen from its holder.
struct CommitmentSpec {
    CommitmentFormat format = CommitmentFormat::StaticRemoteKey;
    ChannelFunding funding;
    //! From commitment_number_obscurer(); the same for both sides' commitments.
    std::uint64_t number_obscurer = 0;
    std::uint64_t commitment_number = 0;
    std::uint32_t feerate_per_kw = 0;
    //! Who opened the channel: pays the commitment fee and the anchors.
    Side funder = Side::Holder;
    //! Balances before the fee and anchors are taken; with the HTLCs they make up the channel.
    std::uint64_t to_holder_msat = 0;
    std::uint64_t to_counterparty_msat = 0;
    //! The holder's dust_limit_satoshis.
    std::uint64_t dust_limit_sat = 0;
    //! How long the holder's own outputs wait (the to_self_delay the counterparty asked for).
    std::uint16_t to_self_delay = 0;
    CommitmentKeys keys;
    std::vector<CommitmentHtlc> htlcs;
};

enum class OutputKind { ToHolder, ToCounterparty, HolderAnchor, CounterpartyAnchor, Htlc };

struct CommitmentOutput {
    OutputKind kind = OutputKind::ToHolder;
    //! For Htlc outputs: the index of the HTLC in CommitmentSpec::htlcs.
    std::optional<std::size_t> htlc_index;
    //! The script a spender reveals; empty for the static_remotekey to_remote (P2WPKH).
    bitcoin::Script witness_script;
};

struct CommitmentTx {
    //! Unsigned (no witness); see add_funding_witness.
    bitcoin::Transaction tx;
    //! One entry per output of `tx`, in the same order.
    std::vector<CommitmentOutput> outputs;
    //! HTLCs (indices into CommitmentSpec::htlcs) that got no output.
    std::vector<std::size_t> trimmed_htlcs;
    //! The fee BOLT 3 charges the funder, and what the transaction actually leaves to miners
    //! (the base fee plus trimmed amounts, rounding and outputs lost to dust).
    std::uint64_t base_fee_sat = 0;
    std::uint64_t actual_fee_sat = 0;
};

//! The lower 48 bits of SHA-256(opener's payment_basepoint || accepter's payment_basepoint).
std::uint64_t commitment_number_obscurer(const crypto::PublicKey& opener_payment_basepoint,
                                         const crypto::PublicKey& accepter_payment_basepoint);

//! The commitment number a transaction carries, if its locktime and sequence have the
//! commitment form (upper bytes 0x20 and 0x80).
std::optional<std::uint64_t> commitment_number_of(const bitcoin::Transaction& tx,
                                                  std::uint64_t number_obscurer);

//! Builds the holder's commitment transaction: trims HTLCs and outputs below the dust limit,
//! takes the base fee (and the two anchors) from the funder, adds anchors, and orders outputs
//! by BIP 69 with the CLTV tie-break. A funder whose balance cannot cover the fee ends with no
//! output (BOLT 2 keeps a channel from getting there; the transaction stays well formed).
//! Fails if the balances and HTLCs do not add up to the funding amount, or if the commitment
//! number exceeds 48 bits.
Result<CommitmentTx> build_commitment_tx(const CommitmentSpec& spec);

}  // namespace ln::channel
