// Routes planned by a node on the regtest chain: Alice has a real channel to Bob; the network
// graph, served by an RGS server, knows a channel from Bob to Carol (who is not running). Alice
// routes to Carol over both, with Bob's fee and delay on top, from the chain's real tip; an
// amount above her channel and a payee the graph does not know get their reasons word for word.
#include "regtest_nodes.hpp"

#include "../chain/canned_http_server.hpp"
#include "bitcoin/network.hpp"
#include "crypto/secp256k1.hpp"
#include "wire/codec.hpp"

namespace ln {
namespace {

using namespace std::chrono_literals;
using NodeKey = std::array<std::uint8_t, 33>;

constexpr std::uint64_t CHANNEL_SATS = 500'000;
constexpr std::uint64_t BOB_CAROL_SCID = (std::uint64_t{500} << 40) | (std::uint64_t{1} << 16);
constexpr std::uint32_t BOB_FEE_BASE = 1000, BOB_FEE_PPM = 2500;
constexpr std::uint16_t BOB_CLTV_DELTA = 40;

// A version 1 regtest snapshot, dated now, with one channel between Bob and Carol and one
// update each way: Bob's with his fee, Carol's with fees of zero.
std::string snapshot_with_channel(const NodeKey& bob, const NodeKey& carol) {
    const auto [node_1, node_2] = bob < carol ? std::pair{bob, carol} : std::pair{carol, bob};
    wire::Writer out;
    out.bytes(std::vector<std::uint8_t>{'L', 'D', 'K', 1});
    out.bytes(bitcoin::genesis_hash(Network::Regtest));
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    out.u32(static_cast<std::uint32_t>(now / 10800 * 10800));
    out.u32(2);
    out.bytes(node_1);
    out.bytes(node_2);
    out.u32(1);
    out.u16(0);  // no features
    out.bigsize(BOB_CAROL_SCID);
    out.bigsize(0);
    out.bigsize(1);
    out.u32(2);
    // Defaults: Bob's policy.
    out.u16(BOB_CLTV_DELTA);
    out.u64(1000);
    out.u32(BOB_FEE_BASE);
    out.u32(BOB_FEE_PPM);
    out.u64(400'000'000);
    const std::uint8_t bob_direction = node_1 == bob ? 0 : 1;
    for (std::uint8_t direction = 0; direction < 2; ++direction) {
        out.bigsize(direction == 0 ? BOB_CAROL_SCID : 0);
        if (direction == bob_direction) {
            out.u8(direction);  // the defaults
        } else {
            out.u8(static_cast<std::uint8_t>(0x10 | 0x08 | direction));  // fee base and rate: zero
            out.u32(0);
            out.u32(0);
        }
    }
    const auto bytes = out.take();
    return std::string(bytes.begin(), bytes.end());
}

class RoutingOnRegtest : public test::NodesOnRegtest {
protected:
    void start_with_rgs(test::TestNode& n, const std::string& rgs_url) {
        n.node.reset();
        Builder builder;
        builder.set_network(Network::Regtest)
            .set_storage_dir(n.folder.path())
            .set_listening_addresses({"127.0.0.1:" + std::to_string(n.port)})
            .set_entropy_bip39_mnemonic(SecureString(n.mnemonic.view()))
            .set_chain_source_esplora(chain.url())
            .set_gossip_source_rgs(rgs_url);
        auto built = builder.build();
        ASSERT_TRUE(built) << built.error().message;
        ASSERT_TRUE((*built)->start());
        n.node = std::move(*built);
    }
};

TEST_F(RoutingOnRegtest, RoutesOverOurChannelAndTheGraph) {
    start(bob);
    const NodeKey carol =
        crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x33)).value().public_key().bytes();
    const std::string snapshot = snapshot_with_channel(bob->node_id().bytes(), carol);
    test::CannedHttpServer rgs([&](const std::string& line, const std::string&) {
        return line == "GET /snapshot/0 HTTP/1.1" ? test::CannedAnswer{200, snapshot}
                                                  : test::CannedAnswer{404, ""};
    });
    start_with_rgs(alice, rgs.url() + "/snapshot/0");
    fund(alice, 1'000'000);
    ASSERT_TRUE(alice->open_channel(bob->node_id(), bob.address(), CHANNEL_SATS, 0));
    ASSERT_TRUE(channel_when(alice, [](const auto& c) { return c.state == "awaiting_confirmation"; }));
    chain.mine(3);
    const auto channel = channel_when(alice, [](const auto& c) { return c.is_usable; });
    ASSERT_TRUE(channel);
    ASSERT_TRUE(alice->sync_wallets());
    const std::uint32_t tip = alice->status().best_block_height.value();
    ASSERT_TRUE(test::eventually([&] { return alice->network_graph().value().channel_count == 1; }, 10s));

    const auto payee = crypto::PublicKey::parse(carol).value();
    auto route = alice->find_route(payee, 10'000'000);
    ASSERT_TRUE(route) << route.error().message;
    ASSERT_EQ(route->size(), 2u);
    // Bob forwards 10 000 000 msat: 1000 + 10 000 000 * 2500 / 1e6 = 26 000 msat.
    EXPECT_EQ((*route)[0].node_id, bob->node_id().bytes());
    EXPECT_EQ((*route)[0].short_channel_id, channel->short_channel_id.value());
    EXPECT_EQ((*route)[0].amount_msat, 10'026'000u);
    EXPECT_EQ((*route)[0].fee_msat, 26'000u);
    EXPECT_EQ((*route)[0].cltv_expiry, tip + 18 + BOB_CLTV_DELTA);
    EXPECT_EQ((*route)[1].node_id, carol);
    EXPECT_EQ((*route)[1].short_channel_id, BOB_CAROL_SCID);
    EXPECT_EQ((*route)[1].amount_msat, 10'000'000u);
    EXPECT_EQ((*route)[1].cltv_expiry, tip + 18);

    const std::uint64_t spendable = channel->outbound_capacity_msat;
    EXPECT_EQ(alice->find_route(payee, spendable + 1).error().message,
              "no route: the amount is above what our channels can send (" +
                  std::to_string(spendable / 1000) + " sat spendable)");
    const auto stranger =
        crypto::PrivateKey::from_bytes(std::vector<std::uint8_t>(32, 0x44)).value().public_key();
    EXPECT_EQ(alice->find_route(stranger, 1000).error().message,
              "no route to the payee: it is unknown to the network graph and the invoice has no route hints");
}

}  // namespace
}  // namespace ln
