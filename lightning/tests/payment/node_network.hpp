// Whole nodes in memory: each with its store in a folder of its own, its ChannelManager and
// Payments, wired to the others through peer directories on one asio context the test pumps.
// Channels start open (built by the machines' in-memory pair and stored as each node's state);
// a node can crash at one of its crash points (the step throws, the node's objects go, its
// messages still in flight are lost) and start again from its store.
#pragma once

#include "../channel/channel_pair.hpp"
#include "../store/refuse_writes.hpp"
#include "../store/temp_folder.hpp"
#include "bitcoin/network.hpp"
#include "node/channel_manager.hpp"
#include "invoice/receive.hpp"
#include "onion/hop_payload.hpp"
#include "onion/sphinx.hpp"
#include "payment/outbound.hpp"
#include "node/payments.hpp"
#include "peer/peer_directory.hpp"

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <set>
#include <memory>

namespace ln::payment::test {

using channel::ChannelState;
using channel::UserChannelId;

//! The chain as far as open channels need it: a fixed tip and feerate, nothing else.
class StillChain final : public channel::ChainAccess {
public:
    Result<channel::FundingTx> fund(const bitcoin::Script&, std::uint64_t) override { return fail("no funds"); }
    void release_funding(const bitcoin::Hash256&) override {}
    std::vector<bitcoin::Hash256> reserved_fundings() override { return {}; }
    Result<void> broadcast(const bitcoin::Transaction&, bool) override { return fail("no chain"); }
    Result<bitcoin::Script> new_close_script() override { return bitcoin::p2wpkh_script(channel::test::key_of(9)); }
    Result<std::uint32_t> feerate_per_kw() override { return 2500; }
    Result<std::uint32_t> tip_height() override { return 500; }
    Result<channel::TxDepth> output_depth(const bitcoin::Hash256&, std::uint32_t, const bitcoin::Script&,
                                          std::uint64_t) override {
        return fail("no chain");
    }
    Result<channel::TxDepth> tx_depth(const bitcoin::Hash256&) override { return fail("no chain"); }
    Result<std::optional<channel::OutputSpend>> spend_of(const bitcoin::OutPoint&) override { return fail("no chain"); }
    Result<bitcoin::Transaction> transaction(const bitcoin::Hash256&) override { return fail("no chain"); }
    Result<bitcoin::Script> new_sweep_script() override { return fail("no chain"); }
    Result<bitcoin::Transaction> add_fee_inputs(bitcoin::Transaction, std::uint64_t, std::size_t, std::uint32_t,
                                                std::uint64_t) override {
        return fail("no chain");
    }
    void wallet_changed() override {}
};

//! Thrown at the crash point a node was told to die at.
struct Crash {
    std::string step;
};

struct MemoryNode {
    MemoryNode(std::string name_, crypto::PrivateKey key, std::uint8_t seed, std::uint64_t* clock_)
        : name(std::move(name_)), node_key(std::move(key)), seed_fill(seed), clock(clock_) {}

    std::string name;
    crypto::PrivateKey node_key;
    std::uint8_t seed_fill;
    ln::test::TempFolder folder;
    StillChain chain;
    peer::PeerDirectory directory;
    std::optional<store::NodeStore> store;
    std::unique_ptr<channel::ChannelManager> channels;
    std::unique_ptr<Payments> payments;
    //! Dies here once (e.g. "before-offer:forward").
    std::string crash_at;
    //! The store refuses every write while this node handles the `nth` message (from 1) of type
    //! `type` it receives; `after` looks at the node right after that step.
    struct StoreRefusal {
        std::uint16_t type = 0;
        int nth = 1;
        std::function<void(MemoryNode&)> after;
    };
    std::optional<StoreRefusal> refuse_store;
    std::map<std::uint16_t, int> received;
    //! The node dropped a connection (as it does when its store refuses a step).
    int connections_dropped = 0;
    //! Bumped at each start: messages posted for an earlier life are dropped.
    int life = 0;
    std::uint64_t* clock = nullptr;
    std::uint64_t mpp_timeout_secs = MPP_TIMEOUT_SECS;
    //! The context the network pumps: where the payments post their next steps.
    asio::io_context* io = nullptr;
    RetryLimits retry_limits;
    ForwardPolicy forward_policy;

