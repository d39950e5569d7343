// HTLCs that end on the chain, between two lnnodes on the regtest chain. A payee that dies holding
// the preimage leaves the payer's HTLC unresolved past its expiry: the payer force-closes by itself
// and times the HTLC out through its presigned HTLC-timeout (an anchor channel's, so the wallet
// pays its fee), and the payment fails. A payer that dies before taking the payee's fulfilment
// leaves the payee's HTLC near its expiry: the payee force-closes by itself and claims it with the
// preimage through its HTLC-success. Every output comes back after its delay.
#include "driven_lnnode.hpp"

#include "../peer/eventually.hpp"
#include "channel/htlc_deadlines.hpp"

#include <cstdio>

namespace ln {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t FUNDS = 1'000'000;
constexpr std::uint64_t CAPACITY = 200'000;
constexpr std::uint64_t INVOICE_MSAT = 50'000'000;
constexpr std::uint32_t INVOICE_CLTV_DELTA = channel::INVOICE_MIN_FINAL_CLTV_EXPIRY;
constexpr std::uint32_t SENDER_SLACK = 3;  // the blocks a sender adds to it
constexpr std::uint32_t TO_SELF_DELAY = 144;

bool eventually(const std::function<bool()>& pred) { return test::eventually(pred, 40s); }

//! The node's commitment went out: broadcast, or already seen in the mempool.
bool commitment_out(test::DrivenLnNode& n) {
    return test::closing_says(n, "broadcast") || test::closing_says(n, "waits in the mempool");
}

class HtlcOnChain : public ::testing::Test {
protected:
    //! Mines one block at a time until `done` holds (each block given a few seconds for the nodes
    //! to see it and act), at most `limit` blocks.
    bool mine_until(const std::function<bool()>& done, int limit = 12) {
        for (int i = 0; i < limit; ++i) {
            chain.mine(1);
            if (test::eventually(done, 4s)) return true;
        }
        return false;
    }

    void open_channel_and_pay(const std::string& payer_crash, const std::string& payee_crash) {
        payer.start(payer_crash);
        payee.start(payee_crash);
        chain.send(payer.must("new_address").at("address"), FUNDS);
        chain.send(payee.must("new_address").at("address"), FUNDS);
        chain.mine(1);
        payer.must("sync");
        payee.must("sync");
        payer_before = payer.onchain();
        payee_before = payee.onchain();
        ASSERT_FALSE(payer.must("open_channel " + payee.uri() + " " + std::to_string(CAPACITY)).contains("error"));
        ASSERT_TRUE(eventually([&] { return payer.channels().size() == 1; }));
        chain.mine(3);
        ASSERT_TRUE(eventually([&] {
            auto a = payer.channels();
            auto b = payee.channels();
            return a.size() == 1 && a[0].value("is_usable", false) && b.size() == 1 && b[0].value("is_usable", false);
        }));
        const std::string invoice = payee.must("invoice " + std::to_string(INVOICE_MSAT) + " onchain 3600").at("invoice");
        (void)payer.ask_once("pay " + invoice);
    }

