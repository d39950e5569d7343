// A close is over for the wallet after a few blocks but watched until it is irrevocable: a
// cooperative close whose block leaves the chain, replaced by a revoked commitment the peer
// broadcast meanwhile, is still answered with a penalty taking everything.
#include "../store/temp_folder.hpp"
#include "regtest_nodes.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ln {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t CHANNEL_SATS = 300'000;

class IrrevocableClose : public test::NodesOnRegtest {
protected:
    std::uint64_t onchain_sats(test::TestNode& n) {
        EXPECT_TRUE(n->sync_wallets());
        return n->list_balances()->total_onchain_sats;
    }

    //! The transaction spending the funding output (in a block or the mempool), or "".
    std::string spender_of_funding(const ChannelDetails& c) {
        const auto spend = nlohmann::json::parse(
            chain.get("/tx/" + *c.funding_txid + "/outspend/" + std::to_string(*c.funding_vout)));
        return spend.value("spent", false) ? spend.at("txid").get<std::string>() : "";
    }

    static std::string log_of(const test::TestNode& n) {
        std::ifstream in(n.folder.path() / "node.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        std::string tail;
        for (std::size_t i = lines.size() > 30 ? lines.size() - 30 : 0; i < lines.size(); ++i) tail += lines[i] + "\n";
        return tail;
    }
};

TEST_F(IrrevocableClose, ARevokedCommitmentInThePlaceOfACooperativeCloseIsPunished) {
    open_usable_channel(CHANNEL_SATS, 100'000'000);
    // Bob keeps a copy of his store while 100 000 sat of the channel are his, then pays Alice
    // 60 000 of them.
    test::TempFolder backup;
    ASSERT_NO_FATAL_FAILURE(back_up_bob_then_pay_alice(backup, 60'000'000));
    auto channel = channel_when(alice, [](const auto& c) { return c.balance_msat == 260'000'000u; });
    ASSERT_TRUE(channel);
    const std::uint64_t alice_before = onchain_sats(alice);
    const auto alice_id = alice->node_id();

    // They close cooperatively; one block later the wallet has its money and the list is empty.
    ASSERT_TRUE(alice->close_channel(channel->user_channel_id, bob->node_id()));
    ASSERT_TRUE(test::eventually([&] { return !spender_of_funding(*channel).empty(); }, 30s))
        << "the cooperative close never reached the mempool";
    const std::string closing_txid = spender_of_funding(*channel);
    const std::uint32_t closing_height = chain.mine(1);
    ASSERT_TRUE(no_channels(alice));
    ASSERT_TRUE(no_channels(bob));

    // With both away, the block with the close leaves the chain and its transactions with it.
    // Bob brings back his old store and broadcasts the commitment it holds, revoked long ago.
    alice.node.reset();
    bob.node.reset();
    chain.invalidate_dropping(chain.get("/block-height/" + std::to_string(closing_height)));
    ASSERT_EQ(spender_of_funding(*channel), "");
    restore_bob(backup);
    start(bob);
    auto old = channel_when(bob, [](const auto&) { return true; });
    ASSERT_TRUE(old);
    ASSERT_EQ(old->balance_msat, 100'000'000u);
    ASSERT_TRUE(bob->force_close_channel(old->user_channel_id, alice_id));
    ASSERT_TRUE(test::eventually([&] { return !spender_of_funding(*channel).empty(); }, 30s));
    const std::string revoked_txid = spender_of_funding(*channel);
    ASSERT_NE(revoked_txid, closing_txid);
    chain.mine(1);

    // Alice comes back: the channel she saw closed is closing again, and her penalty takes all.
    start(alice);
    ASSERT_TRUE(channel_when(alice, [](const ChannelDetails& c) {
        return c.state == "closing_onchain" && c.closing && c.closing->find("waits to confirm") != std::string::npos;
    }, 30s)) << "no penalty went out\n" << log_of(alice);
    chain.mine(6);
    EXPECT_TRUE(no_channels(alice));
    const std::uint64_t alice_after = onchain_sats(alice);
    std::printf("cooperative close reorganised away: alice had 260000000 msat, bob 40000000 msat; bob broadcast "
                "the revoked state with 100000000 msat for himself; alice got %llu sat back of %llu\n",
                static_cast<unsigned long long>(alice_after - alice_before),
                static_cast<unsigned long long>(CHANNEL_SATS));
    EXPECT_GT(alice_after - alice_before, 294'000u);
    EXPECT_LT(alice_after - alice_before, CHANNEL_SATS);
    EXPECT_EQ(onchain_sats(bob), 0u);
}

}  // namespace
}  // namespace ln
