// By when each claim must confirm, and what it is worth: the inputs of the fee policy
// (fee_bump.hpp) for a channel closed on the chain. Pure.
#pragma once

#include "channel/onchain_close.hpp"

#include <cstdint>
#include <functional>
#include <optional>

namespace ln::onchain {

//! Blocks after our HTLC's expiry that its timeout may still confirm in: the incoming HTLC it was
//! forwarded for expires at least one of our CLTV deltas later, and the upstream must be failed
//! before that with room to spare (BOLT 2's reasoning: about 12 blocks to get a transaction
//! confirmed).
inline constexpr std::uint32_t OFFERED_HTLC_WINDOW_BLOCKS = 12;

bool is_penalty(channel::ClaimKind kind);

//! The height by which `claim`'s transaction must be in a block; none when nobody can take the
//! output from us. `parent_height` is the height of the block holding the transaction it spends
//! (none while unconfirmed), `tip` the chain's, `peer_to_self_delay` the delay on the peer's own
//! outputs (what bounds a penalty).
std::optional<std::uint32_t> claim_deadline(const channel::Claim& claim, std::optional<std::uint32_t> parent_height,
                                            std::uint32_t tip, std::uint16_t peer_to_self_delay);

//! The most a transaction taking `claim` may pay in fees: what it saves.
std::uint64_t value_at_stake(const channel::Claim& claim);

//! What rides on a commitment confirming.
struct CommitmentStake {
    //! A block before the earliest deadline of our HTLCs on it (their transactions wait a block
    //! after it); none when it carries none we take.
    std::optional<std::uint32_t> deadline;
    //! The most its child may pay: half what those HTLCs are worth (their own transactions may
    //! need the other half); with none, what all our outputs on it are worth.
    std::uint64_t value_sat = 0;
};

//! The stake of the commitment `close` is about, counting the HTLC claims we mean to take
//! (`takes`: those we offered, those we have the preimage of).
CommitmentStake commitment_stake(const channel::OnchainClose& close,
                                 const std::function<bool(const channel::Claim&)>& takes);

}  // namespace ln::onchain
