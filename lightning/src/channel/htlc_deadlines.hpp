// When an HTLC must leave the channel for the chain, and the delays we ask of payers and of the
// hop before us so those moments always come in time. Every number follows from three
// assumptions about the chain (BOLT 2's reasoning for cltv_expiry_delta):
//   R: the deepest reorganisation a race on the chain may be decided by;
//   G: the blocks an unresponsive peer is given past a deadline before we close on it (a peer a
//      block behind us is not closed on for that);
//   S: the blocks a transaction of ours may wait between its broadcast and its first block.
// Going to the chain ourselves takes two transactions in a row (our commitment, then our HTLC
// transaction spending it), so where BOLT 2 counts one S we count two.
#pragma once

#include <cstdint>

namespace ln::channel {

inline constexpr std::uint32_t REORG_BLOCKS = 2;
inline constexpr std::uint32_t GRACE_BLOCKS = 2;
//! Blocks are irregular and fees spike; an HTLC transaction's fee is only raised by our wallet
//! coins, which may be short. Twelve blocks is the least BOLT 2 advises.
inline constexpr std::uint32_t CONFIRM_BLOCKS = 12;

//! An HTLC we fulfilled that the peer has not taken off the channel: we go to the chain this
//! many blocks before it expires. Our commitment and then our HTLC-success must confirm (2S), the
//! peer's commitment may show up only after a reorganisation (R), and our claim must be R deep
//! before the peer's timeout becomes valid; G stands for the peer's slow answer.
inline constexpr std::uint32_t FULFIL_DEADLINE_BLOCKS = 2 * REORG_BLOCKS + GRACE_BLOCKS + 2 * CONFIRM_BLOCKS;

//! An HTLC we offered that the peer has not removed: we go to the chain once the tip is this many
//! blocks past its expiry.
inline constexpr std::uint32_t OFFERED_GRACE_BLOCKS = GRACE_BLOCKS;

//! The least cltv_expiry_delta that keeps a forward safe: the outgoing HTLC expires at N; we go
//! to the chain at N+G and our commitment and HTLC-timeout take 2S, during which the next hop may
//! still take the HTLC with its preimage, which we may see only R blocks late (N+G+2S+R). From
//! then the incoming HTLC needs its own fulfil deadline and the G we give the hop before us.
inline constexpr std::uint32_t MIN_SAFE_CLTV_EXPIRY_DELTA =
    (GRACE_BLOCKS + 2 * CONFIRM_BLOCKS + REORG_BLOCKS) + GRACE_BLOCKS + FULFIL_DEADLINE_BLOCKS;

//! An HTLC paying one of our invoices is refused when it expires sooner than this: claimed at
//! once, it leaves the peer G blocks to take our fulfilment before the fulfil deadline.
inline constexpr std::uint32_t MIN_FINAL_BLOCKS_TO_EXPIRY = FULFIL_DEADLINE_BLOCKS + GRACE_BLOCKS;

//! What our invoices ask as min_final_cltv_expiry: the floor above plus the blocks a payer's view
//! of the tip may lag ours, or a block may come while the HTLC travels, without its HTLC being
//! refused for it.
inline constexpr std::uint32_t PAYER_TIP_LAG_BLOCKS = 3;
inline constexpr std::uint32_t INVOICE_MIN_FINAL_CLTV_EXPIRY =
    MIN_FINAL_BLOCKS_TO_EXPIRY + PAYER_TIP_LAG_BLOCKS;

//! At this tip an HTLC we fulfilled (expiring at `cltv_expiry`) and the peer still holds sends
//! the channel to the chain.
constexpr bool fulfilled_htlc_needs_chain(std::uint32_t tip, std::uint32_t cltv_expiry) {
    return std::uint64_t{tip} + FULFIL_DEADLINE_BLOCKS >= cltv_expiry;
}

//! At this tip an HTLC we offered (expiring at `cltv_expiry`) and the peer did not remove sends
//! the channel to the chain.
constexpr bool offered_htlc_needs_chain(std::uint32_t tip, std::uint32_t cltv_expiry) {
    return tip >= std::uint64_t{cltv_expiry} + OFFERED_GRACE_BLOCKS;
}

}  // namespace ln::channel
