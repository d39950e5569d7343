// ln::Node on the real regtest chain: funding, sync, balances, addresses across restarts,
// payments the chain accepts (a real signature check), send-all, errors, a dead chain source.
#include "lightning/node.hpp"

#include "bitcoin/address.hpp"
#include "bitcoin/bip39.hpp"
#include "chain/esplora_client.hpp"
#include "encoding/hex.hpp"

#include "../chain/regtest_chain.hpp"
#include "../store/temp_folder.hpp"

#include <gtest/gtest.h>

#include <set>

namespace ln {
namespace {

std::uint64_t received_by(const std::string& esplora, const std::string& address) {
    auto client = chain::EsploraClient::create(esplora).value();
    const auto script = bitcoin::parse_address(address).value().script_pubkey;
    const auto history = client.address_history(address).value();
    std::uint64_t sum = 0;
    for (const auto& tx : history) {
        for (const auto& out : tx.outputs) {
            if (out.script_pubkey == script) sum += out.value;
        }
    }
    return sum;
}

class NodeOnRegtest : public ::testing::Test {
protected:
    std::unique_ptr<Node> build(const std::filesystem::path& dir, const std::string& url = "") {
        Builder builder;
        builder.set_network(Network::Regtest)
            .set_storage_dir(dir)
            .set_listening_addresses({"127.0.0.1:0"})
            .set_entropy_bip39_mnemonic(SecureString(mnemonic.view()))
            .set_chain_source_esplora(url.empty() ? chain.url() : url);
        auto node = builder.build();
        EXPECT_TRUE(node) << node.error().message;
        if (!node) return nullptr;
        auto started = (*node)->start();
        EXPECT_TRUE(started) << started.error().message;
        return std::move(*node);
    }

