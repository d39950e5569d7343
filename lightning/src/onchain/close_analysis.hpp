// What a transaction spending a channel's funding output means for us (BOLT 5): which commitment
// it is, and every output of it that is ours to take, with how it is taken. Pure: the channel's
// stored state and keys in, an OnchainClose out.
#pragma once

#include "channel/channel_keys.hpp"
#include "channel/channel_state.hpp"
#include "channel/onchain_close.hpp"
#include "lightning/result.hpp"

#include <functional>
#include <optional>
#include <vector>

namespace ln::onchain {

//! The HTLCs of the peer's revoked commitment `number`, as stored when the peer revoked it
//! (nothing when it had none).
using RevokedHtlcs = std::function<std::vector<channel::Htlc>(std::uint64_t number)>;

//! Places `tx` (which spends the channel's funding output) and lists our claims on its outputs.
//! Fails only when the channel's own keys cannot be derived (a broken stored state).
Result<channel::OnchainClose> analyse_funding_spend(const channel::ChannelState& state,
                                                   const channel::ChannelKeys& keys,
                                                   const bitcoin::Transaction& tx,
                                                   const RevokedHtlcs& revoked_htlcs);

//! The claims on the outputs of a second-stage HTLC transaction that spent the HTLC output of
//! `htlc_claim`: ours after the delay when the commitment was ours, ours at once by the
//! revocation key when it was a revoked commitment of the peer's. With anchors the peer may spend
//! several HTLC outputs in one transaction and add inputs and outputs of its own: every output
//! paying the commitment's delayed script is listed (the same ones for each HTLC output it spent),
//! the peer's own outputs are not. Nothing for other cases (the peer's HTLC transactions on its
//! valid commitment pay the peer).
std::vector<channel::Claim> second_stage_claims(const channel::ChannelState& state, const channel::ChannelKeys& keys,
                                                const channel::OnchainClose& close,
                                                const channel::Claim& htlc_claim,
                                                const bitcoin::Transaction& spender);

//! The preimage a spend of an HTLC output reveals (the peer's HTLC-success or its claim of our
//! offered HTLC on our commitment): the 32-byte witness item that hashes to the payment hash.
std::optional<crypto::Bytes32> revealed_preimage(const bitcoin::Transaction& spender,
                                                 const crypto::Bytes32& payment_hash);

}  // namespace ln::onchain
