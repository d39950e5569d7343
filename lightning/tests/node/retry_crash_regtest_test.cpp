// kill -9 of a payer between two attempts of a payment: the first attempt's failure is stored
// and the next attempt not yet made. After the restart the payment has ended failed (nothing was
// paid), the HTLC is gone on both sides of the channel and its money is the payer's again.
#include "driven_lnnode.hpp"

#include "../peer/eventually.hpp"

namespace ln {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

bool usable(test::DrivenLnNode& n, std::size_t count) {
    std::size_t found = 0;
    for (const auto& c : n.channels()) found += c.value("is_usable", false) ? 1 : 0;
    return found == count;
}

std::uint64_t balance_with(test::DrivenLnNode& n, const std::string& peer) {
    for (const auto& c : n.channels())
        if (c.at("counterparty_node_id") == peer) return c.value("balance_msat", std::uint64_t{0});
    return 0;
}

TEST(RetryCrash, APayerKilledBetweenTwoAttemptsEndsThePaymentFailedWithNothingLost) {
    test::RegtestChain chain;
    test::DrivenLnNode alice(chain, "alice");
    test::DrivenLnNode bob(chain, "bob");
    test::DrivenLnNode carol(chain, "carol");
    alice.start("before-retry");
    bob.start();
    carol.start();
    for (auto* n : {&alice, &carol}) {
        chain.send(n->must("new_address").at("address"), 1'000'000);
        chain.mine(1);
        n->must("sync");
    }
    ASSERT_FALSE(alice.must("open_channel " + bob.uri() + " 200000").contains("error"));
    // Carol's channel to Bob holds 20 000 sat on Bob's side: he cannot pass 50 000 on to her.
    ASSERT_FALSE(carol.must("open_channel " + bob.uri() + " 200000 20000000").contains("error"));
    for (int i = 0; i < 8 && !(usable(alice, 1) && usable(bob, 2) && usable(carol, 1)); ++i) {
        chain.mine(1);
        test::eventually([&] { return usable(alice, 1) && usable(bob, 2) && usable(carol, 1); }, 4s);
    }
    ASSERT_TRUE(usable(alice, 1) && usable(bob, 2) && usable(carol, 1));
    const std::uint64_t alice_before = balance_with(alice, bob.node_id());

    const std::string invoice = carol.must("invoice 50000000 retry-crash 3600").at("invoice");
    const auto paying = alice.ask_once("pay " + invoice);
    ASSERT_FALSE(paying && paying->contains("error")) << paying->dump();

    std::optional<Json> payment;
    ASSERT_TRUE(test::eventually(
        [&] {
            for (const auto& p : alice.must("payments").value("payments", Json::array()))
                if (p.at("kind") == "bolt11" && p.at("status") != "pending") payment = p;
            return payment && usable(alice, 1) && usable(bob, 2);
        },
        60s))
        << alice.log_tail() << bob.log_tail();
    EXPECT_EQ(alice.restarts(), 1) << "the planned crash did not happen, or happened again";
    EXPECT_EQ(payment->at("status"), "failed");
    EXPECT_EQ(payment->value("failure_reason", ""), "the node stopped before the payment completed; nothing was paid");
    EXPECT_TRUE(test::eventually(
        [&] {
            return balance_with(alice, bob.node_id()) == alice_before && balance_with(bob, alice.node_id()) == 0;
        },
        20s))
        << alice.channels().dump() << bob.channels().dump();
    EXPECT_EQ(balance_with(bob, carol.node_id()), 20'000'000u);
}

}  // namespace
}  // namespace ln
