// The network graph: the real mainnet snapshot applied (its published counts), the format's worked
// full-then-incremental example, updates the graph must skip, a snapshot that cannot apply leaving
// the graph untouched, and BOLT 7 pruning (stale directions, closed channels).
#include "gossip/network_graph.hpp"

#include "encoding/hex.hpp"
#include "mainnet_fixture.hpp"

#include <gtest/gtest.h>

namespace ln::gossip {
namespace {

// Drives a NetworkGraph through apply and the two pruning calls, then compares nodes, channels and
// policies with expected values. Input comes from three sources: the shared mainnet graph, hex
// examples run through the snapshot parser, and snapshots built in memory that never pass through
// the parser. Apart from the mainnet test, which only reads its shared graph, each test starts
// with an empty graph and applies snapshots in rising time order, because a direction's stamp
// decides whether a later update is taken.
const crypto::Bytes32 MAINNET = bitcoin::genesis_hash(Network::Mainnet);

// The format's version 2 example (nodes 1·G and 2·G, channel 800000x1234x1 of 1 000 000 sat,
// an address and features) and its follow-up a day later (an incremental fee, a re-enable).
const std::string V2_EXAMPLE =
    "4c444b026fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000"
    "677485800100020200000000020e79be667ef9dcbbac55a06295ce870b07029bfcdb2dce"
    "28d959f2815b16f81798010701cb00710526073ac6047f9441ed7d6d3045406e95c07cd8"
    "5c778e4b8cef3ca7abac09b95c709ee500028200000000010000ff0c35000004d2000100"
    "ff80000000000000010005fe000f424000000002009000000000000003e8000003e80000"
    "0001000000003b023380ff0c35000004d200010c00000064000000001dcd65000003";
const std::string V2_INCREMENTAL =
    "4c444b026fe28c0ab6f1b372c1a6a246ae63f74f931e8365e15a089c68d6190000000000"
    "6775d700000000000000000000000000020000000000000000000000000000000000000000"
    "000000000000ff0c35000004d2000190000001f40081";
// Block, transaction and output packed as 24, 24 and 16 bits: 0x0c3500 is 800000, 0x0004d2 is 1234
// and 0x0001 is 1.
constexpr std::uint64_t EXAMPLE_SCID = 0x0c35000004d20001;

RgsSnapshot parsed(const std::string& hex_text) {
    return parse_rgs_snapshot(hex::decode(hex_text).value(), MAINNET).value();
}

// Only the last byte varies, so ids sort by n. The channels built below rely on that, since node_1
// must have the lesser id.
NodeId node(std::uint8_t n) {
    NodeId id{};
    id[0] = 0x02;
    id[32] = n;
    return id;
}

// A snapshot over nodes 1..count: each channel {scid, a, b} joins nodes a < b.
struct ChannelSpec {
    std::uint64_t scid;
    std::uint32_t a, b;
};
// Specs count nodes from 1 but the snapshot stores indexes from 0, so {100, 1, 2} becomes node_1 =
// 0 and node_2 = 1. A count of 0 with no channels gives a snapshot that carries updates alone.
RgsSnapshot snapshot(std::uint32_t latest_seen, std::uint8_t count, const std::vector<ChannelSpec>& channels,
                     std::vector<RgsUpdate> updates) {
    RgsSnapshot s;
    s.version = 1;
    s.latest_seen = latest_seen;
    for (std::uint8_t n = 1; n <= count; ++n)
        s.nodes.push_back(RgsNode{node(n), std::nullopt, std::nullopt, false});
    for (const auto& c : channels)
        s.channels.push_back(RgsChannel{c.scid, {}, c.a - 1, c.b - 1, std::nullopt});
    s.updates = std::move(updates);
    return s;
}

// Not incremental, so all five policy values count and the direction needs no earlier policy. The
// maximum of 990'000'000 msat matters to the capacity test.
RgsUpdate full(std::uint64_t scid, std::uint8_t direction, std::uint32_t fee_base) {
    return RgsUpdate{scid, direction, false, false, FeeBase, RgsPolicy{40, 1000, fee_base, 1, 990'000'000}};
}

TEST(NetworkGraph, AppliesTheRealMainnetSnapshot) {
    const auto& graph = test::mainnet_graph();
    EXPECT_EQ(graph.nodes().size(), 15'117u);
    // Stops here if the data file could not be read, since the shared graph is then empty.
    ASSERT_EQ(graph.channels().size(), 69'455u);
    EXPECT_EQ(graph.rgs_timestamp(), 1'697'749'200u);
    std::size_t both = 0, one = 0, disabled = 0;
    for (const auto& channel : graph.channels()) {
        const int count = channel.policies[0].has_value() + channel.policies[1].has_value();
        both += count == 2;
        one += count == 1;
        for (const auto& policy : channel.policies) {
            disabled += policy && policy->disabled;
            if (policy) {
                // Updates carry no time of their own; each policy is stamped with the snapshot's
                // time less the backdate.
                EXPECT_EQ(policy->last_update, 1'697'749'200u - RGS_BACKDATE_SECONDS);
            }
        }
        EXPECT_LT(graph.nodes()[channel.node_1].id, graph.nodes()[channel.node_2].id);
    }
    // The counts fit together: 65'047 + 4'408 = 69'455, so no channel lacks a policy in both
    // directions, and 2 * 65'047 + 4'408 = 134'502 policies are held.
    EXPECT_EQ(both, 65'047u);
    EXPECT_EQ(one, 4'408u);
    EXPECT_EQ(disabled, 23'086u);
    // Every channel is listed under both of its nodes.
    std::size_t listed = 0;
    for (NodeIndex n = 0; n < graph.nodes().size(); ++n) {
        for (const auto c : graph.channels_of(n)) {
            const auto& channel = graph.channels()[c];
            EXPECT_TRUE(channel.node_1 == n || channel.node_2 == n);
        }
        listed += graph.channels_of(n).size();
    }
    // Each channel counts once at either end, so the lists hold 2 * 69'455 = 138'910 entries in
    // total.
    EXPECT_EQ(listed, 2 * graph.channels().size());
}

TEST(NetworkGraph, AppliesAFullThenAnIncrementalSnapshot) {
    NetworkGraph graph;
    ASSERT_TRUE(graph.apply(parsed(V2_EXAMPLE)));
    ASSERT_TRUE(graph.apply(parsed(V2_INCREMENTAL)));
    EXPECT_EQ(graph.rgs_timestamp(), 1'735'776'000u);

    const auto index = graph.find_channel(EXAMPLE_SCID);
    ASSERT_TRUE(index);
    const auto& channel = graph.channels()[*index];
    EXPECT_EQ(channel.capacity_sat, 1'000'000u);
    const std::uint32_t stamped = 1'735'776'000u - RGS_BACKDATE_SECONDS;
    // Only the base fee moved, from 1000 to 500; the proportional fee of 100 and the maximum of
    // 500'000'000 come from the full snapshot.
    EXPECT_EQ(channel.policies[0], (DirectionPolicy{1000, 500'000'000, 500, 100, stamped, 144, false}));
    // This update carries flags alone. It clears the disabled state set by the first snapshot and
    // still renews the stamp, while the default values stay.
    EXPECT_EQ(channel.policies[1], (DirectionPolicy{1000, 990'000'000, 1000, 1, stamped, 144, false}));

    const auto& node_a = graph.nodes()[channel.node_1];
    EXPECT_EQ(hex::encode(node_a.id), "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
    ASSERT_EQ(node_a.addresses.size(), 1u);
    EXPECT_EQ(node_a.addresses[0], hex::decode("01cb0071052607").value());  // 203.0.113.5:9735
    EXPECT_FALSE(node_a.features.empty());

    // The same snapshot again changes nothing.
    const NetworkGraph before = graph;
    // Applying succeeds even though both updates bear the stamp already held and are passed over.
    ASSERT_TRUE(graph.apply(parsed(V2_INCREMENTAL)));
    EXPECT_EQ(graph, before);
}

TEST(NetworkGraph, SkipsUpdatesItCannotUse) {
    NetworkGraph graph;
    ASSERT_TRUE(graph.apply(snapshot(2'000'000, 2, {{100, 1, 2}}, {full(100, 0, 5)})));
    // A copy, so it keeps the old policies for comparison after later snapshots change the graph.
    const auto held = graph.channels()[0].policies;

    RgsUpdate unknown_channel = full(999, 0, 7);
    // Direction 1 of channel 100 never had a full update, so there is no policy for this
    // incremental fee to change.
    RgsUpdate no_base_yet{100, 1, false, true, FeeBase, RgsPolicy{0, 0, 9, 0, 0}};
    // Same stamp as what the graph holds: not newer, so not taken.
    ASSERT_TRUE(graph.apply(snapshot(2'000'000, 0, {}, {full(100, 0, 8)})));
    // The later time rules out age as the reason for skipping. An unusable update does not make
    // apply fail.
    ASSERT_TRUE(graph.apply(snapshot(2'100'000, 0, {}, {unknown_channel, no_base_yet})));
    EXPECT_EQ(graph.channels()[0].policies, held);
    EXPECT_EQ(graph.channels().size(), 1u);

    // Newer: taken, and an incremental one changes only what it carries.
    RgsUpdate newer_fee{100, 0, true, true, FeeProportional, RgsPolicy{0, 0, 0, 77, 0}};
    ASSERT_TRUE(graph.apply(snapshot(2'200'000, 0, {}, {newer_fee})));
    // The update's other policy values are zero but not marked present, so the base fee of 5, the
    // delta of 40 and both amount limits must survive. The disabled flag is taken from the update
    // as well.
    DirectionPolicy expected = *held[0];
    expected.fee_proportional_millionths = 77;
    expected.disabled = true;
    expected.last_update = 2'200'000 - RGS_BACKDATE_SECONDS;
    EXPECT_EQ(graph.channels()[0].policies[0], expected);
}

TEST(NetworkGraph, SkipsAnUpdateAboveTheChannelsCapacity) {
    auto s = snapshot(2'000'000, 2, {{100, 1, 2}}, {full(100, 0, 5), full(100, 1, 5)});
    s.channels[0].capacity_sat = 900'000;  // the updates allow 990 000 sat
    // Exactly the capacity, 900'000 sat * 1000, which is still accepted: the limit is inclusive.
    // Direction 0 keeps 990'000'000 msat and is dropped without losing the channel or failing the
    // snapshot.
    s.updates[1].policy.htlc_maximum_msat = 900'000'000;
    NetworkGraph graph;
    ASSERT_TRUE(graph.apply(s));
    EXPECT_FALSE(graph.channels()[0].policies[0]);
    EXPECT_TRUE(graph.channels()[0].policies[1]);
}

TEST(NetworkGraph, ASnapshotThatCannotApplyLeavesTheGraphAsItWas) {
    NetworkGraph graph;
    ASSERT_TRUE(graph.apply(snapshot(2'000'000, 3, {{100, 1, 2}}, {full(100, 0, 5)})));
    const NetworkGraph before = graph;

    // Each bad snapshot also carries a valid channel 200 and a newer fee for channel 100, so a
    // partial apply would show up in the comparison. Here channel 300 names index 8 among three
    // nodes.
    auto outside = snapshot(2'100'000, 3, {{200, 2, 3}, {300, 1, 9}}, {full(100, 0, 6)});
    // Channel 300 has node_1 = 2 and node_2 = 0, so its ids are in descending order.
    auto reversed = snapshot(2'100'000, 3, {{200, 2, 3}, {300, 3, 1}}, {full(100, 0, 6)});
    auto twice = snapshot(2'100'000, 3, {{200, 2, 3}}, {full(100, 0, 6)});
    twice.nodes.push_back(twice.nodes[2]);  // node 3 again, new to the graph both times
    // Index 3 is the repeated entry for node 3, so channels 200 and 400 reach the same node
    // through different indexes.
    twice.channels.push_back(RgsChannel{400, {}, 0, 3, std::nullopt});
    for (const auto* bad : {&outside, &reversed, &twice}) {
        EXPECT_FALSE(graph.apply(*bad));
        EXPECT_EQ(graph, before);
    }
}

TEST(NetworkGraph, PrunesStaleDirectionsThenChannelsAndClosedChannels) {
    const std::uint32_t first = 10'000'000, later = first + 10 * 86'400;
    NetworkGraph graph;
    // 100: both directions; 200: one direction refreshed later; 300: nothing refreshed.
    ASSERT_TRUE(graph.apply(
        snapshot(first, 4, {{100, 1, 2}, {200, 2, 3}, {300, 3, 4}},
                 {full(100, 0, 1), full(100, 1, 1), full(200, 0, 1), full(200, 1, 1), full(300, 0, 1)})));
    ASSERT_TRUE(graph.apply(snapshot(later, 0, {}, {full(100, 0, 2), full(100, 1, 2), full(200, 1, 2)})));

    const std::uint32_t stamped_first = first - RGS_BACKDATE_SECONDS;
    // A direction exactly STALE_AFTER_SECONDS old is still kept; one second more makes it stale.
    EXPECT_EQ(graph.prune_stale(stamped_first + STALE_AFTER_SECONDS), 0u);
    // The result counts removed channels, not directions: 200 also loses direction 0 here but
    // stays because direction 1 was refreshed ten days later.
    EXPECT_EQ(graph.prune_stale(stamped_first + STALE_AFTER_SECONDS + 1), 1u);
    EXPECT_FALSE(graph.find_channel(300));
    EXPECT_FALSE(graph.find_node(node(4)));  // it had no other channel
    const auto kept = graph.find_channel(200);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(graph.channels()[*kept].policies[0]);
    EXPECT_TRUE(graph.channels()[*kept].policies[1]);

    EXPECT_TRUE(graph.remove_closed_channel(100));
    // The result tells whether the channel was held, so a repeated removal is harmless and returns
    // false.
    EXPECT_FALSE(graph.remove_closed_channel(100));
    EXPECT_FALSE(graph.find_node(node(1)));
    ASSERT_EQ(graph.channels().size(), 1u);
    // Node 2 was on channels 100 and 200. Its list must drop the removed channel and still point
    // to the remaining one.
    EXPECT_EQ(graph.channels_of(*graph.find_node(node(2))).size(), 1u);
}

}  // namespace
}  // namespace ln::gossip
