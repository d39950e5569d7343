// A channel closing on the chain as stored: what each transaction of ours paid (the next one
// outbids it) survives a restart, and a state stored before those were kept still reads.
#include "channel_pair.hpp"

#include "channel/state_codec.hpp"

#include <gtest/gtest.h>

namespace {

using namespace ln::channel;
using namespace ln::channel::test;

struct TestPair : ChannelPair {
    TestPair() : ChannelPair([](const std::string& problem) { ADD_FAILURE() << problem; }) {}
};

ChannelState closing_state() {
    TestPair pair;
    pair.open(500'000, 0, CommitmentFormat::Anchors);
    ChannelState s = pair.alice.state;
    s.local_announcement.reset();
    s.remote_announcement.reset();
    s.phase = Phase::OnChain;
    OnchainClose close;
    close.spending_tx = {1, 2, 3};
    close.spending_txid.fill(0x42);
    close.anchor_child = {4, 5, 6};
    s.onchain = close;
    return s;
}

TEST(OnchainStateCodec, WhatOurTransactionsPaidIsKept) {
    ChannelState s = closing_state();
    s.onchain->anchor_child_fee_sat = 12'345;
    s.onchain->anchor_child_feerate_per_kw = 31'250;
    s.onchain->anchor_child_height = 812;
    Claim claim;
    claim.outpoint.txid.fill(0x42);
    claim.amount_sat = 50'000;
    claim.per_commitment_point = s.remote_basepoints.funding_pubkey;
    claim.status = ClaimStatus::Broadcast;
    claim.sweep_tx = {7, 8};
    claim.paid_fee_sat = 40'000;
    claim.paid_feerate_per_kw = 62'500;
    claim.paid_at_height = 813;
    claim.replaced_txids = {ln::bitcoin::Hash256{}, ln::bitcoin::Hash256{}};
    claim.replaced_txids[1].fill(0x07);
    s.onchain->claims = {claim};
    const auto bytes = serialize_state(s);
    auto read = parse_state(bytes);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->onchain, s.onchain);
}

TEST(OnchainStateCodec, AStateStoredBeforeFeesWereKeptStillReads) {
    const ChannelState s = closing_state();
    auto bytes = serialize_state(s);
    // Format 4 ended the close with its anchor's child; format 5 adds what the child paid and the
    // count of HTLCs failed for want of an output (none here). The two announcement flags follow.
    constexpr std::size_t added_in_5 = 8 + 4 + 4 + 4;
    ASSERT_GT(bytes.size(), added_in_5 + 2);
    bytes.erase(bytes.end() - 2 - added_in_5, bytes.end() - 2);
    bytes[0] = 4;
    auto read = parse_state(bytes);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(read->onchain, s.onchain);
    EXPECT_EQ(read->onchain->anchor_child_fee_sat, 0u);
}

}  // namespace
