// The witness scripts of BOLT 3: the 2-of-2 funding output, the commitment outputs (to_local,
// to_remote, anchors, offered and received HTLCs) and the output of the second-stage HTLC
// transactions. Keys are the already derived per-commitment keys.
#pragma once

#include "bitcoin/script.hpp"
#include "channel/commitment_format.hpp"
#include "crypto/hash.hpp"
#include "crypto/secp256k1.hpp"

#include <cstdint>

namespace ln::channel {

//! `2 <lesser key> <greater key> 2 OP_CHECKMULTISIG`, keys compared in compressed form.
bitcoin::Script funding_script(const crypto::PublicKey& a, const crypto::PublicKey& b);

//! The holder's delayed output, also the output of HTLC-timeout/success transactions: the
//! revocation key at once, or the delayed key after `to_self_delay` blocks.
bitcoin::Script to_local_script(const crypto::PublicKey& revocation, std::uint16_t to_self_delay,
                                const crypto::PublicKey& holder_delayed);

//! The witness script of the anchors to_remote output: `<key> OP_CHECKSIGVERIFY 1 OP_CSV`.
//! (With static_remotekey to_remote is a P2WPKH and has no witness script.)
bitcoin::Script anchors_to_remote_script(const crypto::PublicKey& counterparty_payment);

//! An anchor: the funding key at once, anyone after 16 blocks.
bitcoin::Script anchor_script(const crypto::PublicKey& funding_key);

//! The HTLC output of a commitment for an HTLC the holder offered (`Offered`) or received.
//! With anchors, the counterparty's branches wait one block (`1 OP_CSV OP_DROP`).
bitcoin::Script htlc_script(CommitmentFormat format, HtlcDirection direction,
                            const crypto::PublicKey& revocation, const crypto::PublicKey& holder_htlc,
                            const crypto::PublicKey& counterparty_htlc, const crypto::Bytes32& payment_hash,
                            std::uint32_t cltv_expiry);

}  // namespace ln::channel