    crypto::PublicKey id() const { return node_key.public_key(); }
    //! The node's log on stderr when KORVALT_TEST_LOG is set.
    std::function<void(std::string_view)> log() const {
        if (!std::getenv("KORVALT_TEST_LOG")) return nullptr;
        return [name = name](std::string_view line) { std::cerr << name << ": " << line << "\n"; };
    }

    void start() {
        payments.reset();
        channels.reset();
        store.reset();
        ++life;
        store.emplace(store::NodeStore::open(folder.path()).value());
        auto root = channel::ChannelKeyRoot::from_master(channel::test::master_of(seed_fill), Network::Regtest).value();
        channels = std::make_unique<channel::ChannelManager>(std::move(root), bitcoin::genesis_hash(Network::Regtest),
                                                             *store, chain, directory, log());
        payments = std::make_unique<Payments>(
            Network::Regtest, node_key, *store, *channels, [] { return nullptr; },
            [this, started = life](std::function<void()> task) {
                // A step posted in an earlier life went with the crash.
                asio::post(*io, [this, started, task = std::move(task)] {
                    if (life == started) task();
                });
            },
            log(), [this] { return *clock; }, retry_limits, forward_policy, mpp_timeout_secs);
        ASSERT_TRUE(payments->load());
        channels->set_htlc_hooks(payments.get());
        channels->set_node_id(id());
        channels->set_crash_point([this](std::string_view step) {
            if (!crash_at.empty() && step == crash_at) {
                crash_at.clear();
                throw Crash{std::string(step)};
            }
        });
        ASSERT_TRUE(channels->load());
        channels->set_block_height(500);
    }

    const ChannelState& channel(const UserChannelId& id) const { return *channels->channel_state(id); }
    std::uint64_t balance(const UserChannelId& id) const { return channel(id).local.local_msat; }
};

class NodeNetwork {
public:
    std::uint64_t now = 1'700'000'000;
    std::map<std::string, std::unique_ptr<MemoryNode>> nodes;
    asio::io_context io;

