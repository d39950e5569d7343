// Gossip between lnnode processes on the regtest chain, no RGS server anywhere: Alice and Bob's
// public channel is announced once its funding is six blocks deep; Carol, connected to Alice
// only, learns Bob and the channel from Alice's gossip, and once she has a channel to Alice her
// route to Bob goes through it. And a node killed right after storing its announcement
// signatures, before sending them, completes the announcement after its restart.
#include "driven_lnnode.hpp"

#include "../peer/eventually.hpp"

namespace ln {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t FUNDS = 2'000'000;
constexpr std::uint64_t PUBLIC_SATS = 600'000;
constexpr std::uint64_t CAROL_SATS = 300'000;

bool eventually(const std::function<bool()>& pred) { return test::eventually(pred, 30s); }

void fund(test::RegtestChain& chain, test::DrivenLnNode& node) {
    const std::string address = node.must("new_address").at("address");
    chain.send(address, FUNDS);
    chain.mine(1);
    node.must("sync");
}

// Mines one block at a time until `done` (the nodes poll the chain every second).
bool mine_until(test::RegtestChain& chain, const std::function<bool()>& done, int blocks = 12) {
    for (int i = 0; i < blocks; ++i) {
        if (test::eventually(done, 2s)) return true;
        chain.mine(1);
    }
    return eventually(done);
}

std::uint64_t graph_channels(test::DrivenLnNode& node) { return node.must("graph").value("channels", std::uint64_t{0}); }

bool usable(test::DrivenLnNode& node, std::size_t count) {
    const auto channels = node.channels();
    if (channels.size() != count) return false;
    for (const auto& c : channels)
        if (!c.value("is_usable", false)) return false;
    return true;
}

class GossipOnRegtest : public ::testing::Test {
protected:
    test::RegtestChain chain;
};

TEST_F(GossipOnRegtest, ANodeLearnsAPublicChannelOfOthersAndRoutesThroughIt) {
    test::DrivenLnNode alice(chain, "alice"), bob(chain, "bob"), carol(chain, "carol");
    alice.start();
    bob.start();
    carol.start();
    fund(chain, alice);
    const auto opened = alice.must("open_channel " + bob.uri() + " " + std::to_string(PUBLIC_SATS) + " public");
    ASSERT_FALSE(opened.contains("error")) << opened.dump();
    // Announced once six blocks deep: both ends hold it in their graphs.
    ASSERT_TRUE(mine_until(chain, [&] { return graph_channels(alice) == 1 && graph_channels(bob) == 1; }))
        << alice.log_tail() << bob.log_tail();
    const auto public_channel = alice.channels()[0];
    EXPECT_TRUE(public_channel.value("is_announced", false));

    // Carol knows nothing until she connects to Alice; then she learns the channel and both ends.
    EXPECT_EQ(graph_channels(carol), 0u);
    const auto connected = carol.must("connect " + alice.uri());
    ASSERT_FALSE(connected.contains("error")) << connected.dump();
    ASSERT_TRUE(eventually([&] {
        const auto graph = carol.must("graph");
        return graph.value("channels", 0) == 1 && graph.value("nodes", 0) == 2;
    })) << carol.log_tail();

    // With a channel to Alice, Carol's route to Bob is Alice, then the public channel.
    fund(chain, carol);
    const auto carol_open = carol.must("open_channel " + alice.uri() + " " + std::to_string(CAROL_SATS));
    ASSERT_FALSE(carol_open.contains("error")) << carol_open.dump();
    ASSERT_TRUE(mine_until(chain, [&] { return usable(carol, 1); }, 6)) << carol.log_tail();
    const auto route = carol.must("route " + bob.node_id() + " 10000000");
    ASSERT_TRUE(route.contains("route")) << route.dump() << carol.log_tail();
    ASSERT_EQ(route.at("route").size(), 2u) << route.dump();
    EXPECT_EQ(route.at("route")[0].value("node_id", ""), alice.node_id()) << route.dump();
    EXPECT_EQ(route.at("route")[1].value("node_id", ""), bob.node_id()) << route.dump();
    EXPECT_EQ(route.at("route")[1].value("short_channel_id", std::uint64_t{0}),
              public_channel.value("short_channel_id", std::uint64_t{1}))
        << route.dump() << public_channel.dump();
}

class AnnouncementCrash : public ::testing::TestWithParam<bool> {
protected:
    test::RegtestChain chain;
};

// The crashing side stored its announcement_signatures and died before sending them: restarted,
// it sends the stored ones, and both ends complete the announcement with the channel still usable.
TEST_P(AnnouncementCrash, TheAnnouncementCompletesAfterTheRestart) {
    const bool funder_crashes = GetParam();
    test::DrivenLnNode alice(chain, "alice"), bob(chain, "bob");
    alice.start(funder_crashes ? "after-store:259" : "");
    bob.start(funder_crashes ? "" : "after-store:259");
    test::DrivenLnNode& crashing = funder_crashes ? alice : bob;
    fund(chain, alice);
    const auto opened = alice.must("open_channel " + bob.uri() + " " + std::to_string(PUBLIC_SATS) + " public");
    ASSERT_FALSE(opened.contains("error")) << opened.dump();
    ASSERT_TRUE(mine_until(chain, [&] {
        (void)crashing.must("node_id");  // restarts the process once it died
        return crashing.restarts() == 1;
    })) << crashing.log_tail();
    ASSERT_TRUE(eventually([&] { return graph_channels(alice) == 1 && graph_channels(bob) == 1; }))
        << alice.log_tail() << bob.log_tail();
    EXPECT_TRUE(eventually([&] { return usable(alice, 1) && usable(bob, 1); }));
}

INSTANTIATE_TEST_SUITE_P(Side, AnnouncementCrash, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "funder" : "fundee"; });

}  // namespace
}  // namespace ln