    test::RegtestChain chain;
    test::TempFolder folder;
    SecureString mnemonic = bip39::generate_mnemonic(12).value();
};

TEST_F(NodeOnRegtest, FundingBalancesAndAddressesAcrossRestarts) {
    std::set<std::string> handed_out;
    std::string first;
    std::string second;
    {
        auto node = build(folder.path());
        first = node->new_address().value();
        second = node->new_address().value();
        EXPECT_EQ(first.rfind("bcrt1q", 0), 0u);
        handed_out = {first, second};
        EXPECT_EQ(handed_out.size(), 2u);

        chain.send(second, 200'000);
        ASSERT_TRUE(node->sync_wallets());
        auto pending = node->list_balances().value();
        EXPECT_EQ(pending.unconfirmed_onchain_sats, 200'000u);
        EXPECT_EQ(pending.confirmed_onchain_sats, 0u);
        EXPECT_EQ(pending.spendable_onchain_sats, 0u);  // someone else's unconfirmed coins

        chain.mine(1);
        ASSERT_TRUE(node->sync_wallets());
        auto confirmed = node->list_balances().value();
        EXPECT_EQ(confirmed.confirmed_onchain_sats, 200'000u);
        EXPECT_EQ(confirmed.unconfirmed_onchain_sats, 0u);
        EXPECT_EQ(confirmed.total_onchain_sats, 200'000u);
        EXPECT_TRUE(node->status().best_block_height.has_value());
    }
    {
        // Restarted on the same store: the balance is there before any sync, and no address
        // comes back.
        auto node = build(folder.path());
        node->stop();
        EXPECT_FALSE(node->list_balances());
        ASSERT_TRUE(node->start());
        EXPECT_EQ(node->list_balances().value().confirmed_onchain_sats, 200'000u);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(handed_out.insert(node->new_address().value()).second);
    }
    {
        // The same phrase in a fresh folder finds the coins by scanning, and hands out an
        // address past the last one used on the chain.
        test::TempFolder elsewhere;
        auto node = build(elsewhere.path());
        ASSERT_TRUE(node->sync_wallets());
        EXPECT_EQ(node->list_balances().value().confirmed_onchain_sats, 200'000u);
        const auto fresh = node->new_address().value();
        EXPECT_NE(fresh, first);
        EXPECT_NE(fresh, second);
    }
}

TEST_F(NodeOnRegtest, SendsAmountsAndEverythingAndTheChainAcceptsThem) {
    auto node = build(folder.path());
    chain.send(node->new_address().value(), 500'000);
    chain.mine(1);
    ASSERT_TRUE(node->sync_wallets());

    const std::string payee = test::random_address();
    auto txid = node->onchain_send(payee, 100'000);
    ASSERT_TRUE(txid) << txid.error().message;
    EXPECT_EQ(txid->size(), 64u);
    // Accepted into the chain's mempool: the signature passed the chain's script checks.
    EXPECT_NE(chain.get("/tx/" + *txid + "/status").find("\"confirmed\":false"), std::string::npos);
    auto right_after = node->list_balances().value();
    EXPECT_EQ(right_after.confirmed_onchain_sats, 0u);
    EXPECT_GT(right_after.unconfirmed_onchain_sats, 399'000u);  // our change, already known
    EXPECT_EQ(right_after.spendable_onchain_sats, right_after.unconfirmed_onchain_sats);

    chain.mine(1);
    ASSERT_TRUE(node->sync_wallets());
    const auto change = node->list_balances().value().confirmed_onchain_sats;
    EXPECT_LT(change, 400'000u);
    EXPECT_GT(change, 399'000u);  // 400 000 less a fee of a few hundred sat
    EXPECT_EQ(received_by(chain.url(), payee), 100'000u);

    const std::string drain = test::random_address();
    auto all = node->onchain_send_all(drain);
    ASSERT_TRUE(all) << all.error().message;
    chain.mine(1);
    ASSERT_TRUE(node->sync_wallets());
    EXPECT_EQ(node->list_balances().value().total_onchain_sats, 0u);
    const auto drained = received_by(chain.url(), drain);
    EXPECT_LT(drained, change);
    EXPECT_GT(drained, change - 1'000);
}

// A wallet restored on a new machine (a new store) knows its money when start returns: start
// waits for the first sync from a chain source that answers quickly.
TEST_F(NodeOnRegtest, ARestoredWalletKnowsItsBalanceOnceStarted) {
    {
        auto first = build(folder.path() / "first");
        chain.send(first->new_address().value(), 120'000);
        chain.mine(1);
    }
    auto restored = build(folder.path() / "restored");
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->list_balances().value().total_onchain_sats, 120'000u);
    EXPECT_EQ(restored->list_payments().value().size(), 1u);
}

// Each wallet transaction is a payment: what came in, and what went out to others with its fee,
// pending until the chain confirms it; ids are the txids as explorers show them.
TEST_F(NodeOnRegtest, PaymentsListWhatCameInAndWentOut) {
    auto node = build(folder.path());
    EXPECT_TRUE(node->list_payments().value().empty());
    const std::string funding = chain.send(node->new_address().value(), 500'000);
    chain.mine(1);
    ASSERT_TRUE(node->sync_wallets());

    auto txid = node->onchain_send(test::random_address(), 100'000);
    ASSERT_TRUE(txid) << txid.error().message;
    auto payments = node->list_payments().value();
    ASSERT_EQ(payments.size(), 2u);
    EXPECT_EQ(hex::encode(payments[0].id), funding);
    EXPECT_EQ(payments[0].direction, PaymentDirection::Inbound);
    EXPECT_EQ(payments[0].status, PaymentStatus::Succeeded);
    EXPECT_EQ(payments[0].amount_msat, 500'000'000u);
    EXPECT_FALSE(payments[0].fee_paid_msat);
    EXPECT_EQ(hex::encode(payments[1].id), *txid);
    EXPECT_EQ(payments[1].direction, PaymentDirection::Outbound);
    EXPECT_EQ(payments[1].status, PaymentStatus::Pending);
    EXPECT_EQ(payments[1].amount_msat, 100'000'000u);
    ASSERT_TRUE(payments[1].fee_paid_msat);
    EXPECT_GE(payments[1].created_at, payments[0].created_at);

    chain.mine(1);
    ASSERT_TRUE(node->sync_wallets());
    payments = node->list_payments().value();
    ASSERT_EQ(payments.size(), 2u);
    EXPECT_EQ(payments[1].status, PaymentStatus::Succeeded);
    // What left the wallet is the payment, its fee and nothing else.
    const auto change = node->list_balances().value().total_onchain_sats;
    EXPECT_EQ(500'000u - change, 100'000u + *payments[1].fee_paid_msat / 1000);
}

TEST_F(NodeOnRegtest, PaymentErrorsAreClear) {
    auto node = build(folder.path());
    chain.send(node->new_address().value(), 50'000);
    chain.mine(1);
    ASSERT_TRUE(node->sync_wallets());
    const std::string payee = test::random_address();

    auto expect_error = [](const Result<std::string>& result, const std::string& start) {
        ASSERT_FALSE(result) << "expected an error starting \"" << start << "\"";
        EXPECT_EQ(result.error().message.rfind(start, 0), 0u) << result.error().message;
    };
    expect_error(node->onchain_send(payee, 60'000), "insufficient funds: sending 60000 sat");
    expect_error(node->onchain_send(payee, 50'000), "insufficient funds");  // nothing left for the fee
    expect_error(node->onchain_send(payee, 100), "amount of 100 sat is below the dust limit of 294 sat");
    expect_error(node->onchain_send("bcrt1qnotanaddress", 10'000), "invalid address: ");
    expect_error(node->onchain_send(" " + payee, 10'000), "invalid address: ");
    expect_error(node->onchain_send("bc1qw508d6qejxtdg4y5r3zarvary0c5xw7kv8f3t4", 10'000),
                 "address is for a different network");
    EXPECT_EQ(node->list_balances().value().confirmed_onchain_sats, 50'000u);  // nothing was spent
    EXPECT_TRUE(node->onchain_send(payee, 10'000));
}

TEST_F(NodeOnRegtest, ADeadChainSourceIsAClearErrorAndTheNodeKeepsRunning) {
    auto node = build(folder.path(), "http://127.0.0.1:1");
    ASSERT_NE(node, nullptr);
    EXPECT_TRUE(node->status().is_running);
    auto synced = node->sync_wallets();
    ASSERT_FALSE(synced);
    EXPECT_NE(synced.error().message.find("http://127.0.0.1:1 failed"), std::string::npos) << synced.error().message;
    EXPECT_TRUE(node->status().is_running);
    EXPECT_TRUE(node->status().last_sync_error.has_value());
    EXPECT_TRUE(node->new_address());
    EXPECT_EQ(node->list_balances().value().total_onchain_sats, 0u);
    auto send = node->onchain_send(test::random_address(), 10'000);
    ASSERT_FALSE(send);
    EXPECT_EQ(send.error().message.rfind("insufficient funds", 0), 0u) << send.error().message;
}

}  // namespace
}  // namespace ln
