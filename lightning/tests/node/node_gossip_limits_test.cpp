// A node's gossip loop against peers that misbehave: range replies that never end, more ids than
// a sync needs, announcements that each cost chain lookups, a loop held up by a slow chain source,
// a filter that asks for the whole graph at once, an id asked a hundred times, channel_updates
// past the allowance or dated ahead of our clock. What each peer can make us hold, look up or
// send stays within bounds of our own.
#include "scripted_gossip_peer.hpp"

#include "gossip/own_announcement.hpp"
#include "gossip/own_channel_update.hpp"
#include "gossip/short_ids.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace ln {
namespace {

using namespace std::chrono_literals;
using test::fixture;
using test::GossipNode;
using test::key_of;
using test::NOW;
using test::ScriptedGossipPeer;
using test::secret_of;
using test::wait_for;

const crypto::Bytes32 REGTEST = bitcoin::genesis_hash(Network::Regtest);

std::uint64_t scid(std::uint32_t block, std::uint32_t tx) {
    return (std::uint64_t{block} << 40) | (std::uint64_t{tx} << 16);
}

// A channel_announcement both ends signed, of the same two nodes and funding keys whatever the id.
std::vector<std::uint8_t> signed_announcement(std::uint64_t short_channel_id) {
    const gossip::AnnouncedChannel ours{REGTEST,      short_channel_id, key_of(0x11),
                                        key_of(0x12), key_of(0x13),     key_of(0x14)};
    const gossip::AnnouncedChannel theirs{REGTEST,      short_channel_id, key_of(0x12),
                                          key_of(0x11), key_of(0x14),     key_of(0x13)};
    const auto our_signatures = gossip::sign_announcement(ours, secret_of(0x11), secret_of(0x13)).value();
    const auto their_signatures = gossip::sign_announcement(theirs, secret_of(0x12), secret_of(0x14)).value();
    return gossip::signed_announcement(ours, our_signatures, their_signatures).value();
}

// The chain holding every signed_announcement's funding output, counting the lookups.
NodeGossip::FundingLookup counted_chain(std::shared_ptr<std::atomic<int>> lookups, bool reachable = true) {
    const auto a =
        wire::ChannelAnnouncement::decode(crypto::ByteView(signed_announcement(1)).subspan(2)).value();
    return [script = gossip::announced_funding_script(a), lookups,
            reachable](std::uint64_t) -> Result<FundingOutput> {
        ++*lookups;
        if (!reachable) return fail("the chain source is down");
        return FundingOutput{script, 500'000, false};
    };
}

wire::ReplyChannelRange range_reply(std::uint32_t first, std::uint32_t blocks, std::vector<std::uint64_t> ids,
                                    bool complete = false) {
    wire::ReplyChannelRange r;
    r.chain_hash = REGTEST;
    r.first_blocknum = first;
    r.number_of_blocks = blocks;
    r.sync_complete = complete ? 1 : 0;
    r.encoded_short_ids = gossip::encode_short_ids(ids);
    return r;
}

// What the node has sent by the time everything the peer sent was handled.
void settle(GossipNode& node) {
    node.gossip->run_sync([] {});
    std::this_thread::sleep_for(100ms);
}

// Our query_channel_range is answered by replies of the peer's choosing: a sync whose replies do
// not move on through the range, list more ids than we keep, or come after our deadline ends
// without a single query for what they listed.
TEST(NodeGossipLimits, RangeRepliesEndTheSyncUnlessTheyAdvanceInTimeAndWithinBounds) {
    const struct {
        const char* what;
        GossipNode::Tune tune;
        std::vector<wire::ReplyChannelRange> replies;
        std::chrono::milliseconds wait_before_last;
        bool queried;
    } cases[] = {
        {"an honest peer, for contrast",
         nullptr,
         {range_reply(0, 500, {scid(400, 1)}), range_reply(500, 0xFFFFFFFF - 500, {scid(600, 1)}, true)},
         0ms,
         true},
        {"repeats its first block",
         nullptr,
         {range_reply(0, 1, {scid(0, 1)}), range_reply(0, 1, {scid(0, 2)}),
          range_reply(0, 0xFFFFFFFF, {scid(600, 1)}, true)},
         0ms,
         false},
        {"lists more ids than we keep",
         [](NodeGossip::Settings& s) { s.max_range_ids = 2; },
         {range_reply(0, 0xFFFFFFFF, {scid(400, 1), scid(400, 2), scid(400, 3)}, true)},
         0ms,
         false},
        {"ends after our deadline",
         [](NodeGossip::Settings& s) { s.range_sync_time = 50ms; },
         {range_reply(0, 500, {scid(400, 1)}), range_reply(500, 0xFFFFFFFF - 500, {scid(600, 1)}, true)},
         150ms,
         false},
    };
    for (const auto& c : cases) {
        GossipNode node(0x21, test::chain_with_fixture_funding(), c.tune);
        ScriptedGossipPeer peer(node, 0x22);
        ASSERT_TRUE(wait_for([&] { return !peer.received(wire::QueryChannelRange::TYPE).empty(); }))
            << c.what;
        for (std::size_t i = 0; i < c.replies.size(); ++i) {
            if (i + 1 == c.replies.size()) std::this_thread::sleep_for(c.wait_before_last);
            peer.send_message(c.replies[i]);
        }
        if (c.queried) {
            EXPECT_TRUE(wait_for([&] { return !peer.received(wire::QueryShortChannelIds::TYPE).empty(); }))
                << c.what;
        } else {
            settle(node);
            EXPECT_TRUE(peer.received(wire::QueryShortChannelIds::TYPE).empty()) << c.what;
        }
    }
}

// Each announcement a peer sends on its own costs a funding lookup: one peer gets its burst, all
// peers together the node's, and an outcome once found (even a chain source that did not answer)
// is not looked up again when the announcement comes back.
TEST(NodeGossipLimits, FundingLookupsStayWithinTheirBudgetsAndOutcomesAreRemembered) {
    auto lookups = std::make_shared<std::atomic<int>>(0);
    GossipNode node(0x31, counted_chain(lookups), [](NodeGossip::Settings& s) {
        s.peer_lookup_burst = 3;
        s.peer_lookups_per_second = 0.001;
        s.lookup_burst = 5;
        s.lookups_per_second = 0.001;
    });
    ScriptedGossipPeer first(node, 0x32, false), second(node, 0x33, false);
    for (std::uint32_t i = 1; i <= 10; ++i) first.send(signed_announcement(scid(100, i)));
    settle(node);
    EXPECT_EQ(*lookups, 3);
    for (std::uint32_t i = 1; i <= 10; ++i) second.send(signed_announcement(scid(200, i)));
    settle(node);
    EXPECT_EQ(*lookups, 5);
    node.gossip->flush_now();
    EXPECT_EQ(node.graph->graph()->channels().size(), 5u);

    auto failed = std::make_shared<std::atomic<int>>(0);
    GossipNode down(0x34, counted_chain(failed, false));
    ScriptedGossipPeer replaying(down, 0x35, false);
    for (int i = 0; i < 5; ++i) replaying.send(signed_announcement(scid(300, 1)));
    settle(down);
    EXPECT_EQ(*failed, 1);
}

// While the gossip loop waits on a slow chain source, a peer's gossip neither holds the
// connection's read budget (which would pause its channel messages too) nor piles up past the
// peer's share of the gossip inbox.
TEST(NodeGossipLimits, AStalledGossipLoopHoldsNoConnectionBudget) {
    std::promise<void> entered;
    std::promise<void> released;
    auto release = released.get_future().share();
    auto first_lookup = std::make_shared<std::atomic<bool>>(true);
    const auto a =
        wire::ChannelAnnouncement::decode(crypto::ByteView(signed_announcement(1)).subspan(2)).value();
    GossipNode node(
        0x41,
        [&, script = gossip::announced_funding_script(a)](std::uint64_t) -> Result<FundingOutput> {
            if (first_lookup->exchange(false)) {
                entered.set_value();
                release.wait();
            }
            return FundingOutput{script, 500'000, false};
        },
        [](NodeGossip::Settings& s) { s.inbox_bytes_per_peer = 8 * 1024; });
    ScriptedGossipPeer peer(node, 0x42, false);
    peer.send(signed_announcement(scid(100, 1)));
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    auto held = std::make_shared<std::atomic<int>>(0);
    for (std::uint32_t i = 2; i <= 100; ++i) {
        ++*held;
        peer.send(signed_announcement(scid(100, i)),
                  std::shared_ptr<void>(nullptr, [held](void*) { --*held; }));
    }
    EXPECT_EQ(*held, 0);
    EXPECT_GT(node.gossip->inbox_dropped(), 0u);
    released.set_value();
}

// A filter from the beginning of time, and a query naming one channel a hundred times: what the
// node holds goes out as the peer's reply budget refills, and each id is answered once.
TEST(NodeGossipLimits, AnswersArePacedAndEachIdAnsweredOnce) {
    const auto announce_fixture = [](GossipNode& node) {
        for (const char* name :
             {"channel_announcement", "channel_update_0", "channel_update_1", "node_announcement"})
            node.gossip->announce_own(fixture(name));
        ASSERT_TRUE(wait_for([&] { return node.graph->graph()->channels().size() == 1; }));
        node.gossip->flush_now();
    };
    {
        GossipNode node(0x51);
        announce_fixture(node);
        ScriptedGossipPeer peer(node, 0x52, false);
        wire::QueryShortChannelIds query;
        query.chain_hash = REGTEST;
        const std::vector<std::uint64_t> same(100, test::fixture_announcement().short_channel_id);
        query.encoded_short_ids = gossip::encode_short_ids(same);
        peer.send_message(query);
        ASSERT_TRUE(wait_for([&] { return !peer.received(wire::ReplyShortChannelIdsEnd::TYPE).empty(); }));
        EXPECT_EQ(peer.received(wire::ChannelAnnouncement::TYPE).size(), 1u);
        EXPECT_EQ(peer.received(wire::ChannelUpdate::TYPE).size(), 2u);
        EXPECT_EQ(peer.received(wire::NodeAnnouncement::TYPE).size(), 1u);
    }
    {
        GossipNode node(0x53, test::chain_with_fixture_funding(), [](NodeGossip::Settings& s) {
            s.reply_bytes_per_second = 300;
            s.reply_burst_bytes = 1;
        });
        announce_fixture(node);
        ScriptedGossipPeer peer(node, 0x54, false);
        wire::GossipTimestampFilter filter;
        filter.chain_hash = REGTEST;
        filter.first_timestamp = 0;
        filter.timestamp_range = 0xFFFFFFFF;
        peer.send_message(filter);
        ASSERT_TRUE(wait_for([&] { return !peer.received(wire::ChannelAnnouncement::TYPE).empty(); }));
        // The announcement spent the budget for well over a second: nothing more yet.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(peer.received(wire::ChannelUpdate::TYPE).empty());
        EXPECT_TRUE(wait_for([&] {
            return peer.received(wire::ChannelUpdate::TYPE).size() == 2 &&
                   peer.received(wire::NodeAnnouncement::TYPE).size() == 1;
        }));
        EXPECT_EQ(peer.received(wire::ChannelAnnouncement::TYPE).size(), 1u);
    }
}

// The channel manager hears of a peer's channel_updates only within the peer's allowance, and
// never of one dated far ahead of our clock.
TEST(NodeGossipLimits, ChannelUpdatesReachTheListenerWithinTheAllowanceAndNotFromAhead) {
    auto heard = std::make_shared<std::atomic<int>>(0);
    auto listener = [heard](const peer::PeerMessage&, const wire::ChannelUpdate&) { ++*heard; };
    const auto update_dated = [](std::uint32_t timestamp) {
        gossip::OwnChannelUpdate fields;
        fields.chain_hash = REGTEST;
        fields.short_channel_id = scid(500, 1);
        fields.timestamp = timestamp;
        fields.peer = key_of(0x63);
        fields.htlc_maximum_msat = 1'000'000;
        return gossip::make_channel_update(fields, secret_of(0x62)).encode().value();
    };
    {
        GossipNode node(
            0x61, test::chain_with_fixture_funding(),
            [](NodeGossip::Settings& s) {
                s.limits.burst_messages = 3;
                s.limits.messages_per_second = 0.001;
            },
            listener);
        ScriptedGossipPeer peer(node, 0x62, false);
        for (std::uint32_t i = 0; i < 10; ++i) peer.send(update_dated(NOW - 100 + i));
        settle(node);
        EXPECT_EQ(*heard, 3);
    }
    *heard = 0;
    GossipNode node(0x64, test::chain_with_fixture_funding(), nullptr, listener);
    ScriptedGossipPeer peer(node, 0x62, false);
    peer.send(update_dated(NOW + 2 * 86'400));
    peer.send(update_dated(NOW + 3600));
    settle(node);
    EXPECT_EQ(*heard, 1);
}

// An update dated ahead of our clock (within the day allowed for drift) must not move where we ask
// a connecting peer to start: we would miss everything dated before it.
TEST(NodeGossipLimits, OurFilterNeverStartsAheadOfOurClock) {
    auto lookups = std::make_shared<std::atomic<int>>(0);
    GossipNode node(0x71, counted_chain(lookups));
    node.gossip->announce_own(signed_announcement(scid(500, 1)), 500'000);
    gossip::OwnChannelUpdate ahead;
    ahead.chain_hash = REGTEST;
    ahead.short_channel_id = scid(500, 1);
    ahead.timestamp = NOW + 3600;
    ahead.peer = key_of(0x12);
    ahead.htlc_maximum_msat = 1'000'000;
    node.gossip->announce_own(gossip::make_channel_update(ahead, secret_of(0x11)).encode().value());
    node.gossip->flush_now();
    ASSERT_EQ(node.graph->graph()->newest_update(), NOW + 3600);

    ScriptedGossipPeer peer(node, 0x72);
    ASSERT_TRUE(wait_for([&] { return !peer.received(wire::GossipTimestampFilter::TYPE).empty(); }));
    const auto filter = wire::GossipTimestampFilter::decode(
        crypto::ByteView(peer.received(wire::GossipTimestampFilter::TYPE)[0]).subspan(2));
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->first_timestamp, NOW);
}

}  // namespace
}  // namespace ln
