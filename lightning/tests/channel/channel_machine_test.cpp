// The channel state machine driven against itself in memory: opening in both formats, the
// commitment dance with fee updates, reconnection and restarts at every step, cooperative
// close, and the refusals a peer's bad values must meet.
#include "channel_pair.hpp"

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
        {"reserve under our dust", [](auto& m) { m.channel_reserve_satoshis = 100; }, "below our dust limit"},
        {"dust under 354", [](auto& m) { m.dust_limit_satoshis = 100; }, "dust_limit_satoshis 100"},
        {"push above channel", [](auto& m) { m.push_msat = m.funding_satoshis * 1000 + 1; }, "push_msat"},
        {"zero-conf type", [](auto& m) { m.tlvs.channel_type->type_ = {0x04, 0x00, 0x00, 0x10, 0x00}; },
         "channel_type"},
        {"another chain", [](auto& m) { m.chain_hash[0] ^= 1; }, "another chain"},
        {"fee above funder", [](auto& m) { m.feerate_per_kw = 1'500'000; }, "cannot pay"},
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
