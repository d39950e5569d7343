// Two nodes' gossip loops joined by an in-process link (each side's peer directory hands what
// it sends to the other side's router): a node that knows a channel from its signed gossip
// teaches it to a node that connects, through gossip_queries alone; gossip that fails its
// checks never reaches the graph.
#include "gossip_node.hpp"

#include <asio/executor_work_guard.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace ln {
namespace {

using namespace std::chrono_literals;
using test::fixture;
using test::GossipNode;
using test::NOW;
using test::wait_for;

// Both directions of one connection, delivered on a loop of the link's own, as the peer loop would.
class Link {
public:
    Link(GossipNode& a, GossipNode& b)
        : a_(a), b_(b), work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
        half(a, b);
        half(b, a);
        for (auto* side : {&a, &b}) {
            auto* other = side == &a ? &b : &a;
            peer::PeerConnected event;
            event.node_id = other->id;
            event.connection = 1;
            event.negotiated.set_optional(wire::Feature::GossipQueries);
            side->router.connected(event);
        }
    }
    ~Link() {
        a_.directory.remove(b_.id, 1);
        b_.directory.remove(a_.id, 1);
        work_.reset();
        thread_.join();
    }

private:
    void half(GossipNode& from, GossipNode& to) {
        peer::PeerConnected seen;
        seen.node_id = to.id;
        seen.connection = 1;
        from.directory.add(
            seen, io_.get_executor(),
            [&from, &to](std::vector<std::uint8_t> bytes) {
                peer::PeerMessage message;
                message.node_id = from.id;
                message.connection = 1;
                message.type = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
                message.bytes = std::move(bytes);
                (void)to.router.dispatch(std::move(message));
            },
            [](std::string) {});
    }

