// The transactions that take our outputs after a channel ends on the chain (BOLT 5): a sweep of
// one claimed output to a script of our wallet, signed with the key its kind calls for, or, for an
// HTLC on our own commitment, the second-stage transaction the peer presigned, completed with our
// signature. Pure: keys and state in, a signed transaction out.
#pragma once

#include "channel/channel_keys.hpp"
#include "channel/channel_state.hpp"
#include "channel/onchain_close.hpp"
#include "lightning/result.hpp"

#include <functional>
#include <optional>

namespace ln::onchain {

//! Adds the wallet's coins to a transaction others signed part of so that it pays its fee: the
//! existing inputs bring `foreign_input_sats` and their witnesses will weigh `foreign_witness_weight`.
using FundFee = std::function<Result<bitcoin::Transaction>(bitcoin::Transaction tx, std::uint64_t foreign_input_sats,
                                                           std::size_t foreign_witness_weight)>;

//! The transaction taking `claim`, or nothing when the output is worth less than the fee that
//! takes it (at `feerate_per_kw`, paid from the output itself, to `destination`). Claims of HTLCs
//! we received need `preimage`. Fails when a key cannot be derived, the preimage is missing, or
//! the stored commitment no longer has the HTLC. An anchor channel's HTLC transactions carry no
//! fee of their own: `fund` adds it from the wallet before we sign.
Result<std::optional<bitcoin::Transaction>> build_claim_tx(const channel::ChannelState& state,
                                                           const channel::ChannelKeys& keys,
                                                           const channel::Claim& claim,
                                                           const bitcoin::Script& destination,
                                                           std::uint32_t feerate_per_kw,
                                                           const std::optional<crypto::Bytes32>& preimage,
                                                           const FundFee& fund);

//! Our latest commitment with both signatures: what a force close broadcasts.
Result<bitcoin::Transaction> signed_local_commitment(const channel::ChannelState& state,
                                                     const channel::ChannelKeys& keys);

//! A child of our anchor commitment `commitment` that brings the pair to `feerate_per_kw`: it spends
//! our anchor and coins of the wallet (`fund`, told the parent's shortfall) to a change output.
//! Fails when the commitment has no anchor of ours or the wallet cannot pay.
Result<bitcoin::Transaction> build_anchor_child(const channel::ChannelState& state, const channel::ChannelKeys& keys,
                                                const bitcoin::Transaction& commitment, std::uint32_t feerate_per_kw,
                                                const std::function<Result<bitcoin::Transaction>(
                                                    bitcoin::Transaction child, std::uint64_t extra_fee_sats)>& fund);

//! Whether `claim` is a kind that needs the payment preimage.
bool needs_preimage(const channel::Claim& claim);

}  // namespace ln::onchain
