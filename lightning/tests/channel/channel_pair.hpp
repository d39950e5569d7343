// Two channel state machines wired to each other in memory: a funder (Alice) and a fundee (Bob),
// each with its keys, its persisted copy (what a restart reloads) and a queue of messages on the
// way to the other. Tests and the fuzzer drive them step by step and check that both sides agree;
// what goes wrong is handed to `report` (a test failure, or a crash for the fuzzer).
#pragma once

#include "bitcoin/bip32.hpp"
#include "bitcoin/script.hpp"
#include "channel/channel_keys.hpp"
#include "channel/channel_machine.hpp"
#include "channel/commitment_tx.hpp"
#include "channel/commitments.hpp"
#include "channel/state_codec.hpp"
#include "encoding/hex.hpp"

#include <deque>
#include <functional>
#include <sstream>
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
    //! What new channels ask of the peer (0: the default).
    std::uint16_t to_self_delay = 0;

    Context ctx() const {
        Context c{keys, feerate, height};
        if (to_self_delay) c.to_self_delay = to_self_delay;
        return c;
    }

    //! Applies an outcome as the channel manager does: persist, then send, then report. With
    //! `crash_before_send` the process dies right after persisting: nothing goes out.
    void apply(Outcome out, bool crash_before_send = false) {
        if (out.persist) persisted = serialize_state(state);
        if (crash_before_send) return;
        for (auto& m : out.messages) outbox.push_back(std::move(m));
        for (auto& e : out.events) events.push_back(std::move(e));
    }

    //! A restart: the state comes back from the store, disconnected. False when nothing (or
    //! nothing readable) was stored.
    bool restart() {
        if (!persisted) return false;
        auto loaded = parse_state(*persisted);
        if (!loaded) return false;
        state = std::move(*loaded);
        outbox.clear();
        apply(on_disconnected(state));
        return true;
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
    using Report = std::function<void(const std::string&)>;
    explicit ChannelPair(Report report) : report(std::move(report)) {}

    Report report;
    Peer alice = make_side("alice", 0xa1);
    Peer bob = make_side("bob", 0xb0);

    //! Delivers the next message from `from` to `to`; false when none waits.
    bool deliver(Peer& from, Peer& to) {
        if (from.outbox.empty()) return false;
        auto bytes = std::move(from.outbox.front());
        from.outbox.pop_front();
        auto message = wire::decode_message(bytes);
        if (!message) {
            report(from.name + " sent bytes that do not decode");
            return false;
        }
        // The receiving side handles messages of channels it knows; an open_channel starts one.
        if (auto* open = std::get_if<wire::OpenChannel>(&*message)) {
            InboundOpen inbound{{}, key_of(1), open->chain_hash, anchors_both, 77, close_script(0x0b)};
            auto accepted = accept_channel(*open, inbound, to.ctx());
            if (!accepted) {
                report(accepted.error().message);
                return false;
            }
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
        report("the sides never stopped talking");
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
        fund();
        settle();
        confirm(3);
        settle();
        if (alice.state.phase != Phase::Normal || bob.state.phase != Phase::Normal)
            report("the channel did not open: " + alice.state.failure + bob.state.failure);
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
        request.scid_alias = true;
        request.local_alias = 99;
        request.close_script = close_script(0x0a);
        auto opened = open_channel(request, alice.ctx());
        if (!opened) return report(opened.error().message);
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

//! Balances and HTLCs make up the channel, to the millisatoshi.
inline bool adds_up(const Commitment& c, std::uint64_t funding_sat) {
    std::uint64_t total = c.local_msat + c.remote_msat;
    for (const auto& h : c.htlcs) total += h.amount_msat;
    return total == funding_sat * 1000;
}

//! What breaks the agreement that must hold between the two sides whenever no message is in
//! flight: each side's commitment is the other side's copy of it (same number, feerate,
//! balances, transaction and signature), balances add up to the channel, one stored secret per
//! revoked commitment.
inline std::vector<std::string> agreement_problems(const ChannelPair& pair) {
    std::vector<std::string> problems;
    const auto check = [&](bool ok, const std::string& what) {
        if (!ok) problems.push_back(what);
    };
    const auto& a = pair.alice.state;
    const auto& b = pair.bob.state;
    check(adds_up(a.local, a.funding_sat) && adds_up(a.remote, a.funding_sat), "alice's balances do not add up");
    check(adds_up(b.local, b.funding_sat) && adds_up(b.remote, b.funding_sat), "bob's balances do not add up");
    const auto same = [&](const Peer& holder, const Peer& other) {
        const Commitment& mine = holder.state.local;
        const Commitment& theirs = other.state.remote;
        const std::string who = holder.name + "'s commitment: ";
        check(mine.number == theirs.number, who + "numbers differ");
        check(mine.feerate_per_kw == theirs.feerate_per_kw, who + "feerates differ");
        check(mine.local_msat == theirs.remote_msat, who + "balances differ");
        check(mine.htlcs.size() == theirs.htlcs.size(), who + "HTLCs differ");
        check(mine.htlc_signatures == theirs.htlc_signatures, who + "HTLC signatures differ");
        check(mine.point == theirs.point, who + "points differ");
        check(mine.signature == theirs.signature, who + "signatures differ");
        auto spec_mine = commitment_spec(holder.state, holder.keys, mine, Party::Local);
        auto spec_theirs = commitment_spec(other.state, other.keys, theirs, Party::Remote);
        auto tx_mine = spec_mine ? build_commitment_tx(*spec_mine) : Result<CommitmentTx>(fail("no spec"));
        auto tx_theirs = spec_theirs ? build_commitment_tx(*spec_theirs) : Result<CommitmentTx>(fail("no spec"));
        check(tx_mine && tx_theirs && tx_mine->tx.txid() == tx_theirs->tx.txid(), who + "transactions differ");
    };
    same(pair.alice, pair.bob);
    same(pair.bob, pair.alice);
    check(a.remote_secrets.received() == b.local.number, "alice is missing bob's secrets");
    check(b.remote_secrets.received() == a.local.number, "bob is missing alice's secrets");
    return problems;
}

}  // namespace ln::channel::test
