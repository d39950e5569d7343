// Two channel state machines wired to each other in memory: a funder (Alice) and a fundee (Bob),
// each with its keys, its persisted copy (what a restart reloads) and a queue of messages on the
// way to the other. Tests drive them step by step and check that both sides agree.
#pragma once

#include "bitcoin/bip32.hpp"
#include "bitcoin/script.hpp"
#include "channel/channel_keys.hpp"
#include "channel/channel_machine.hpp"
#include "channel/commitment_tx.hpp"
#include "channel/commitments.hpp"
#include "channel/state_codec.hpp"
#include "encoding/hex.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace ln::channel::test {

inline bip32::ExtendedPrivateKey master_of(std::uint8_t fill) {
    std::vector<std::uint8_t> seed(32, fill);
    return bip32::ExtendedPrivateKey::from_seed(seed).value();
}

inline crypto::PublicKey key_of(std::uint8_t fill) {
    auto secret = crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, fill)).value();
    return secret.public_key();
}

struct Peer {
    std::string name;
    ChannelKeys keys;
    ChannelState state;
    //! What the store holds: the state as of the last outcome that asked to persist.
    std::optional<SecureBytes> persisted;
    std::deque<std::vector<std::uint8_t>> outbox;
    std::vector<Event> events;
    std::uint32_t feerate = 2500;
    std::uint32_t height = 500;

    Context ctx() const { return Context{keys, feerate, height}; }

    //! Applies an outcome as the channel manager does: persist, then send, then report. With
    //! `crash_before_send` the process dies right after persisting: nothing goes out.
    void apply(Outcome out, bool crash_before_send = false) {
        if (out.persist) persisted = serialize_state(state);
        if (crash_before_send) return;
        for (auto& m : out.messages) outbox.push_back(std::move(m));
        for (auto& e : out.events) events.push_back(std::move(e));
    }

    //! A restart: the state comes back from the store, disconnected.
    void restart() {
        ASSERT_TRUE(persisted.has_value()) << name << " has nothing stored";
        auto loaded = parse_state(*persisted);
        ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
        state = std::move(*loaded);
        outbox.clear();
        apply(on_disconnected(state));
    }

    template <class E>
    bool saw() const {
        for (const auto& e : events)
            if (std::holds_alternative<E>(e)) return true;
        return false;
    }
};

inline Peer make_side(std::string name, std::uint8_t seed_fill, std::uint32_t index = 0) {
    auto root = ChannelKeyRoot::from_master(master_of(seed_fill), Network::Regtest).value();
    return Peer{std::move(name), root.channel(index).value(), {}, std::nullopt, {}, {}};
}

