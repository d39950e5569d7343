// A forward whose outgoing channel ends on the chain, with three lnnode processes: Alice pays
// Carol through Bob an amount too small for an output (trimmed) on the commitments, Carol stores
// her fulfilment and dies before sending it, and stays away. Bob goes to the chain at his HTLC's
// expiry; once his commitment is deep enough no output will ever say how the HTLC ended, so he
// fails it back to Alice then, over their open channel: not once his own output's delay ends,
// which would be past the expiry of Alice's HTLC and cost them their channel. A restart of Bob
// does not fail it again.
#include "driven_lnnode.hpp"

#include "../peer/eventually.hpp"
#include "channel/htlc_deadlines.hpp"
#include "channel/onchain_close.hpp"

#include <fstream>
#include <sstream>

namespace ln {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t FUNDS = 1'000'000;
constexpr std::uint64_t CAPACITY = 300'000;
constexpr std::uint64_t TRIMMED_MSAT = 400'000;  // below the 546 sat dust limit of every commitment

std::optional<Json> channel_with(test::DrivenLnNode& n, const std::string& peer) {
    for (const auto& c : n.channels())
        if (c.at("counterparty_node_id") == peer) return c;
    return std::nullopt;
}

std::size_t log_mentions(const test::DrivenLnNode& n, const std::string& what) {
    std::ifstream in(n.store_dir() / "node.log");
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::size_t count = 0;
    for (auto at = all.find(what); at != std::string::npos; at = all.find(what, at + what.size())) ++count;
    return count;
}

TEST(ForwardOnChain, AnOutgoingHtlcWithoutAnOutputFailsUpstreamOnceTheCommitmentIsDeep) {
    test::RegtestChain chain;
    test::DrivenLnNode alice(chain, "alice");
    test::DrivenLnNode bob(chain, "bob");
    test::DrivenLnNode carol(chain, "carol");
    alice.start();
    bob.start();
    carol.start("after-store:130");  // her update_fulfill_htlc stored, never sent

    ASSERT_NO_FATAL_FAILURE(test::open_line_of_three(chain, alice, bob, carol, FUNDS, CAPACITY));

    const std::string invoice =
        carol.must("invoice " + std::to_string(TRIMMED_MSAT) + " trimmed 3600").at("invoice");
    ASSERT_FALSE(alice.must("pay " + invoice).contains("error"));
    // Carol died with the HTLC committed: Bob's channel to her is no longer usable.
    ASSERT_TRUE(
        test::eventually([&] { return !channel_with(bob, carol.node_id())->value("is_usable", true); }, 60s))
        << bob.log_tail() << carol.log_tail();
    EXPECT_EQ(test::lightning_payment(alice)->at("status"), "pending");

    // Past the HTLC's expiry and the grace Bob closes on Carol.
    const auto closing = [&] {
        auto c = channel_with(bob, carol.node_id());
        return c && c->at("state") == "closing_onchain";
    };
    chain.mine(channel::INVOICE_MIN_FINAL_CLTV_EXPIRY);
    bool closed = test::eventually(closing, 2s);
    for (int i = 0; i < 12 && !closed; ++i) {
        chain.mine(1);
        closed = test::eventually(closing, 2s);
    }
    ASSERT_TRUE(closed) << bob.log_tail();

    // Each block buries the commitment one deeper; at the failing depth Alice hears of it.
    std::uint32_t blocks = 0;
    std::optional<Json> failed;
    const auto alice_failed = [&] {
        failed = test::lightning_payment(alice);
        return failed && failed->at("status") == "failed";
    };
    while (blocks < channel::FAIL_WITHOUT_OUTPUT_DEPTH + 2 && !alice_failed()) {
        chain.mine(1);
        ++blocks;
        test::eventually(alice_failed, 4s);
    }
    ASSERT_TRUE(alice_failed()) << "not failed " << blocks << " blocks after Bob's commitment went out"
                                << bob.log_tail();
    EXPECT_GE(blocks, channel::FAIL_WITHOUT_OUTPUT_DEPTH);
    // Off the chain: Alice and Bob keep their channel.
    EXPECT_TRUE(test::usable_count(alice, 1));
    EXPECT_TRUE(channel_with(bob, alice.node_id())->value("is_usable", false));
    EXPECT_EQ(log_mentions(bob, "has no output on"), 1u);

    // A restart of Bob does not fail it a second time.
    ASSERT_TRUE(bob.must("stop").value("stopped", false));
    bob.restart();
    chain.mine(1);
    ASSERT_TRUE(test::eventually([&] { return test::usable_count(alice, 1) && test::usable_count(bob, 1); }, 30s)) << bob.log_tail();
    EXPECT_EQ(log_mentions(bob, "has no output on"), 1u) << bob.log_tail();
    EXPECT_EQ(test::lightning_payment(alice)->at("status"), "failed");
}

}  // namespace
}  // namespace ln
