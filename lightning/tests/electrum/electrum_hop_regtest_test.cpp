// Electrum 4.3.4 as the middle hop of a payment between two of our nodes: Alice pays an invoice
// of Bob's whose route hint names Electrum's channel to Bob; Electrum (with forwarding turned on)
// takes Alice's HTLC and offers Bob his. Alice's onion, Electrum's forward under its own fee
// policy and Bob's claim all have to agree, byte for byte, with an implementation not ours.
#include "electrum_daemon.hpp"

#include "invoice/invoice.hpp"

#include "../node/regtest_nodes.hpp"

namespace ln {
namespace {

using namespace std::chrono_literals;

class ElectrumInTheMiddle : public test::NodesOnRegtest {
protected:
    std::size_t usable_channels(test::TestNode& n) {
        std::size_t usable = 0;
        for (const auto& c : n->list_channels().value_or(std::vector<ChannelDetails>{})) usable += c.is_usable ? 1 : 0;
        return usable;
    }
};

TEST_F(ElectrumInTheMiddle, ForwardsOurPaymentToOurOtherNode) {
    start(alice);
    start(bob);
    test::ElectrumDaemon electrum;
    electrum.call("setconfig", {{"key", "lightning_forward_payments"}, {"value", true}});
    fund(alice, 1'000'000);
    electrum.fund(chain, 1'000'000);

    const auto middle = peer::parse_peer_uri(electrum.connection_string()).value();
    ASSERT_TRUE(alice->open_channel(middle.node_id, middle.address, 300'000));
    const std::string to_bob =
        electrum.open_channel(hex::encode(bob->node_id().bytes()) + "@127.0.0.1:" + std::to_string(bob.port), 300'000);
    ASSERT_TRUE(test::eventually([&] { return alice->list_channels()->size() == 1 && bob->list_channels()->size() == 1; },
                                 30s));
    for (int i = 0; i < 6 && !(usable_channels(alice) == 1 && usable_channels(bob) == 1); ++i) {
        chain.mine(1);
        test::eventually([&] { return usable_channels(alice) == 1 && usable_channels(bob) == 1; }, 4s);
    }
    ASSERT_EQ(usable_channels(alice), 1u);
    ASSERT_EQ(usable_channels(bob), 1u);
    electrum.wait_for_channel(to_bob, "OPEN");

    // Bob's invoice leads through Electrum, the only way to him.
    auto text = bob->bolt11_receive(50'000'000, "through Electrum", 3600);
    ASSERT_TRUE(text) << text.error().message;
    const auto decoded = invoice::decode(*text).value();
    ASSERT_EQ(decoded.route_hints.size(), 1u);
    EXPECT_EQ(decoded.route_hints[0][0].node_id, middle.node_id.bytes());

    auto id = alice->bolt11_send(*text);
    ASSERT_TRUE(id) << id.error().message;
    auto sent = test::settled_payment(*alice.node, *id, PaymentDirection::Outbound, 60s);
    ASSERT_TRUE(sent) << electrum.log_tail();
    EXPECT_EQ(sent->status, PaymentStatus::Succeeded) << sent->failure_reason.value_or("") << electrum.log_tail();
    auto received = test::settled_payment(*bob.node, *id, PaymentDirection::Inbound);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->amount_msat, 50'000'000u);
    // Electrum keeps at least its base fee for the forward.
    EXPECT_GE(sent->fee_paid_msat.value_or(0), 1'000u);
}

}  // namespace
}  // namespace ln