//! A funding transaction paying the channel; its input is made up (the chain never sees it).
inline bitcoin::Transaction funding_tx_for(const bitcoin::Script& script, std::uint64_t amount) {
    bitcoin::Transaction tx;
    bitcoin::TxIn in;
    in.prevout.txid.fill(0x11);
    in.prevout.index = 0;
    tx.inputs.push_back(in);
    tx.outputs.push_back({5'000, bitcoin::p2wpkh_script(key_of(3))});
    tx.outputs.push_back({amount, script});
    return tx;
}

class ChannelPair {
public:
    Peer alice = make_side("alice", 0xa1);
    Peer bob = make_side("bob", 0xb0);

    //! Delivers the next message from `from` to `to`; false when none waits.
    bool deliver(Peer& from, Peer& to) {
        if (from.outbox.empty()) return false;
        auto bytes = std::move(from.outbox.front());
        from.outbox.pop_front();
        auto message = wire::decode_message(bytes);
        EXPECT_TRUE(message.has_value()) << from.name << " sent bytes that do not decode";
        if (!message) return false;
        // The receiving side handles messages of channels it knows; an open_channel starts one.
        if (auto* open = std::get_if<wire::OpenChannel>(&*message)) {
            InboundOpen inbound{{}, key_of(1), open->chain_hash, anchors_both, 77, close_script(0x0b)};
            auto accepted = accept_channel(*open, inbound, to.ctx());
            EXPECT_TRUE(accepted.has_value()) << (accepted ? "" : accepted.error().message);
            if (!accepted) return false;
            to.state = std::move(accepted->first);
            to.apply(std::move(accepted->second));
            return true;
        }
        to.apply(on_message(to.state, to.ctx(), *message));
        return true;
    }

    //! Delivers everything both ways until both queues are empty.
    void settle() {
        for (int i = 0; i < 1000; ++i) {
            const bool a = deliver(alice, bob);
            const bool b = deliver(bob, alice);
            if (!a && !b) return;
        }
        ADD_FAILURE() << "the sides never stopped talking";
    }

    //! Both sides drop the connection (messages in flight are lost) and reconnect.
    void reconnect() {
        alice.outbox.clear();
        bob.outbox.clear();
        alice.apply(on_disconnected(alice.state));
        bob.apply(on_disconnected(bob.state));
        alice.apply(on_connected(alice.state, alice.ctx()));
        bob.apply(on_connected(bob.state, bob.ctx()));
    }

    //! Opens a channel of `funding_sat` and confirms it; both sides end Normal.
    void open(std::uint64_t funding_sat = 1'000'000, std::uint64_t push_msat = 0,
              CommitmentFormat format = CommitmentFormat::StaticRemoteKey) {
        start_open(funding_sat, push_msat, format);
        settle();
        ASSERT_EQ(alice.state.phase, Phase::FundingNeeded);
        fund();
        settle();
        ASSERT_EQ(alice.state.phase, Phase::AwaitingReady) << alice.state.failure;
        ASSERT_EQ(bob.state.phase, Phase::AwaitingReady) << bob.state.failure;
        confirm(3);
        settle();
        ASSERT_EQ(alice.state.phase, Phase::Normal);
        ASSERT_EQ(bob.state.phase, Phase::Normal);
    }

    void start_open(std::uint64_t funding_sat, std::uint64_t push_msat, CommitmentFormat format) {
        anchors_both = format == CommitmentFormat::Anchors;
        OpenRequest request;
        request.temporary_channel_id.fill(0x42);
        request.peer = key_of(2);
        request.chain_hash.fill(0x06);
        request.funding_sat = funding_sat;
        request.push_msat = push_msat;
        request.format = format;
        request.local_alias = 99;
        request.close_script = close_script(0x0a);
        auto opened = open_channel(request, alice.ctx());
        ASSERT_TRUE(opened.has_value()) << opened.error().message;
        alice.state = std::move(opened->first);
        alice.apply(std::move(opened->second));
    }

    void fund() {
        const auto script = funding_output_script(alice.state, alice.keys);
        funding = funding_tx_for(script, alice.state.funding_sat);
        alice.apply(funding_ready(alice.state, alice.ctx(), funding, 1));
    }

    void confirm(std::uint32_t depth) {
        const std::uint64_t scid = (std::uint64_t{500} << 40) | (std::uint64_t{1} << 16) | 1;
        alice.apply(on_funding_depth(alice.state, alice.ctx(), depth, scid));
        bob.apply(on_funding_depth(bob.state, bob.ctx(), depth, scid));
    }

    static bitcoin::Script close_script(std::uint8_t fill) { return bitcoin::p2wpkh_script(key_of(fill)); }

    bool anchors_both = false;
    bitcoin::Transaction funding;
};

//! The checks that must hold between the two sides whenever no message is in flight.
inline void expect_agreement(const ChannelPair& pair) {
    const auto& a = pair.alice.state;
    const auto& b = pair.bob.state;
    const auto funding_msat = a.funding_sat * 1000;
    EXPECT_EQ(a.local.local_msat + a.local.remote_msat, funding_msat);
    EXPECT_EQ(b.local.local_msat + b.local.remote_msat, funding_msat);
    // Each side's own commitment is the other side's copy of it: same number, feerate, balances,
    // transaction.
    auto same = [](const Peer& holder, const Peer& other) {
        const Commitment& mine = holder.state.local;
        const Commitment& theirs = other.state.remote;
        EXPECT_EQ(mine.number, theirs.number) << holder.name;
        EXPECT_EQ(mine.feerate_per_kw, theirs.feerate_per_kw) << holder.name;
        EXPECT_EQ(mine.local_msat, theirs.remote_msat) << holder.name;
        EXPECT_EQ(mine.point, theirs.point) << holder.name;
        auto spec_mine = commitment_spec(holder.state, holder.keys, mine, Party::Local).value();
        auto spec_theirs = commitment_spec(other.state, other.keys, theirs, Party::Remote).value();
        auto tx_mine = build_commitment_tx(spec_mine).value();
        auto tx_theirs = build_commitment_tx(spec_theirs).value();
        EXPECT_EQ(tx_mine.tx.txid(), tx_theirs.tx.txid()) << holder.name;
        // The signature we hold on our commitment is the one the other side made.
        EXPECT_EQ(mine.signature, theirs.signature) << holder.name;
    };
    same(pair.alice, pair.bob);
    same(pair.bob, pair.alice);
    // Every revealed secret was stored: one per revoked commitment.
    EXPECT_EQ(a.remote_secrets.received(), b.local.number);
    EXPECT_EQ(b.remote_secrets.received(), a.local.number);
}

}  // namespace ln::channel::test
