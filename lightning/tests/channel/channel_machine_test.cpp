// The channel state machine driven against itself in memory: opening in both formats, the
// commitment dance with fee updates, reconnection and restarts at every step, cooperative
// close, and the refusals a peer's bad values must meet.
#include "channel_pair.hpp"

#include "channel/dust_exposure.hpp"
#include "channel/htlc_deadlines.hpp"

#include "onchain/claim_tx.hpp"
#include "onchain/close_analysis.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

using namespace ln::channel;
using namespace ln::channel::test;

// A pair whose problems fail the running test.
struct TestPair : ChannelPair {
    TestPair() : ChannelPair([](const std::string& problem) { ADD_FAILURE() << problem; }) {}
};

void expect_agreement(const ChannelPair& pair) {
    for (const auto& problem : agreement_problems(pair)) ADD_FAILURE() << problem;
}

template <class E>
const E* find_event(const Peer& side) {
    for (const auto& e : side.events)
        if (const auto* found = std::get_if<E>(&e)) return found;
    return nullptr;
}

TEST(ChannelMachine, OpensInBothFormats) {
    for (auto format : {CommitmentFormat::StaticRemoteKey, CommitmentFormat::Anchors}) {
        SCOPED_TRACE(format == CommitmentFormat::Anchors ? "anchors" : "static_remotekey");
        TestPair pair;
        pair.open(500'000, 20'000'000, format);
        expect_agreement(pair);
        EXPECT_EQ(pair.alice.state.format, format);
        EXPECT_EQ(pair.bob.state.format, format);
        EXPECT_EQ(pair.alice.state.channel_id, pair.bob.state.channel_id);
        EXPECT_EQ(pair.bob.state.local.local_msat, 20'000'000u);
        EXPECT_TRUE(pair.alice.saw<ChannelOpened>());
        EXPECT_TRUE(pair.bob.saw<ChannelOpened>());
        EXPECT_EQ(pair.alice.state.remote_alias, 77u);
        EXPECT_EQ(pair.bob.state.remote_alias, 99u);
    }
}

TEST(ChannelMachine, FundingIsBroadcastOnlyAfterTheSignedStateIsStored) {
    TestPair pair;
    pair.start_open(400'000, 0, CommitmentFormat::StaticRemoteKey);
    pair.settle();
    pair.fund();
    EXPECT_EQ(find_event<BroadcastTx>(pair.alice), nullptr);
    // funding_created went out only after its state was stored.
    auto stored = parse_state(*pair.alice.persisted).value();
    EXPECT_EQ(stored.phase, Phase::FundingCreatedSent);
    pair.settle();
    const auto* broadcast = find_event<BroadcastTx>(pair.alice);
    ASSERT_NE(broadcast, nullptr);
    EXPECT_EQ(broadcast->tx, pair.funding.serialize());
    stored = parse_state(*pair.alice.persisted).value();
    EXPECT_EQ(stored.phase, Phase::AwaitingReady);
    EXPECT_EQ(stored.local.signature, pair.bob.state.remote.signature);
}

TEST(ChannelMachine, WaitsForTheDepthBothSidesAskFor) {
    TestPair pair;
    pair.start_open(300'000, 0, CommitmentFormat::StaticRemoteKey);
    pair.settle();
    pair.fund();
    pair.settle();
    pair.confirm(2);
    pair.settle();
    EXPECT_EQ(pair.alice.state.phase, Phase::AwaitingReady);
    EXPECT_FALSE(pair.alice.state.ready_sent);
    pair.confirm(3);
    pair.settle();
    EXPECT_EQ(pair.alice.state.phase, Phase::Normal);
    EXPECT_EQ(pair.alice.state.short_channel_id, pair.bob.state.short_channel_id);
}

TEST(ChannelMachine, FeeUpdatesGoThroughBothCommitments) {
    TestPair pair;
    pair.open();
    for (std::uint32_t rate : {5'000u, 253u, 45'000u}) {
        pair.bob.feerate = rate;  // both sides see the same chain
        auto out = propose_fee(pair.alice.state, pair.alice.ctx(), rate);
        ASSERT_TRUE(out.has_value()) << out.error().message;
        pair.alice.apply(std::move(*out));
        pair.settle();
        expect_agreement(pair);
        EXPECT_EQ(pair.alice.state.local.feerate_per_kw, rate);
        EXPECT_EQ(pair.bob.state.local.feerate_per_kw, rate);
        EXPECT_TRUE(pair.alice.state.updates.empty());
        EXPECT_TRUE(pair.bob.state.updates.empty());
    }
    EXPECT_EQ(pair.alice.state.local.number, 3u);
    // Only the funder sets the fee.
    EXPECT_FALSE(propose_fee(pair.bob.state, pair.bob.ctx(), 3'000).has_value());
}

TEST(ChannelMachine, TheFunderFollowsTheChainsFeerate) {
    TestPair pair;
    pair.open();
    pair.alice.feerate = 2'700;  // within 30 %: not worth a round
    pair.alice.apply(update_fee_if_needed(pair.alice.state, pair.alice.ctx()));
    EXPECT_TRUE(pair.alice.outbox.empty());
    pair.alice.feerate = 9'000;
    pair.alice.apply(update_fee_if_needed(pair.alice.state, pair.alice.ctx()));
    pair.settle();
    EXPECT_EQ(pair.bob.state.local.feerate_per_kw, 9'000u);
}

TEST(ChannelMachine, ABadSignatureFailsTheChannel) {
    TestPair pair;
    pair.open();
    auto out = propose_fee(pair.alice.state, pair.alice.ctx(), 4'000);
    pair.alice.apply(std::move(*out));
    ASSERT_EQ(pair.alice.outbox.size(), 2u);  // update_fee, commitment_signed
    pair.alice.outbox.back()[40] ^= 1;        // inside the signature
    pair.settle();
    EXPECT_EQ(pair.bob.state.phase, Phase::Failed);
    EXPECT_NE(pair.bob.state.failure.find("does not verify"), std::string::npos) << pair.bob.state.failure;
    EXPECT_EQ(pair.alice.state.phase, Phase::Failed);  // told by Bob's error
    EXPECT_NE(pair.alice.state.failure.find("the peer sent an error"), std::string::npos);
}

TEST(ChannelMachine, RefusesOpensOutsideItsLimits) {
    struct Case {
        const char* name;
        void (*change)(ln::wire::OpenChannel&);
        const char* says;
    };
    const Case cases[] = {
        {"feerate below 253", [](auto& m) { m.feerate_per_kw = 200; }, "feerate_per_kw 200"},
        {"tiny channel", [](auto& m) { m.funding_satoshis = 1'000; }, "funding_satoshis 1000"},
        {"long delay", [](auto& m) { m.to_self_delay = 5'000; }, "to_self_delay 5000"},
        {"reserve under our dust",
         [](auto& m) {
             m.dust_limit_satoshis = 354;
             m.channel_reserve_satoshis = 400;
         },
         "below our dust limit"},
        {"dust under 354", [](auto& m) { m.dust_limit_satoshis = 100; }, "dust_limit_satoshis 100"},
        {"push above channel", [](auto& m) { m.push_msat = m.funding_satoshis * 1000 + 1; }, "push_msat"},
        {"zero-conf type", [](auto& m) { m.tlvs.channel_type->type_ = {0x04, 0x00, 0x00, 0x10, 0x00}; },
         "channel_type"},
        {"another chain", [](auto& m) { m.chain_hash[0] ^= 1; }, "another chain"},
        {"fee above funder",
         [](auto& m) {
             m.funding_satoshis = 20'000;
             m.feerate_per_kw = 50'000;
         },
         "cannot pay"},
        {"feerate far above our estimate", [](auto& m) { m.feerate_per_kw = 1'500'000; }, "far above our estimate"},
        {"funder below fee and reserve", [](auto& m) { m.push_msat = 99'000'000; }, "cannot pay the first commitment"},
        {"dust above its own reserve",
         [](auto& m) {
             m.dust_limit_satoshis = 900;
             m.channel_reserve_satoshis = 800;
         },
         "above its own channel_reserve_satoshis"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPair pair;
        pair.start_open(100'000, 0, CommitmentFormat::StaticRemoteKey);
        auto open = ln::wire::OpenChannel::decode(std::span(pair.alice.outbox.front()).subspan(2)).value();
        c.change(open);
        InboundOpen inbound{{}, key_of(1), pair.alice.state.chain_hash, false, 1, ChannelPair::close_script(1)};
        auto accepted = accept_channel(open, inbound, pair.bob.ctx());
        ASSERT_FALSE(accepted.has_value());
        EXPECT_NE(accepted.error().message.find(c.says), std::string::npos) << accepted.error().message;
    }
}

TEST(ChannelMachine, TheFunderRefusesAnAcceptOutsideItsLimits) {
    TestPair pair;
    pair.start_open(100'000, 0, CommitmentFormat::StaticRemoteKey);
    pair.deliver(pair.alice, pair.bob);
    auto accept = ln::wire::AcceptChannel::decode(std::span(pair.bob.outbox.front()).subspan(2)).value();
    accept.minimum_depth = 1'000;
    pair.bob.outbox.front() = accept.encode().value();
    pair.deliver(pair.bob, pair.alice);
    EXPECT_EQ(pair.alice.state.phase, Phase::Forgotten);
    const auto* failed = find_event<OpenFailed>(pair.alice);
    ASSERT_NE(failed, nullptr);
    EXPECT_NE(failed->reason.find("minimum_depth 1000"), std::string::npos) << failed->reason;
}

// What a hostile peer sends: `message` leaves `from` as if its machine had sent it.
template <class M>
void send_as(Peer& from, const M& message) {
    from.outbox.push_back(message.encode().value());
}

ln::wire::UpdateAddHtlc hostile_add(const Peer& from, std::uint64_t amount_msat) {
    ln::wire::UpdateAddHtlc add;
    add.channel_id = from.state.channel_id;
    add.id = from.state.next_htlc_id;
    add.amount_msat = amount_msat;
    add.payment_hash.fill(0x31);
    add.cltv_expiry = 650;
    add.onion_routing_packet.fill(0x5a);
    return add;
}

// BOLT 2: an add the sender cannot afford fails the channel; what both sides signed stays as it
// was, to the msat, and the add is not kept.
TEST(ChannelMachine, AnAddThePeerCannotAffordFailsTheChannelWithBalancesIntact) {
    struct Case {
        const char* name;
        std::uint64_t amount_msat;
        const char* says;
    };
    // Bob has 100 000 sat, 10 000 of them his reserve.
    const Case cases[] = {
        {"more than its balance", 150'000'000, "more than its offerer's 100000000 msat"},
        {"the whole balance plus one", 100'000'001, "more than its offerer's"},
        {"into its reserve", 90'000'001, "less than the channel reserve"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPair pair;
        pair.open(1'000'000, 100'000'000);
        const Commitment local = pair.alice.state.local, remote = pair.alice.state.remote;
        send_as(pair.bob, hostile_add(pair.bob, c.amount_msat));
        pair.deliver(pair.bob, pair.alice);
        EXPECT_EQ(pair.alice.state.phase, Phase::Failed);
        EXPECT_NE(pair.alice.state.failure.find(c.says), std::string::npos) << pair.alice.state.failure;
        EXPECT_NE(find_event<ChannelFailed>(pair.alice), nullptr);
        EXPECT_EQ(pair.alice.state.local, local);
        EXPECT_EQ(pair.alice.state.remote, remote);
        EXPECT_TRUE(pair.alice.state.updates.empty());
        EXPECT_EQ(parse_state(*pair.alice.persisted).value().local, local);
        EXPECT_EQ(capacity(pair.bob.state).outbound_msat, 90'000'000u);
    }
}

// What an open and an accept ask the peer to wait on its own output after a force close: two
// weeks unless the node is configured otherwise.
TEST(ChannelMachine, NewChannelsAskThePeerForTwoWeeksOnItsOwnOutput) {
    for (const std::uint16_t configured : {std::uint16_t{0}, std::uint16_t{144}}) {
        SCOPED_TRACE(configured);
        TestPair pair;
        for (Peer* side : {&pair.alice, &pair.bob}) side->to_self_delay = configured;
        pair.start_open(100'000, 0, CommitmentFormat::StaticRemoteKey);
        const std::uint16_t expected = configured ? configured : 2016;
        auto open = ln::wire::OpenChannel::decode(std::span(pair.alice.outbox.front()).subspan(2)).value();
        EXPECT_EQ(open.to_self_delay, expected);
        pair.deliver(pair.alice, pair.bob);
        auto accept = ln::wire::AcceptChannel::decode(std::span(pair.bob.outbox.front()).subspan(2)).value();
        EXPECT_EQ(accept.to_self_delay, expected);
    }
}

// A peer that goes away between our HTLC and our signature of it: the HTLC is on no commitment
// the peer holds, so once its expiry and the grace are past it fails here, without closing the
// channel, and the next HTLC takes its id again as the peer (which forgot it) expects. One we
// signed may be on the peer's commitment: it stays, for the chain to settle.
TEST(ChannelMachine, AnOfferThePeerNeverSignedFailsAtItsDeadlineWhileThePeerIsAway) {
    std::vector<std::uint8_t> onion(ONION_PACKET_SIZE, 0x5a);
    ln::crypto::Bytes32 hash{};
    TestPair pair;
    pair.open(1'000'000, 0);
    auto signed_one = add_htlc(pair.alice.state, pair.alice.ctx(), 5'000'000, hash, 640, onion).value();
    pair.alice.apply(std::move(signed_one.outcome));
    pair.deliver(pair.alice, pair.bob);  // update_add_htlc
    pair.deliver(pair.alice, pair.bob);  // commitment_signed; Bob's revocation is lost below
    auto unsigned_one = add_htlc(pair.alice.state, pair.alice.ctx(), 7'000'000, hash, 650, onion).value();
    pair.alice.apply(std::move(unsigned_one.outcome));
    pair.deliver(pair.alice, pair.bob);  // update_add_htlc only: Alice waits for the revocation
    ASSERT_EQ(unsigned_one.id, signed_one.id + 1);

    // While the peer is connected nothing is dropped, however late.
    EXPECT_TRUE(drop_unsigned_offers(pair.alice.state, 700).events.empty());
    pair.alice.outbox.clear();
    pair.bob.outbox.clear();
    pair.alice.apply(on_disconnected(pair.alice.state));
    pair.bob.apply(on_disconnected(pair.bob.state));
    pair.alice.events.clear();
    EXPECT_TRUE(drop_unsigned_offers(pair.alice.state, 650 + GRACE_BLOCKS - 1).events.empty());
    auto dropped = drop_unsigned_offers(pair.alice.state, 650 + GRACE_BLOCKS);
    EXPECT_TRUE(dropped.persist);
    pair.alice.apply(std::move(dropped));
    ASSERT_EQ(pair.alice.events.size(), 1u);
    const auto* failed = std::get_if<HtlcFailed>(&pair.alice.events[0]);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->id, unsigned_one.id);
    EXPECT_EQ(parse_state(*pair.alice.persisted).value().next_htlc_id, unsigned_one.id);
    // The signed one is still there, past its own deadline too: the chain settles it.
    EXPECT_TRUE(drop_unsigned_offers(pair.alice.state, 800).events.empty());

    pair.alice.apply(on_connected(pair.alice.state, pair.alice.ctx()));
    pair.bob.apply(on_connected(pair.bob.state, pair.bob.ctx()));
    pair.settle();
    auto next = add_htlc(pair.alice.state, pair.alice.ctx(), 3'000'000, hash, 660, onion).value();
    EXPECT_EQ(next.id, unsigned_one.id);
    pair.alice.apply(std::move(next.outcome));
    pair.settle();
    EXPECT_EQ(pair.bob.state.phase, Phase::Normal) << pair.bob.state.failure;
    expect_agreement(pair);
    EXPECT_EQ(pair.bob.state.local.htlcs.size(), 2u);
}

TEST(ChannelMachine, OurOwnAddsNeverOverdrawABalance) {
    TestPair pair;
    pair.open(1'000'000, 100'000'000);
    std::vector<std::uint8_t> onion(ONION_PACKET_SIZE, 0x5a);
    ln::crypto::Bytes32 hash{};
    // Two HTLCs that each fit Bob's spendable 90 000 sat but not together.
    ASSERT_TRUE(add_htlc(pair.bob.state, pair.bob.ctx(), 60'000'000, hash, 650, onion));
    auto second = add_htlc(pair.bob.state, pair.bob.ctx(), 60'000'000, hash, 650, onion);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().message.find("more than its offerer's 40000000 msat"), std::string::npos)
        << second.error().message;
    EXPECT_FALSE(add_htlc(pair.bob.state, pair.bob.ctx(), UINT64_MAX, hash, 650, onion).has_value());
    EXPECT_EQ(capacity(pair.bob.state).outbound_msat, 30'000'000u);
}

// The funder's feerate at open (BOLT 2: not too low for timely processing, not unreasonably
// large), against our estimate: without anchors at least half of it; with anchors anything from
// the floor (a child can raise the fee); never more than ten times it (or 50 000 sat/kw).
TEST(ChannelMachine, TheFeerateOfAnOpenIsHeldAgainstOurEstimate) {
    struct Case {
        const char* name;
        CommitmentFormat format;
        std::uint32_t funder_rate;
        std::uint32_t our_estimate;
        const char* refused;  // nullptr: accepted
    };
    const Case cases[] = {
        {"far below, no anchors", CommitmentFormat::StaticRemoteKey, 1'000, 2'500, "far below our estimate"},
        {"half the estimate, no anchors", CommitmentFormat::StaticRemoteKey, 1'250, 2'500, nullptr},
        {"far below, anchors", CommitmentFormat::Anchors, 253, 2'500, nullptr},
        {"estimate unknown", CommitmentFormat::StaticRemoteKey, 253, 0, nullptr},
        {"ten times the estimate", CommitmentFormat::StaticRemoteKey, 60'000, 6'000, nullptr},
        {"wild, no anchors", CommitmentFormat::StaticRemoteKey, 60'001, 6'000, "far above our estimate"},
        {"wild, anchors", CommitmentFormat::Anchors, 100'000, 2'500, "far above our estimate"},
        {"Electrum's regtest rate", CommitmentFormat::StaticRemoteKey, 45'000, 1'562, nullptr},
        {"below every estimate", CommitmentFormat::Anchors, 252, 0, "outside 253"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPair pair;
        pair.alice.feerate = c.funder_rate;
        pair.bob.feerate = c.our_estimate;
        pair.start_open(1'000'000, 0, c.format);
        auto open = ln::wire::OpenChannel::decode(std::span(pair.alice.outbox.front()).subspan(2)).value();
        open.feerate_per_kw = c.funder_rate;  // the funder's own floor does not stop a hostile one
        InboundOpen inbound{{}, key_of(1), pair.alice.state.chain_hash, c.format == CommitmentFormat::Anchors, 1,
                            ChannelPair::close_script(1)};
        auto accepted = accept_channel(open, inbound, pair.bob.ctx());
        if (!c.refused) {
            EXPECT_TRUE(accepted.has_value()) << accepted.error().message;
            continue;
        }
        ASSERT_FALSE(accepted.has_value());
        EXPECT_NE(accepted.error().message.find(c.refused), std::string::npos) << accepted.error().message;
    }
}

// BOLT 2: an update_fee too low for timely processing or unreasonably large fails the channel; a
// rise towards our estimate is never refused as too low.
TEST(ChannelMachine, AnUpdateFeeFarFromOurEstimateFailsTheChannel) {
    struct Case {
        const char* name;
        CommitmentFormat format;
        std::uint32_t rate;
        const char* refused;  // nullptr: signed
    };
    const Case cases[] = {
        {"wild", CommitmentFormat::StaticRemoteKey, 1'000'000, "far above our estimate"},
        {"wild, anchors", CommitmentFormat::Anchors, 1'000'000, "far above our estimate"},
        {"beyond every limit", CommitmentFormat::StaticRemoteKey, 3'000'000, "outside 253..2000000"},
        {"far below", CommitmentFormat::StaticRemoteKey, 1'000, "far below our estimate"},
        {"far below, anchors", CommitmentFormat::Anchors, 300, nullptr},
        {"a rise still below", CommitmentFormat::StaticRemoteKey, 3'000, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPair pair;
        pair.alice.feerate = 2'500;
        pair.open(1'000'000, 0, c.format);
        pair.bob.feerate = 8'000;  // the chain got busier; the commitment pays 2 500
        ln::wire::UpdateFee fee;
        fee.channel_id = pair.alice.state.channel_id;
        fee.feerate_per_kw = c.rate;
        send_as(pair.alice, fee);
        pair.deliver(pair.alice, pair.bob);
        if (!c.refused) {
            EXPECT_EQ(pair.bob.state.phase, Phase::Normal) << pair.bob.state.failure;
            continue;
        }
        EXPECT_EQ(pair.bob.state.phase, Phase::Failed);
        EXPECT_NE(pair.bob.state.failure.find(c.refused), std::string::npos) << pair.bob.state.failure;
        EXPECT_TRUE(pair.bob.state.updates.empty());
        pair.settle();
        EXPECT_EQ(pair.alice.state.phase, Phase::Failed);  // told by Bob's error
    }
}

// HTLCs trimmed from a commitment go to the miners if it reaches the chain: at most 50 000 sat of
// them on either commitment. Ours beyond that are refused before they leave; the peer's are
// failed back once committed (BOLT 2), the channel stays.
TEST(ChannelMachine, DustBeyondTheLimitIsRefusedBothWays) {
    std::vector<std::uint8_t> onion(ONION_PACKET_SIZE, 0x5a);
    const auto dust_add = [&](Peer& side, std::uint8_t n) {
        ln::crypto::Bytes32 hash{};
        hash.fill(n);
        // 2 100 sat: trimmed on both commitments at 2 500 sat/kw with 546 sat dust limits.
        return add_htlc(side.state, side.ctx(), 2'100'000, hash, 650, onion);
    };
    {
        SCOPED_TRACE("ours");
        TestPair pair;
        pair.open(1'000'000, 500'000'000);
        for (std::uint8_t n = 0; n < 23; ++n) {
            auto added = dust_add(pair.alice, n);
            ASSERT_TRUE(added.has_value()) << added.error().message;
            pair.alice.apply(std::move(added->outcome));
        }
        auto refused = dust_add(pair.alice, 23);  // 50 400 sat
        ASSERT_FALSE(refused.has_value());
        EXPECT_NE(refused.error().message.find("too small for an output"), std::string::npos) << refused.error().message;
        // A larger HTLC gets an output of its own and still goes.
        ln::crypto::Bytes32 hash{};
        auto large = add_htlc(pair.alice.state, pair.alice.ctx(), 20'000'000, hash, 650, onion);
        ASSERT_TRUE(large.has_value()) << large.error().message;
        pair.alice.apply(std::move(large->outcome));
        pair.settle();
        EXPECT_EQ(pair.bob.state.phase, Phase::Normal) << pair.bob.state.failure;
        expect_agreement(pair);
    }
    {
        SCOPED_TRACE("theirs");
        // Both sides offer twelve at once: each alone is within the limit, together they are not.
        TestPair pair;
        pair.open(1'000'000, 500'000'000);
        for (std::uint8_t n = 0; n < 12; ++n) {
            for (Peer* side : {&pair.alice, &pair.bob}) {
                auto added = dust_add(*side, n);
                ASSERT_TRUE(added.has_value()) << added.error().message;
                side->apply(std::move(added->outcome));
            }
        }
        pair.settle();
        std::size_t refusals = 0;
        for (Peer* side : {&pair.alice, &pair.bob}) {
            EXPECT_EQ(side->state.phase, Phase::Normal) << side->state.failure;
            for (const auto& e : side->events) {
                const auto* received = std::get_if<HtlcReceived>(&e);
                if (!received || !received->refusal) continue;
                ++refusals;
                EXPECT_NE(received->refusal->find("too small for an output"), std::string::npos);
                // What the node does with it: failed back, as BOLT 2 asks.
                RemoveHtlc removal;
                removal.id = received->htlc.id;
                removal.kind = Removal::Fail;
                removal.reason.assign(292, 0x11);
                side->apply(remove_htlc(side->state, side->ctx(), removal).value());
            }
        }
        EXPECT_GE(refusals, 1u);
        pair.settle();
        expect_agreement(pair);
        for (const Peer* side : {&pair.alice, &pair.bob}) {
            EXPECT_LE(dust_exposure_msat(side->state, side->state.local, Party::Local), MAX_DUST_EXPOSURE_MSAT);
            EXPECT_LE(dust_exposure_msat(side->state, side->state.remote, Party::Remote), MAX_DUST_EXPOSURE_MSAT);
        }
    }
}

// A rise of the feerate trims HTLCs already in the commitments (without anchors): one that puts
// more than the limit in dust fails the channel, ours is refused before it leaves.
TEST(ChannelMachine, AFeeRiseThatTrimsTooMuchIsRefused) {
    std::vector<std::uint8_t> onion(ONION_PACKET_SIZE, 0x5a);
    TestPair pair;
    pair.open(1'000'000, 500'000'000);
    // Thirty HTLCs of 4 000 sat: outputs at 2 500 sat/kw, trimmed at 10 000.
    for (std::uint8_t n = 0; n < 15; ++n) {
        for (Peer* side : {&pair.alice, &pair.bob}) {
            ln::crypto::Bytes32 hash{};
            hash.fill(n);
            side->apply(add_htlc(side->state, side->ctx(), 4'000'000, hash, 650, onion).value().outcome);
            pair.settle();
        }
    }
    pair.alice.feerate = pair.bob.feerate = 10'000;
    auto ours = propose_fee(pair.alice.state, pair.alice.ctx(), 10'000);
    ASSERT_FALSE(ours.has_value());
    EXPECT_NE(ours.error().message.find("too small for an output"), std::string::npos) << ours.error().message;
    ln::wire::UpdateFee fee;
    fee.channel_id = pair.alice.state.channel_id;
    fee.feerate_per_kw = 10'000;
    send_as(pair.alice, fee);
    pair.deliver(pair.alice, pair.bob);
    EXPECT_EQ(pair.bob.state.phase, Phase::Failed);
    EXPECT_NE(pair.bob.state.failure.find("too small for an output"), std::string::npos) << pair.bob.state.failure;
}

// BOLT 2's checks of accept_channel by the funder: each side's reserve above both dust limits, the
// funder's amount paying the first fee with the reserve the fundee asks on top, and a
// channel_type always (we always name one).
TEST(ChannelMachine, TheFunderHoldsAnAcceptToItsOpen) {
    struct Case {
        const char* name;
        std::uint64_t funding_sat;
        std::uint64_t push_msat;
        void (*change)(ln::wire::AcceptChannel&);
        const char* says;
    };
    const Case cases[] = {
        {"reserve under our dust", 100'000, 0,
         [](auto& m) {
             m.dust_limit_satoshis = 354;
             m.channel_reserve_satoshis = 500;
         },
         "below our dust limit"},
        {"dust above the reserve we ask", 30'000, 0,
         [](auto& m) {
             m.dust_limit_satoshis = 600;
             m.channel_reserve_satoshis = 600;
         },
         "above the reserve we ask (546)"},
        {"dust above its own reserve", 100'000, 0,
         [](auto& m) {
             m.dust_limit_satoshis = 900;
             m.channel_reserve_satoshis = 800;
         },
         "above its own channel_reserve_satoshis"},
        {"a reserve the funder cannot keep", 100'000, 90'000'000,
         [](auto& m) { m.channel_reserve_satoshis = 20'000; }, "cannot pay the first commitment's fee"},
        {"no channel_type", 100'000, 0, [](auto& m) { m.tlvs.channel_type.reset(); }, "no channel_type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestPair pair;
        pair.start_open(c.funding_sat, c.push_msat, CommitmentFormat::StaticRemoteKey);
        pair.deliver(pair.alice, pair.bob);
        auto accept = ln::wire::AcceptChannel::decode(std::span(pair.bob.outbox.front()).subspan(2)).value();
        c.change(accept);
        pair.bob.outbox.front() = accept.encode().value();
        pair.deliver(pair.bob, pair.alice);
        EXPECT_EQ(pair.alice.state.phase, Phase::Forgotten);
        const auto* failed = find_event<OpenFailed>(pair.alice);
        ASSERT_NE(failed, nullptr);
        EXPECT_NE(failed->reason.find(c.says), std::string::npos) << failed->reason;
        EXPECT_EQ(find_event<NeedFunding>(pair.alice), nullptr);
    }
}

TEST(ChannelMachine, AFundeeForgetsAFundingThatNeverConfirms) {
    TestPair pair;
    pair.start_open(100'000, 0, CommitmentFormat::StaticRemoteKey);
    pair.settle();
    pair.fund();
    pair.settle();
    pair.bob.height += FUNDING_TIMEOUT_BLOCKS - 1;
    pair.bob.apply(on_block(pair.bob.state, pair.bob.ctx()));
    EXPECT_EQ(pair.bob.state.phase, Phase::AwaitingReady);
    pair.bob.height += 1;
    pair.bob.apply(on_block(pair.bob.state, pair.bob.ctx()));
    EXPECT_EQ(pair.bob.state.phase, Phase::Forgotten);
    // Nor does a failed one whose funding never showed up.
    TestPair failed;
    failed.start_open(100'000, 0, CommitmentFormat::StaticRemoteKey);
    failed.settle();
    failed.fund();
    failed.settle();
    failed.bob.apply(fail_channel(failed.bob.state, "the funder disowned it"));
    failed.bob.height += FUNDING_TIMEOUT_BLOCKS;
    failed.bob.apply(on_block(failed.bob.state, failed.bob.ctx()));
    EXPECT_EQ(failed.bob.state.phase, Phase::Forgotten);
    // The funder never gives up on its own money this way.
    pair.alice.height += 5'000;
    pair.alice.apply(on_block(pair.alice.state, pair.alice.ctx()));
    EXPECT_EQ(pair.alice.state.phase, Phase::AwaitingReady);
}

TEST(ChannelMachine, ADisconnectBeforeFundingSignedAbandonsTheOpen) {
    TestPair pair;
    pair.start_open(100'000, 0, CommitmentFormat::StaticRemoteKey);
    pair.settle();
    pair.fund();
    pair.reconnect();
    EXPECT_EQ(pair.alice.state.phase, Phase::Forgotten);
    EXPECT_NE(find_event<OpenFailed>(pair.alice), nullptr);
    EXPECT_EQ(find_event<BroadcastTx>(pair.alice), nullptr);
}

TEST(ChannelMachine, ReconnectResendsWhatThePeerMissed) {
    // Lose each message of a fee round in turn; a reconnection must recover from every loss.
    for (std::size_t lost = 0; lost < 4; ++lost) {
        SCOPED_TRACE("lost message " + std::to_string(lost));
        TestPair pair;
        pair.open();
        pair.alice.apply(propose_fee(pair.alice.state, pair.alice.ctx(), 7'777).value());
        std::size_t delivered = 0;
        while (delivered < lost && (pair.deliver(pair.alice, pair.bob) || pair.deliver(pair.bob, pair.alice)))
            ++delivered;
        pair.reconnect();
        pair.settle();
        expect_agreement(pair);
        EXPECT_EQ(pair.alice.state.phase, Phase::Normal) << pair.alice.state.failure;
        EXPECT_EQ(pair.bob.state.phase, Phase::Normal) << pair.bob.state.failure;
        // Whatever was lost, the fee lands once Alice proposes it again.
        pair.alice.apply(update_fee_if_needed(pair.alice.state, Context{pair.alice.keys, 7'777, 500}));
        pair.settle();
        EXPECT_EQ(pair.bob.state.local.feerate_per_kw, 7'777u);
        expect_agreement(pair);
    }
}

TEST(ChannelMachine, APeerThatProvesWeLostStateStopsUs) {
    TestPair pair;
    pair.open();
    const auto old_bob = *pair.bob.persisted;
    for (std::uint32_t rate : {3'000u, 4'000u}) {
        pair.alice.apply(propose_fee(pair.alice.state, pair.alice.ctx(), rate).value());
        pair.settle();
    }
    pair.bob.persisted = old_bob;  // Bob's disk went back in time
    ASSERT_TRUE(pair.bob.restart());
    pair.reconnect();
    pair.settle();
    EXPECT_EQ(pair.bob.state.phase, Phase::DataLoss);
    EXPECT_EQ(find_event<BroadcastTx>(pair.bob), nullptr);
    EXPECT_EQ(pair.alice.state.phase, Phase::Failed);
}

// Random fee updates, lost connections, restarts and crashes between storing a state and
// sending what it produced; after each quiet moment both sides must agree, and at the end a
// clean connection brings them to the same last state.
TEST(ChannelMachine, RandomSequencesKeepBothSidesInAgreement) {
    for (unsigned seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        TestPair pair;
        pair.open(1'000'000, seed % 2 ? 100'000'000 : 0);
        // The fundee has no estimate of its own here: any proposal in the fixed range is taken.
        pair.bob.feerate = 0;
        for (int step = 0; step < 40; ++step) {
            switch (rng() % 8) {
                case 0:
                case 1: {
                    auto out = propose_fee(pair.alice.state, pair.alice.ctx(), 253 + rng() % 20'000);
                    if (out) pair.alice.apply(std::move(*out));
                    break;
                }
                case 2:
                case 3: pair.deliver(pair.alice, pair.bob); break;
                case 4: pair.deliver(pair.bob, pair.alice); break;
                case 5: pair.reconnect(); break;
                case 6: {
                    Peer& crashed = rng() % 2 ? pair.alice : pair.bob;
                    Peer& other = &crashed == &pair.alice ? pair.bob : pair.alice;
                    // Crash while handling the next message: stored, nothing sent.
                    if (!other.outbox.empty()) {
                        auto bytes = std::move(other.outbox.front());
                        other.outbox.pop_front();
                        auto message = ln::wire::decode_message(bytes).value();
                        crashed.apply(on_message(crashed.state, crashed.ctx(), message), true);
                    }
                    ASSERT_TRUE(crashed.restart());
                    other.outbox.clear();
                    other.apply(on_disconnected(other.state));
                    crashed.apply(on_connected(crashed.state, crashed.ctx()));
                    other.apply(on_connected(other.state, other.ctx()));
                    break;
                }
                default: pair.settle(); break;
            }
            ASSERT_EQ(pair.alice.state.phase, Phase::Normal) << pair.alice.state.failure;
            ASSERT_EQ(pair.bob.state.phase, Phase::Normal) << pair.bob.state.failure;
            for (const Peer* side : {&pair.alice, &pair.bob}) ASSERT_TRUE(adds_up(side->state.local, 1'000'000));
            if (pair.alice.outbox.empty() && pair.bob.outbox.empty() && !pair.alice.state.awaiting_revoke() &&
                !pair.bob.state.awaiting_revoke() && pair.alice.state.updates.empty())
                expect_agreement(pair);
        }
        pair.reconnect();
        pair.settle();
        pair.alice.apply(update_fee_if_needed(pair.alice.state, Context{pair.alice.keys, 30'000, 500}));
        pair.settle();
        expect_agreement(pair);
        EXPECT_TRUE(pair.alice.state.updates.empty());
        EXPECT_TRUE(pair.bob.state.updates.empty());
        // The stored states are the live ones.
        EXPECT_EQ(parse_state(*pair.alice.persisted).value().local, pair.alice.state.local);
        EXPECT_EQ(parse_state(*pair.bob.persisted).value().local, pair.bob.state.local);
        if (HasFailure()) return;
    }
}

// HTLCs both ways through the dance, settled by fulfil or failure, across lost connections,
// restarts and crashes: both sides agree whenever quiet, every msat is accounted for at every
// step, and at the end the balances moved by exactly what was fulfilled.
TEST(ChannelMachine, RandomPaymentsBothWaysAccountForEveryMsat) {
    std::size_t fulfilled_in_all = 0;  // the stories must really move money, both ways
    std::size_t failed_in_all = 0;
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        TestPair pair;
        pair.open(1'000'000, 400'000'000);
        std::map<ln::crypto::Bytes32, ln::crypto::Bytes32> preimages;  // by payment hash
        std::map<ln::crypto::Bytes32, std::uint64_t> amounts;
        std::set<ln::crypto::Bytes32> fulfilled_to_bob, fulfilled_to_alice, failed;
        std::size_t seen_events[2] = {0, 0};
        const auto pay = [&](Peer& payer) {
            ln::crypto::Bytes32 preimage{};
            for (auto& b : preimage) b = static_cast<std::uint8_t>(rng());
            const auto hash = ln::crypto::sha256(preimage);
            const std::uint64_t amount = 1'000 + rng() % 30'000'000;
            std::vector<std::uint8_t> onion(ONION_PACKET_SIZE, 0x5a);
            auto added = add_htlc(payer.state, payer.ctx(), amount, hash, 600 + rng() % 100, onion);
            if (!added) return;
            preimages[hash] = preimage;
            amounts[hash] = amount;
            payer.apply(std::move(added->outcome));
        };
        // The receiving side settles what it was given: mostly fulfils, some failures.
        const auto settle_received = [&](Peer& side, std::size_t& seen) {
            for (; seen < side.events.size(); ++seen) {
                const auto* received = std::get_if<HtlcReceived>(&side.events[seen]);
                if (!received) continue;
                RemoveHtlc removal;
                removal.id = received->htlc.id;
                const bool fulfil = rng() % 4 != 0;
                removal.kind = fulfil ? Removal::Fulfill : Removal::Fail;
                if (fulfil) removal.preimage = preimages.at(received->htlc.payment_hash);
                else removal.reason.assign(292, 0x11);
                auto out = remove_htlc(side.state, side.ctx(), removal);
                ASSERT_TRUE(out.has_value()) << out.error().message;
                side.apply(std::move(*out));
                auto& book = fulfil ? (&side == &pair.bob ? fulfilled_to_bob : fulfilled_to_alice) : failed;
                book.insert(received->htlc.payment_hash);
            }
        };
        for (int step = 0; step < 50; ++step) {
            switch (rng() % 9) {
                case 0: pay(pair.alice); break;
                case 1: pay(pair.bob); break;
                case 2:
                case 3: pair.deliver(pair.alice, pair.bob); break;
                case 4: pair.deliver(pair.bob, pair.alice); break;
                case 5: pair.reconnect(); break;
                case 6: {
                    Peer& restarted = rng() % 2 ? pair.alice : pair.bob;
                    Peer& other = &restarted == &pair.alice ? pair.bob : pair.alice;
                    ASSERT_TRUE(restarted.restart());
                    other.outbox.clear();
                    other.apply(on_disconnected(other.state));
                    restarted.apply(on_connected(restarted.state, restarted.ctx()));
                    other.apply(on_connected(other.state, other.ctx()));
                    break;
                }
                case 7:
                    settle_received(pair.alice, seen_events[0]);
                    settle_received(pair.bob, seen_events[1]);
                    break;
                default: pair.settle(); break;
            }
            ASSERT_EQ(pair.alice.state.phase, Phase::Normal) << pair.alice.state.failure;
            ASSERT_EQ(pair.bob.state.phase, Phase::Normal) << pair.bob.state.failure;
            for (const Peer* side : {&pair.alice, &pair.bob}) {
                ASSERT_TRUE(adds_up(side->state.local, 1'000'000));
                ASSERT_TRUE(adds_up(side->state.remote, 1'000'000));
            }
        }
        // Quiet down: connect cleanly and settle everything still open.
        pair.reconnect();
        for (int round = 0; round < 5; ++round) {
            pair.settle();
            settle_received(pair.alice, seen_events[0]);
            settle_received(pair.bob, seen_events[1]);
        }
        pair.settle();
        expect_agreement(pair);
        EXPECT_TRUE(pair.alice.state.local.htlcs.empty());
        EXPECT_TRUE(pair.bob.state.local.htlcs.empty());
        std::int64_t moved_to_bob = 0;
        for (const auto& h : fulfilled_to_bob) moved_to_bob += static_cast<std::int64_t>(amounts.at(h));
        for (const auto& h : fulfilled_to_alice) moved_to_bob -= static_cast<std::int64_t>(amounts.at(h));
        EXPECT_EQ(static_cast<std::int64_t>(pair.bob.state.local.local_msat), 400'000'000 + moved_to_bob);
        // The payer learnt every preimage of what it paid.
        std::size_t proofs = 0;
        for (const auto& e : pair.alice.events) proofs += std::holds_alternative<HtlcFulfilled>(e);
        EXPECT_GE(proofs, fulfilled_to_bob.size());
        fulfilled_in_all += fulfilled_to_bob.size() + fulfilled_to_alice.size();
        failed_in_all += failed.size();
        if (HasFailure()) return;
    }
    EXPECT_GT(fulfilled_in_all, 100u);
    EXPECT_GT(failed_in_all, 20u);
}

void expect_closed_alike(TestPair& pair) {
    ASSERT_EQ(pair.alice.state.phase, Phase::Closing) << pair.alice.state.failure;
    ASSERT_EQ(pair.bob.state.phase, Phase::Closing) << pair.bob.state.failure;
    const auto* a = find_event<BroadcastTx>(pair.bob);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(pair.alice.state.shutdown.closing_tx, pair.bob.state.shutdown.closing_tx);
    auto tx = ln::bitcoin::Transaction::parse(pair.alice.state.shutdown.closing_tx).value();
    ASSERT_EQ(tx.inputs.size(), 1u);
    EXPECT_EQ(tx.inputs[0].prevout, pair.alice.state.funding_outpoint);
    EXPECT_EQ(tx.inputs[0].witness.size(), 4u);
    std::uint64_t paid = 0;
    for (const auto& out : tx.outputs) paid += out.value;
    const std::uint64_t fee = pair.alice.state.funding_sat - paid;
    EXPECT_GT(fee, 0u);
    EXPECT_LT(fee, 10'000u);
    for (Peer* side : {&pair.alice, &pair.bob}) {
        side->apply(on_closing_confirmed(side->state));
        EXPECT_EQ(side->state.phase, Phase::Closed);
        EXPECT_TRUE(side->saw<ChannelClosed>());
    }
}

TEST(ChannelMachine, ClosesCooperativelyFromEitherSide) {
    for (bool alice_closes : {true, false}) {
        SCOPED_TRACE(alice_closes ? "funder closes" : "fundee closes");
        TestPair pair;
        pair.open(600'000, 50'000'000);
        Peer& closer = alice_closes ? pair.alice : pair.bob;
        auto out = request_close(closer.state, closer.ctx());
        ASSERT_TRUE(out.has_value()) << out.error().message;
        closer.apply(std::move(*out));
        pair.settle();
        expect_closed_alike(pair);
        auto tx = ln::bitcoin::Transaction::parse(pair.bob.state.shutdown.closing_tx).value();
        bool bob_paid = false;
        for (const auto& o : tx.outputs)
            if (o.script_pubkey == ChannelPair::close_script(0x0b)) bob_paid = o.value == 50'000;
        EXPECT_TRUE(bob_paid) << "the fundee gets its whole balance; the funder pays the fee";
    }
}

TEST(ChannelMachine, TheFundeeTakesTheFundersClosingFee) {
    TestPair pair;
    pair.open();
    pair.bob.feerate = 20'000;  // Bob thinks the chain is much busier than Alice does; she pays
    pair.alice.feerate = 1'000;
    pair.alice.apply(request_close(pair.alice.state, pair.alice.ctx()).value());
    pair.settle();
    expect_closed_alike(pair);
}

TEST(ChannelMachine, ShutdownWaitsForAPendingFeeUpdate) {
    TestPair pair;
    pair.open();
    pair.alice.apply(propose_fee(pair.alice.state, pair.alice.ctx(), 6'000).value());
    pair.deliver(pair.alice, pair.bob);  // update_fee
    pair.bob.apply(request_close(pair.bob.state, pair.bob.ctx()).value());
    EXPECT_TRUE(pair.bob.outbox.empty()) << "shutdown must wait for the fee update to be signed";
    pair.settle();
    expect_closed_alike(pair);
}

TEST(ChannelMachine, ClosingSurvivesAReconnectMidNegotiation) {
    TestPair pair;
    pair.open();
    pair.alice.apply(request_close(pair.alice.state, pair.alice.ctx()).value());
    pair.deliver(pair.alice, pair.bob);  // shutdown
    pair.deliver(pair.bob, pair.alice);  // shutdown back; Alice's closing_signed goes out
    pair.reconnect();
    pair.settle();
    EXPECT_EQ(pair.alice.state.failure, "");
    expect_closed_alike(pair);
}

// The fundee agreed and stored the closing transaction, but its last closing_signed never left
// (the process died): after reconnecting, the funder still gets it and both hold the same close.
TEST(ChannelMachine, AClosingSignedLostWithTheConnectionIsSentAgain) {
    TestPair pair;
    pair.open();
    pair.bob.apply(request_close(pair.bob.state, pair.bob.ctx()).value());
    for (int i = 0; i < 20 && pair.bob.state.phase != Phase::Closing; ++i) {
        pair.deliver(pair.bob, pair.alice);
        pair.deliver(pair.alice, pair.bob);
    }
    ASSERT_EQ(pair.bob.state.phase, Phase::Closing);
    EXPECT_EQ(pair.alice.state.phase, Phase::Negotiating);
    pair.bob.outbox.clear();  // its final closing_signed is lost
    ASSERT_TRUE(pair.bob.restart());
    pair.reconnect();
    pair.settle();
    expect_closed_alike(pair);
}

TEST(ChannelStateCodec, RoundTripsAChannelClosingOnTheChain) {
    TestPair pair;
    pair.open(700'000, 100'000'000);
    std::vector<std::uint8_t> onion(ONION_PACKET_SIZE, 0x5a);
    ln::crypto::Bytes32 hash{};
    hash.fill(0x44);
    pair.alice.apply(add_htlc(pair.alice.state, pair.alice.ctx(), 5'000'000, hash, 650, onion).value().outcome);
    pair.settle();
    auto& s = pair.alice.state;
    const auto tx = ln::onchain::signed_local_commitment(s, pair.alice.keys).value();
    auto close = ln::onchain::analyse_funding_spend(s, pair.alice.keys, tx, [](std::uint64_t) {
        return std::vector<Htlc>{};
    });
    ASSERT_TRUE(close.has_value()) << close.error().message;
    ASSERT_EQ(close->claims.size(), 2u);
    close->seen_on_chain = true;
    close->confirmations = 3;
    close->claims[0].status = ClaimStatus::Broadcast;
    close->claims[0].sweep_tx = {1, 2, 3};
    close->claims[1].spent_by = ln::crypto::sha256(std::vector<std::uint8_t>{9});
    close->anchor_child = {4, 5};
    close->failed_without_output = {2, 7};
    s.phase = Phase::OnChain;
    s.onchain = std::move(*close);
    auto back = parse_state(serialize_state(s));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->onchain, s.onchain);

    const auto htlcs = serialize_htlcs(s.local.htlcs);
    EXPECT_EQ(parse_htlcs(htlcs).value(), s.local.htlcs);
    for (std::size_t cut = 0; cut < htlcs.size(); ++cut)
        EXPECT_FALSE(parse_htlcs(std::span(htlcs).first(cut)).has_value());
}

TEST(ChannelStateCodec, RoundTripsAndRefusesDamage) {
    TestPair pair;
    pair.open(700'000, 1'000);
    pair.alice.apply(propose_fee(pair.alice.state, pair.alice.ctx(), 3'210).value());
    pair.deliver(pair.alice, pair.bob);
    pair.deliver(pair.alice, pair.bob);
    pair.deliver(pair.bob, pair.alice);
    for (const Peer* side : {&pair.alice, &pair.bob}) {
        auto bytes = serialize_state(side->state);
        auto back = parse_state(bytes);
        ASSERT_TRUE(back.has_value()) << back.error().message;
        ChannelState expected = side->state;
        expected.peer_connected = false;
        expected.reestablished = false;
        EXPECT_EQ(*back, expected);
        // Every truncation fails with a message, never a crash or a half state.
        for (std::size_t cut = 0; cut < bytes.size(); cut += 7)
            EXPECT_FALSE(parse_state(std::span(bytes).first(cut)).has_value());
        auto longer = bytes;
        longer.push_back(0);
        EXPECT_FALSE(parse_state(longer).has_value());
        auto other_version = bytes;
        other_version[0] = 9;
        EXPECT_NE(parse_state(other_version).error().message.find("format 9"), std::string::npos);
    }
}

}  // namespace

namespace {

// Format 4 adds a public channel's announcement signatures, ours and the peer's; a format 3
// state (written before) reads with none.
TEST(ChannelStateCodec, AnnouncementSignaturesAndFormat3) {
    TestPair pair;
    pair.open(700'000, 1'000);
    ChannelState s = pair.alice.state;
    s.peer_connected = false;
    s.reestablished = false;
    const auto without = serialize_state(s);
    s.local_announcement = AnnouncementSignaturePair{};
    s.local_announcement->node.fill(1);
    s.local_announcement->bitcoin.fill(2);
    EXPECT_EQ(parse_state(serialize_state(s)).value(), s);
    s.remote_announcement = AnnouncementSignaturePair{};
    s.remote_announcement->node.fill(3);
    EXPECT_EQ(parse_state(serialize_state(s)).value(), s);

    // The same state as format 3 wrote it: no announcement fields after the on-chain close.
    std::vector<std::uint8_t> format_3(without.begin(), without.end() - 2);
    ASSERT_EQ(without[without.size() - 1], 0);  // both absent
    ASSERT_EQ(without[without.size() - 2], 0);
    format_3[0] = 3;
    auto old = parse_state(format_3);
    ASSERT_TRUE(old.has_value()) << old.error().message;
    EXPECT_FALSE(old->local_announcement);
    EXPECT_FALSE(old->remote_announcement);
    EXPECT_EQ(old->funding_sat, s.funding_sat);
}

}  // namespace
