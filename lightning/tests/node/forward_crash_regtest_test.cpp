// kill -9 of the middle node of a payment (Alice → Bob → Carol, three lnnode processes) at each
// step of a forward where Bob has stored a decision and not yet acted on it: the forward decided
// with the incoming HTLC but not offered to Carol, and Carol's preimage stored but Alice's HTLC
// not yet fulfilled. Bob restarts from his store; the payment succeeds once, and Bob ends with
// exactly his fee.
#include "driven_lnnode.hpp"

#include "../peer/eventually.hpp"

namespace ln {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t FUNDS = 1'000'000;
constexpr std::uint64_t CAPACITY = 300'000;
constexpr std::uint64_t INVOICE_MSAT = 50'000'000;
constexpr std::uint64_t BOB_FEE = 1'000 + INVOICE_MSAT * 100 / 1'000'000;

class ForwardCrashes : public ::testing::TestWithParam<const char*> {
protected:
    test::RegtestChain chain;
};

bool eventually(const std::function<bool()>& pred) { return test::eventually(pred, 60s); }

std::optional<Json> channel_with(test::DrivenLnNode& n, const std::string& peer) {
    for (const auto& c : n.channels())
        if (c.at("counterparty_node_id") == peer) return c;
    return std::nullopt;
}

TEST_P(ForwardCrashes, TheMiddleNodeFinishesTheForwardOnceAfterARestart) {
    const std::string step = GetParam();
    test::DrivenLnNode alice(chain, "alice");
    test::DrivenLnNode bob(chain, "bob");
    test::DrivenLnNode carol(chain, "carol");
    alice.start();
    bob.start(step);
    carol.start();

    ASSERT_NO_FATAL_FAILURE(test::open_line_of_three(chain, alice, bob, carol, FUNDS, CAPACITY));
    const auto all_usable = [&] {
        return test::usable_count(alice, 1) && test::usable_count(bob, 2) && test::usable_count(carol, 1);
    };
    const auto from_alice = channel_with(bob, alice.node_id())->at("balance_msat").get<std::uint64_t>();
    const auto to_carol = channel_with(bob, carol.node_id())->at("balance_msat").get<std::uint64_t>();

    const std::string invoice = carol.must("invoice " + std::to_string(INVOICE_MSAT) + " through-bob 3600").at("invoice");
    ASSERT_FALSE(alice.must("pay " + invoice).contains("error"));

    std::optional<Json> sent;
    ASSERT_TRUE(eventually([&] {
        (void)bob.must("node_id");  // restarts Bob once he died
        sent = test::lightning_payment(alice);
        return sent && sent->at("status") != "pending" && all_usable() &&
               channel_with(bob, alice.node_id())->at("balance_msat") == from_alice + INVOICE_MSAT + BOB_FEE;
    })) << (sent ? sent->dump() : "no payment") << alice.log_tail() << bob.log_tail() << carol.log_tail();
    EXPECT_EQ(bob.restarts(), 1) << "the planned crash did not happen, or happened again";
    EXPECT_EQ(sent->at("status"), "succeeded") << sent->dump();
    const auto received = test::lightning_payment(carol);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->at("status"), "succeeded");
    EXPECT_EQ(received->at("amount_msat"), INVOICE_MSAT);
    EXPECT_EQ(channel_with(bob, carol.node_id())->at("balance_msat"), to_carol - INVOICE_MSAT);
    // Bob forwarded, he did not pay or receive: his list has no Lightning payment.
    EXPECT_FALSE(test::lightning_payment(bob));
}

INSTANTIATE_TEST_SUITE_P(EveryStep, ForwardCrashes,
                         ::testing::Values("before-offer:forward",    // decided and stored, not offered to Carol
                                           "before-settle:forward"),  // Carol's preimage stored, Alice not fulfilled
                         [](const auto& info) {
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (ch == ':' || ch == '-') ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace ln
