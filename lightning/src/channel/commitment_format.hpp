// The words every commitment builder shares: which kind of commitment, which side, which way an
// HTLC goes. A commitment is always described from its holder's point of view (the side that
// can broadcast it); BOLT 3 calls the holder "local" and the other side "remote".
#pragma once

namespace ln::channel {

//! The commitment shapes we build: `option_static_remotekey` (to_remote is a plain P2WPKH) and
//! `option_anchors_zero_fee_htlc_tx` (two anchors, CSV-locked to_remote, fee-less HTLC
//! transactions signed SIGHASH_SINGLE|ANYONECANPAY by the counterparty).
enum class CommitmentFormat { StaticRemoteKey, Anchors };

enum class Side { Holder, Counterparty };

//! Offered: the holder pays it (its output times out back to the holder through HTLC-timeout).
//! Received: the holder is paid by it (claimed with the preimage through HTLC-success).
enum class HtlcDirection { Offered, Received };

}  // namespace ln::channel