    MemoryNode& add(const std::string& name, std::uint8_t key_fill, std::uint8_t seed_fill) {
        auto node = std::make_unique<MemoryNode>(
            name, crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, key_fill)).value(), seed_fill, &now);
        node->io = &io;
        return *nodes.emplace(name, std::move(node)).first->second;
    }

    //! Stores an open channel of `capacity_sat` between `a` (funder, keys of index `a_index`) and
    //! `b`, under short channel id `scid` and the aliases given.
    std::pair<UserChannelId, UserChannelId> open(MemoryNode& a, std::uint32_t a_index, MemoryNode& b,
                                                 std::uint32_t b_index, std::uint64_t scid, std::uint64_t capacity_sat) {
        channel::test::ChannelPair pair([](const std::string& problem) { ADD_FAILURE() << problem; });
        pair.alice = channel::test::make_side(a.name, a.seed_fill, a_index);
        pair.bob = channel::test::make_side(b.name, b.seed_fill, b_index);
        pair.open(capacity_sat);
        UserChannelId a_id{}, b_id{};
        a_id.fill(static_cast<std::uint8_t>(scid));
        a_id[0] = 0xa0;
        b_id.fill(static_cast<std::uint8_t>(scid));
        b_id[0] = 0xb0;
        store_side(a, pair.alice.state, a_id, a_index, b.id(), scid, 1000 + scid, 2000 + scid);
        store_side(b, pair.bob.state, b_id, b_index, a.id(), scid, 2000 + scid, 1000 + scid);
        return {a_id, b_id};
    }

    //! Connects two started nodes (both send channel_reestablish).
    void connect(MemoryNode& a, MemoryNode& b) {
        link(a, b);
        link(b, a);
        a.channels->on_connected(connected(b));
        b.channels->on_connected(connected(a));
    }

    //! Runs every message and what follows from it. A crash of a node ends its life: it starts
    //! again from its store and reconnects to its peers.
    void pump() {
        for (int round = 0; round < 10'000; ++round) {
            io.restart();
            try {
                if (io.poll() == 0) return;
            } catch (const Crash& crash) {
                crashed.push_back(crash.step);
                restart(*crashing);
            }
        }
        ADD_FAILURE() << "the nodes never stopped talking";
    }

    //! The connection between two nodes goes down and comes back (both send channel_reestablish).
    void reconnect(MemoryNode& a, MemoryNode& b) {
        a.directory.remove(b.id(), connection_of(a, b));
        b.directory.remove(a.id(), connection_of(b, a));
        a.channels->on_disconnected(peer::PeerDisconnected{b.id(), connection_of(a, b), {}, false});
        b.channels->on_disconnected(peer::PeerDisconnected{a.id(), connection_of(b, a), {}, false});
        connect(a, b);
    }

    void restart(MemoryNode& node) {
        for (auto& [_, other] : nodes) {
            if (other.get() == &node) continue;
            other->directory.remove(node.id(), connection_of(*other, node));
            node.directory.remove(other->id(), connection_of(node, *other));
            if (other->channels) other->channels->on_disconnected(peer::PeerDisconnected{node.id(), connection_of(*other, node), {}, false});
        }
        node.start();
        for (auto& [_, other] : nodes)
            if (other.get() != &node && linked.contains({node.name, other->name})) connect(node, *other);
    }

    std::vector<std::string> crashed;

private:
    std::set<std::pair<std::string, std::string>> linked;
    MemoryNode* crashing = nullptr;
    peer::ConnectionId next_connection = 1;
    std::map<std::pair<std::string, std::string>, peer::ConnectionId> connections;

    peer::ConnectionId connection_of(MemoryNode& at, MemoryNode& to) { return connections[{at.name, to.name}]; }

    peer::PeerConnected connected(MemoryNode& peer) {
        peer::PeerConnected c;
        c.node_id = peer.id();
        c.negotiated = wire::our_init_features();
        return c;
    }

    // Messages `from` sends to `to` reach `to`'s manager, unless one of them restarted or the
    // connection was replaced since. A connection `from` closes comes back at once.
    void link(MemoryNode& from, MemoryNode& to) {
        linked.insert({from.name, to.name});
        const auto id = next_connection++;
        connections[{from.name, to.name}] = id;
        peer::PeerConnected c = connected(to);
        c.connection = id;
        const int from_life = from.life, to_life = to.life;
        const auto current = [this, &from, &to, from_life, to_life, id] {
            return from.life == from_life && to.life == to_life && connection_of(from, to) == id;
        };
        from.directory.add(
            c, io.get_executor(),
            [this, &from, &to, current](std::vector<std::uint8_t> bytes) {
                if (!current()) return;
                peer::PeerMessage m{from.id(), 0, static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]), std::move(bytes)};
                crashing = &to;
                if (m.type == wire::ChannelUpdate::TYPE) {
                    auto update = wire::ChannelUpdate::decode(m.payload());
                    if (update) (void)to.channels->on_peer_channel_update(m, *update);
                    return;
                }
                const int nth = ++to.received[m.type];
                auto refusal = to.refuse_store;
                if (!refusal || refusal->type != m.type || refusal->nth != nth) return to.channels->on_message(m);
                to.refuse_store.reset();
                ln::test::refuse_writes(to.folder.path(), true);
                to.channels->on_message(m);
                ln::test::refuse_writes(to.folder.path(), false);
                if (refusal->after) refusal->after(to);
            },
            [this, &from, &to, current](std::string) {
                if (!current()) return;
                ++from.connections_dropped;
                reconnect(from, to);
            });
    }

    void store_side(MemoryNode& node, ChannelState state, const UserChannelId& id, std::uint32_t key_index,
                    const crypto::PublicKey& peer, std::uint64_t scid, std::uint64_t local_alias,
                    std::uint64_t remote_alias) {
        state.user_channel_id = id;
        state.key_index = key_index;
        state.peer = peer;
        state.short_channel_id = scid;
        state.local_alias = local_alias;
        state.remote_alias = remote_alias;
        store::ChannelRecord record;
        record.user_channel_id.assign(id.begin(), id.end());
        record.channel_id.assign(state.channel_id.begin(), state.channel_id.end());
        record.peer.assign(peer.bytes().begin(), peer.bytes().end());
        record.key_index = key_index;
        const auto bytes = channel::serialize_state(state);
        record.state.assign(bytes.begin(), bytes.end());
        auto store = store::NodeStore::open(node.folder.path()).value();
        ASSERT_TRUE(store.save_channel(record));
    }
};

