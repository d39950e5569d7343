// From a channel's state to its commitment transactions: the description (CommitmentSpec) of our
// or the peer's commitment, signing the peer's and checking the peer's signature on ours.
#pragma once

#include "channel/channel_keys.hpp"
#include "channel/channel_state.hpp"
#include "channel/commitment_tx.hpp"

#include <vector>
#include "lightning/result.hpp"

namespace ln::channel {

//! The funding output seen from `holder`'s side.
ChannelFunding funding_for(const ChannelState& state, const ChannelKeys& keys, Party holder);

//! The CommitmentSpec of `commitment`, held by `holder`.
Result<CommitmentSpec> commitment_spec(const ChannelState& state, const ChannelKeys& keys,
                                       const Commitment& commitment, Party holder);

//! What commitment_signed carries: the funding input's signature and one per HTLC transaction,
//! in the commitment's output order.
struct CommitmentSignatures {
    crypto::CompactSignature commitment{};
    std::vector<crypto::CompactSignature> htlcs;
};

//! Our signatures of the peer's commitment and its HTLC transactions.
Result<CommitmentSignatures> sign_remote_commitment(const ChannelState& state, const ChannelKeys& keys,
                                                    const Commitment& commitment);
//! Checks the peer's signatures of our commitment and its HTLC transactions; an error says why
//! they are refused.
Result<void> verify_local_commitment(const ChannelState& state, const ChannelKeys& keys,
                                     const Commitment& commitment, const CommitmentSignatures& signatures);

//! What the funder pays on a commitment with `untrimmed_htlcs` HTLC outputs: the fee and, with
//! anchors, the two anchors.
std::uint64_t funder_fee_sat(CommitmentFormat format, std::uint32_t feerate_per_kw, std::size_t untrimmed_htlcs = 0);

//! Our per-commitment point of commitment `number`.
Result<crypto::PublicKey> local_point(const ChannelKeys& keys, std::uint64_t number);

}  // namespace ln::channel
