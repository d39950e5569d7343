// Signing and checking the inputs of channel transactions (BIP 143): the funding input of
// commitment and closing transactions, and the commitment input of HTLC transactions, plus the
// witnesses that complete them. Signatures travel as 64-byte compact values, as peers send
// them; the hash type is implied by what is signed and by whom.
#pragma once

#include "bitcoin/transaction.hpp"
#include "channel/commitment_tx.hpp"
#include "channel/htlc_tx.hpp"
#include "crypto/secp256k1.hpp"
#include "lightning/result.hpp"

#include <cstdint>
#include <optional>

namespace ln::channel {

//! Our signature (SIGHASH_ALL) over input 0 of a commitment or closing transaction, which
//! spends `funding`.
Result<crypto::CompactSignature> sign_funding_spend(const bitcoin::Transaction& tx,
                                                    const ChannelFunding& funding,
                                                    const crypto::PrivateKey& funding_key);

//! Checks a signature over input 0 of a transaction spending `funding` by `signer` (one of the
//! funding keys). High-S signatures are refused: the transaction would not relay.
bool verify_funding_spend(const bitcoin::Transaction& tx, const ChannelFunding& funding,
                          const crypto::PublicKey& signer, const crypto::CompactSignature& signature);

//! Completes input 0 with `0 <sig for the lesser key> <sig for the greater key> <script>`.
Result<void> add_funding_witness(bitcoin::Transaction& tx, const ChannelFunding& funding,
                                 const crypto::CompactSignature& holder_signature,
                                 const crypto::CompactSignature& counterparty_signature);

//! The hash type of a signature over an HTLC transaction: the holder signs everything; the
//! counterparty signs SIGHASH_SINGLE|ANYONECANPAY with anchors (so the holder can add fee
//! inputs and outputs), SIGHASH_ALL otherwise.
std::uint8_t htlc_sighash_type(CommitmentFormat format, Side signer);

//! A signature over the input of an HTLC transaction by `signer`'s HTLC key.
Result<crypto::CompactSignature> sign_htlc_tx(const HtlcTx& htlc_tx, CommitmentFormat format, Side signer,
                                              const crypto::PrivateKey& htlc_key);

//! Checks `signer`'s signature over the input of an HTLC transaction (low-S required).
bool verify_htlc_tx(const HtlcTx& htlc_tx, CommitmentFormat format, Side signer,
                    const crypto::PublicKey& htlc_key, const crypto::CompactSignature& signature);

//! Completes the input of an HTLC transaction: `0 <counterparty sig> <holder sig> <preimage or
//! empty> <script>`. HTLC-success needs the preimage of its payment hash; HTLC-timeout takes
//! none.
Result<void> add_htlc_witness(HtlcTx& htlc_tx, CommitmentFormat format,
                              const crypto::CompactSignature& counterparty_signature,
                              const crypto::CompactSignature& holder_signature,
                              const std::optional<crypto::Bytes32>& payment_preimage);

}  // namespace ln::channel
