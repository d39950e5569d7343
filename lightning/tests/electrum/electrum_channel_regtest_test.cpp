// A whole channel life between two Electrum daemons on the bcoin regtest chain, through the
// chain's Electrum server: the funding watched to three confirmations, Electrum's update_fee, an
// invoice paid, a cooperative close broadcast by both sides, and the money back in both wallets.
// It proves the harness and the server before our own node takes one of the two places.
#include "electrum_daemon.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <string>

namespace ln {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t FUNDS = 1'000'000;
constexpr std::uint64_t CAPACITY = 200'000;
constexpr std::uint64_t PAYMENT = 50'000;
constexpr int ELECTRUM_MIN_DEPTH = 3;  // what Electrum asks for as the accepting side

// Prints how long each step took, so the test's cost shows in CI's log.
class StepTimer {
public:
    void step(const char* name) {
        const auto now = Clock::now();
        std::printf("[electrum channel] %-34s %6.2f s\n", name,
                    std::chrono::duration<double>(now - last_).count());
        last_ = now;
    }

private:
    Clock::time_point last_ = Clock::now();
};

Json chain_tx(test::RegtestChain& chain, const std::string& txid) {
    return Json::parse(chain.get("/tx/" + txid));
}

TEST(ElectrumChannelRegtest, TwoElectrumWalletsOpenPayAndCloseAChannel) {
    test::RegtestChain chain;
    StepTimer timer;
    auto daemons = test::ElectrumDaemon::start_several(2);
    auto& alice = *daemons[0];
    auto& bob = *daemons[1];
    timer.step("two daemons up, wallets loaded");

    alice.fund(chain, FUNDS);
    timer.step("alice funded and confirmed");

    const std::string point = alice.open_channel(bob.connection_string(), CAPACITY);
    const std::string funding_txid = point.substr(0, point.find(':'));
    const std::uint32_t vout = std::stoul(point.substr(point.find(':') + 1));
    const Json funding = chain_tx(chain, funding_txid);
    EXPECT_EQ(funding["vout"][vout]["value"], CAPACITY);
    EXPECT_EQ(funding["vout"][vout]["scriptpubkey_type"], "v0_p2wsh");
    EXPECT_EQ(bob.wait_for_channel(point, "OPENING").remote_pubkey, alice.node_id());
    timer.step("channel opened, funding broadcast");

    const std::uint32_t funded_at = chain.mine(1);
    chain.mine(ELECTRUM_MIN_DEPTH - 1);
    const auto alice_open = alice.wait_for_channel(point, "OPEN");
    const auto bob_open = bob.wait_for_channel(point, "OPEN");
    const std::string scid = std::to_string(funded_at) + "x1x" + std::to_string(vout);  // after the coinbase
    EXPECT_EQ(alice_open.short_channel_id, scid);
    EXPECT_EQ(bob_open.short_channel_id, scid);
    EXPECT_EQ(alice_open.local_balance_sat, CAPACITY);
    EXPECT_EQ(bob_open.remote_balance_sat, CAPACITY);
    EXPECT_EQ(alice.balance().confirmed_sat, FUNDS - CAPACITY - funding["fee"].get<std::uint64_t>());
    timer.step("both see it OPEN at 3 confs");

    // The opener moves the commitment off its first number with an update_fee at the next chain
    // event after the channel opened: a peer of Electrum must take that before any payment.
    chain.mine(1);
    const auto is_first_update = [](const test::ElectrumChannel& c) {
        return c.local_ctn == 1 && c.remote_ctn == 1;
    };
    alice.wait_for_channel(point, "OPEN", std::chrono::seconds(30), is_first_update);
    bob.wait_for_channel(point, "OPEN", std::chrono::seconds(30), is_first_update);
    timer.step("update_fee signed by both");

    const std::string invoice = bob.add_request(PAYMENT, "electrum harness");
    const auto paid = alice.pay(invoice);
    ASSERT_TRUE(paid.success) << paid.log.dump();
    EXPECT_EQ(paid.preimage.size(), 64u);
    const auto balanced = [](const test::ElectrumChannel& c) {
        return c.local_balance_sat + c.remote_balance_sat == CAPACITY;
    };
    EXPECT_EQ(bob.wait_for_channel(point, "OPEN", std::chrono::seconds(30), balanced).local_balance_sat,
              PAYMENT);
    EXPECT_EQ(alice.channel(point)->local_balance_sat, CAPACITY - PAYMENT);
    timer.step("invoice paid");

    const std::string closing_txid = alice.close_channel(point);
    const Json closing = chain_tx(chain, closing_txid);
    ASSERT_EQ(closing["vin"].size(), 1u);
    EXPECT_EQ(closing["vin"][0]["txid"], funding_txid);
    EXPECT_EQ(closing["vin"][0]["vout"], vout);
    bob.wait_for_channel(point, "CLOSING");
    timer.step("cooperative close broadcast");

    chain.mine(1);
    alice.wait_for_channel(point, "CLOSED");
    bob.wait_for_channel(point, "CLOSED");
    // The opener pays the closing fee: the receiver gets its whole balance.
    bob.wait_for_confirmed_balance(PAYMENT);
    alice.wait_for_confirmed_balance(FUNDS - funding["fee"].get<std::uint64_t>() - PAYMENT -
                                     closing["fee"].get<std::uint64_t>());
    timer.step("closed, funds confirmed in both");
    for (const auto* daemon : {&alice, &bob}) {
        std::printf("[electrum channel] %llu commands, %.2f s waiting for their answers\n",
                    static_cast<unsigned long long>(daemon->calls_made()),
                    std::chrono::duration<double>(daemon->time_in_calls()).count());
    }
}

}  // namespace
}  // namespace ln