    GossipNode& a_;
    GossipNode& b_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

TEST(NodeGossip, AConnectingNodeLearnsAChannelThroughQueries) {
    GossipNode a(0x51), c(0x52);
    for (const char* name : {"channel_announcement", "channel_update_0", "channel_update_1", "node_announcement"})
        a.gossip->announce_own(fixture(name));
    ASSERT_TRUE(wait_for([&] { return a.graph->graph()->channels().size() == 1; }));

    Link link(a, c);
    ASSERT_TRUE(wait_for([&] {
        const auto graph = c.graph->graph();
        return graph->channels().size() == 1 && graph->channels()[0].policies[0] && graph->channels()[0].policies[1];
    }));
    const auto graph = c.graph->graph();
    const auto& channel = graph->channels()[0];
    EXPECT_EQ(channel.short_channel_id, (std::uint64_t{431} << 40) | (1 << 16));
    EXPECT_EQ(channel.capacity_sat, 1'000'000u);
    EXPECT_EQ(channel.policies[0]->fee_base_msat, 1000u);
    EXPECT_EQ(channel.policies[1]->last_update, 1'700'000'001u);
    EXPECT_EQ(graph->nodes().size(), 2u);
    // Stored as it was taken (at the latest when the loop stops): a graph opened again from the
    // store holds the same.
    c.gossip->stop();
    auto reopened = NodeGraph::open(c.dir.path(), std::nullopt, bitcoin::genesis_hash(Network::Regtest),
                                    [](std::string_view) {}, [] { return NOW; })
                        .value();
    EXPECT_EQ(*reopened->graph(), *graph);
}

// Gossip taken after a peer connected reaches it as its gossip_timestamp_filter asks: the
// announcement (dated when we took it) goes, the updates and node announcement dated before the
// peer's filter do not.
TEST(NodeGossip, NewGossipIsRelayedAsThePeersFilterAsks) {
    GossipNode a(0x81), c(0x82);
    Link link(a, c);
    // C's sync with A (nothing to learn yet) is over before A takes anything: what C gets later
    // came as relay, not as answers to its queries (which would carry the updates too).
    std::this_thread::sleep_for(300ms);
    a.gossip->run_sync([] {});
    for (const char* name : {"channel_announcement", "channel_update_0", "channel_update_1", "node_announcement"})
        a.gossip->announce_own(fixture(name));
    ASSERT_TRUE(wait_for([&] { return c.graph->graph()->channels().size() == 1; }));
    c.gossip->flush_now();
    const auto graph = c.graph->graph();
    EXPECT_FALSE(graph->channels()[0].policies[0]);
    EXPECT_FALSE(graph->channels()[0].policies[1]);
    EXPECT_EQ(a.graph->graph()->channels()[0].policies[0]->fee_base_msat, 1000u);
}

TEST(NodeGossip, GossipThatFailsItsChecksIsNotTaken) {
    GossipNode a(0x61);
    auto tampered = fixture("channel_announcement");
    tampered[2 + 256 + 2 + 32 + 7] ^= 1;  // the short channel id: no signature holds
    a.gossip->announce_own(tampered);
    a.gossip->announce_own(fixture("channel_update_0"));  // for a channel nobody announced
    a.gossip->flush_now();
    EXPECT_EQ(a.graph->graph()->channels().size(), 0u);
    a.gossip->announce_own(fixture("channel_announcement"));
    ASSERT_TRUE(wait_for([&] { return a.graph->graph()->channels().size() == 1; }));

    // Well signed, but its funding output is spent, or is not the channel's 2-of-2.
    const auto script = gossip::announced_funding_script(
        wire::ChannelAnnouncement::decode(crypto::ByteView(fixture("channel_announcement")).subspan(2)).value());
    const NodeGossip::FundingLookup chains[] = {
        [script](std::uint64_t) -> Result<FundingOutput> { return FundingOutput{script, 1'000'000, true}; },
        [](std::uint64_t) -> Result<FundingOutput> { return FundingOutput{bitcoin::Script(34, 0), 1'000'000, false}; },
        [](std::uint64_t) -> Result<FundingOutput> { return fail("the chain source is down"); },
    };
    for (const auto& chain : chains) {
        GossipNode b(0x62, chain);
        b.gossip->announce_own(fixture("channel_announcement"));
        b.gossip->flush_now();
        EXPECT_EQ(b.graph->graph()->channels().size(), 0u);
    }
}

// A channel leaves the graph when its funding output is found spent by the hourly look, or at
// once when it is one of ours that closed; a look that cannot reach the chain keeps it.
TEST(NodeGossip, ClosedChannelsLeaveTheGraph) {
    const auto script = gossip::announced_funding_script(
        wire::ChannelAnnouncement::decode(crypto::ByteView(fixture("channel_announcement")).subspan(2)).value());
    auto spent = std::make_shared<std::atomic<int>>(0);  // 0 unspent, 1 spent, 2 the chain source down
    GossipNode a(0x71, [script, spent](std::uint64_t) -> Result<FundingOutput> {
        if (*spent == 2) return fail("the chain source is down");
        return FundingOutput{script, 1'000'000, *spent == 1};
    });
    a.gossip->announce_own(fixture("channel_announcement"));
    a.gossip->upkeep_now();
    ASSERT_EQ(a.graph->graph()->channels().size(), 1u);
    *spent = 2;
    a.gossip->upkeep_now();
    EXPECT_EQ(a.graph->graph()->channels().size(), 1u);
    *spent = 1;
    a.gossip->upkeep_now();
    EXPECT_EQ(a.graph->graph()->channels().size(), 0u);

    GossipNode b(0x72);
    b.gossip->announce_own(fixture("channel_announcement"));
    b.gossip->flush_now();
    ASSERT_EQ(b.graph->graph()->channels().size(), 1u);
    b.gossip->forget_closed(b.graph->graph()->channels()[0].short_channel_id);
    b.gossip->run_sync([] {});
    EXPECT_EQ(b.graph->graph()->channels().size(), 0u);
}

}  // namespace
}  // namespace ln