    test::RegtestChain chain;
    test::DrivenLnNode payer{chain, "payer"};
    test::DrivenLnNode payee{chain, "payee"};
    std::uint64_t payer_before = 0;
    std::uint64_t payee_before = 0;
};

TEST_F(HtlcOnChain, AnUnresolvedHtlcIsTimedOutOnTheChainAndThePaymentFails) {
    // The payee stores its fulfilment and dies before sending it; it stays away.
    open_channel_and_pay("", "after-store:130");
    ASSERT_TRUE(eventually([&] { return !payer.channels()[0].value("is_usable", true); }));
    EXPECT_TRUE(payer.channels()[0].at("must_close_reason").is_null());

    // Past the HTLC's expiry and the peer's grace the payer goes to the chain by itself.
    chain.mine(INVOICE_CLTV_DELTA + SENDER_SLACK + 1 + channel::OFFERED_GRACE_BLOCKS);
    ASSERT_TRUE(eventually([&] { return commitment_out(payer); })) << payer.channels().dump()
                                                                               << payer.log_tail();
    const std::string reason = payer.channels()[0].at("must_close_reason");
    EXPECT_NE(reason.find("without the peer resolving it"), std::string::npos) << reason;
    EXPECT_EQ(test::lightning_payment(payer)->at("status"), "pending");

    // The commitment confirms; the HTLC-timeout goes out at once (its expiry is behind us).
    chain.mine(1);
    ASSERT_TRUE(eventually([&] { return test::closing_says(payer, "waits to confirm"); })) << payer.channels().dump()
                                                                                      << payer.log_tail();
    chain.mine(6);
    std::optional<Json> failed;
    ASSERT_TRUE(eventually([&] {
        failed = test::lightning_payment(payer);
        return failed && failed->at("status") == "failed";
    })) << payer.log_tail();
    EXPECT_NE(failed->value("failure_reason", "").find("closed on the chain"), std::string::npos) << failed->dump();

    // Our to_local and the HTLC-timeout's output both wait out the delay, then come back.
    chain.mine(TO_SELF_DELAY - 6);
    ASSERT_TRUE(mine_until([&] { return payer.channels().empty(); })) << payer.channels().dump() << payer.log_tail();
    const std::uint64_t payer_after = payer.onchain();
    std::printf("HTLC timed out on chain: the payer had %llu sat in the channel (50000 of them in the HTLC); its "
                "wallet went from %llu to %llu sat\n",
                static_cast<unsigned long long>(CAPACITY), static_cast<unsigned long long>(payer_before),
                static_cast<unsigned long long>(payer_after));
    // Everything but the fees came back: the funding's, the commitment's and its two anchors, the
    // HTLC-timeout's and two sweeps'.
    EXPECT_GT(payer_after, payer_before - 10'000);

    // The payee comes back: the HTLC is gone to the payer; nothing of the channel is left for it.
    payee.restart();
    ASSERT_TRUE(mine_until([&] { return payee.channels().empty(); })) << payee.channels().dump() << payee.log_tail();
    EXPECT_EQ(payee.onchain(), payee_before);
    // It had counted the payment received when it fulfilled it; the chain says otherwise.
    const auto received = test::lightning_payment(payee);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->at("status"), "failed") << received->dump();
}

TEST_F(HtlcOnChain, AFulfilmentThePayerNeverTakesIsClaimedOnTheChain) {
    // The payer takes the preimage (the payment succeeds for it) and dies before revoking the
    // commitment that still holds the HTLC; it stays away.
    open_channel_and_pay("after-store:133#2", "");
    std::optional<Json> received;
    ASSERT_TRUE(eventually([&] {
        received = test::lightning_payment(payee);
        return received && received->at("status") == "succeeded";
    }));

    // At the fulfil deadline before the HTLC expires the payee goes to the chain by itself.
    chain.mine(INVOICE_CLTV_DELTA + SENDER_SLACK - channel::FULFIL_DEADLINE_BLOCKS);
    ASSERT_TRUE(eventually([&] { return commitment_out(payee); })) << payee.channels().dump()
                                                                               << payee.log_tail();
    chain.mine(1);
    ASSERT_TRUE(eventually([&] { return test::closing_says(payee, "waits to confirm"); })) << payee.channels().dump()
                                                                                      << payee.log_tail();
    // The HTLC-success confirms; its output waits out the delay, then comes back.
    chain.mine(TO_SELF_DELAY);
    ASSERT_TRUE(mine_until([&] { return payee.channels().empty(); })) << payee.channels().dump() << payee.log_tail();
    const std::uint64_t payee_after = payee.onchain();
    std::printf("HTLC claimed on chain: the payee had 50000 sat in the HTLC and got %llu sat back\n",
                static_cast<unsigned long long>(payee_after - payee_before));
    // Less the fees: with the HTLC's expiry 7 blocks away, the anchor's child and the HTLC-success
    // pay the 3-block rate; the sweep after the delay a slow one.
    EXPECT_GT(payee_after, payee_before + INVOICE_MSAT / 1000 - 10'000);

    // The payer comes back: its payment stays succeeded, its own output comes back.
    payer.restart();
    ASSERT_TRUE(mine_until([&] { return payer.channels().empty(); })) << payer.channels().dump() << payer.log_tail();
    EXPECT_EQ(test::lightning_payment(payer)->at("status"), "succeeded");
    const std::uint64_t payer_after = payer.onchain();
    std::printf("the payer had 150000 sat in the channel after the payment; its wallet went from %llu to %llu sat\n",
                static_cast<unsigned long long>(payer_before), static_cast<unsigned long long>(payer_after));
    EXPECT_GT(payer_after, payer_before - INVOICE_MSAT / 1000 - 10'000);
}

}  // namespace
}  // namespace ln