//! An invoice of `payee` for `amount_msat`, kept in its store, with `hints` as its route hints.
inline invoice::InboundPayment invoice_of(MemoryNode& payee, std::uint64_t amount_msat, std::uint64_t now,
                                          std::vector<invoice::RouteHint> hints = {}) {
    invoice::ReceiveRequest request;
    request.route_hints = std::move(hints);
    request.network = Network::Regtest;
    request.amount_msat = amount_msat;
    request.now = now;
    auto payment = invoice::create_inbound_payment(request, payee.node_key).value();
    EXPECT_TRUE(payee.store->put_inbound_payment(payment));
    return payment;
}

struct Hop {
    crypto::PublicKey node;
    std::vector<std::uint8_t> payload;
};

//! What a sender does (the test plays the sender): offers an HTLC over `channel` carrying an
//! onion through `hops`, built under the session key the payer derives again to read a failure,
//! with the payer's record naming the route.
inline Result<std::uint64_t> send_over(MemoryNode& payer, const UserChannelId& channel, std::uint64_t amount_msat,
                                       std::uint32_t cltv_expiry, const crypto::Bytes32& payment_hash,
                                       const std::vector<Hop>& hops, std::uint64_t now) {
    return payer.channels->offer_htlc(
        channel, amount_msat, payment_hash, cltv_expiry,
        [&](std::uint64_t htlc_id) -> Result<channel::ChannelManager::OfferedHtlc> {
            const auto session = onion_session_key(payer.node_key, payment_hash, channel, htlc_id);
            std::vector<onion::OnionHop> onion_hops;
            store::LightningPaymentRecord r;
            for (const auto& hop : hops) {
                onion_hops.push_back({hop.node, hop.payload});
                r.route.insert(r.route.end(), hop.node.bytes().begin(), hop.node.bytes().end());
            }
            auto built = onion::build_onion(onion_hops, session, payment_hash);
            if (!built) return std::unexpected(built.error());
            channel::ChannelManager::OfferedHtlc offer;
            offer.onion.assign(built->packet.begin(), built->packet.end());
            r.payment_hash = payment_hash;
            r.direction = store::PaymentDirectionCode::Outbound;
            r.amount_msat = amount_msat;
            r.created_at = static_cast<std::int64_t>(now);
            r.channel.assign(channel.begin(), channel.end());
            r.htlc_id = htlc_id;
            offer.record = std::move(r);
            return offer;
        });
}

//! The payer's record of `payment_hash`, as list_payments shows it.
inline std::optional<PaymentDetails> payment_of(MemoryNode& node, const crypto::Bytes32& payment_hash,
                                                PaymentDirection direction) {
    for (const auto& p : node.payments->list()) {
        if (std::equal(p.id.begin(), p.id.end(), payment_hash.begin()) && p.direction == direction) return p;
    }
    return std::nullopt;
}

}  // namespace ln::payment::test
