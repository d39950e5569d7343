// The chain watcher on the real regtest chain: confirmations count up as blocks come, a spend
// is reported with its spender, an unknown transaction is no error, and a reorganisation (a
// block taken off the chain) is noticed and reported again once the branch is rebuilt.
#include "chain/watcher.hpp"

#include "bitcoin/address.hpp"
#include "bitcoin/sighash.hpp"
#include "crypto/secp256k1.hpp"

#include "regtest_chain.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace ln::chain {
namespace {

template <class T>
std::vector<T> only(const std::vector<ChainEvent>& events) {
    std::vector<T> out;
    for (const auto& event : events) {
        if (const auto* found = std::get_if<T>(&event)) out.push_back(*found);
    }
    return out;
}

TEST(WatcherRegtest, FollowsConfirmationsSpendsAndAReorganisation) {
    test::RegtestChain chain;
    auto client = EsploraClient::create(chain.url()).value();

    // An output of our own key, so the test can spend it.
    const auto key = crypto::PrivateKey::generate();
    const auto script = bitcoin::p2wpkh_script(key.public_key());
    const auto funding = chain.send(bitcoin::address_from_script(script, Network::Regtest).value(), 100'000);
    const auto funded = client.tx(funding).value();
    std::uint32_t vout = 0;
    while (funded.outputs.at(vout).script_pubkey != script) ++vout;

    ChainWatcher watcher;
    ASSERT_TRUE(watcher.watch_tx(funding));
    ASSERT_TRUE(watcher.watch_outpoint({funding, vout}));
    const std::string unknown(64, 'e');
    ASSERT_TRUE(watcher.watch_tx(unknown));
    auto events = watcher.poll(client);
    ASSERT_TRUE(events) << events.error().message;
    EXPECT_TRUE(events->empty());
    EXPECT_TRUE(watcher.txs().at(funding).known);
    EXPECT_FALSE(watcher.txs().at(unknown).known);

    const auto first_height = chain.mine(1);
    events = watcher.poll(client);
    ASSERT_TRUE(events) << events.error().message;
    auto confirmed = only<TxConfirmed>(*events);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].txid, funding);
    EXPECT_EQ(confirmed[0].block.height, first_height);
    const std::string first_block = client.block_hash(first_height).value();
    EXPECT_EQ(confirmed[0].block.hash, first_block);
    EXPECT_EQ(confirmed[0].confirmations, 1u);
    EXPECT_EQ(watcher.tip(), (BlockRef{first_height, first_block}));

    chain.mine(2);
    events = watcher.poll(client);
    ASSERT_TRUE(events) << events.error().message;
    auto deeper = only<TxConfirmationsChanged>(*events);
    ASSERT_EQ(deeper.size(), 1u);
    EXPECT_EQ(deeper[0].confirmations, 3u);
    EXPECT_EQ(events->size(), 1u);

    bitcoin::Transaction spend;
    bitcoin::TxIn input;
    input.prevout = {bitcoin::hash_from_hex(funding).value(), vout};
    spend.inputs.push_back(input);
    spend.outputs.push_back({99'000, bitcoin::p2wpkh_script(crypto::PrivateKey::generate().public_key())});
    ASSERT_TRUE(bitcoin::sign_p2wpkh_input(spend, 0, key, 100'000));
    const auto spender = client.broadcast(spend.serialize()).value();
    events = watcher.poll(client);
    ASSERT_TRUE(events) << events.error().message;
    auto spent = only<OutpointSpent>(*events);
    ASSERT_EQ(spent.size(), 1u);
    EXPECT_EQ(spent[0].outpoint, (Outpoint{funding, vout}));
    EXPECT_EQ(spent[0].spending_txid, spender);
    EXPECT_EQ(spent[0].spending_vin, 0u);
    EXPECT_FALSE(spent[0].block);

    const auto spend_height = chain.mine(1);
    events = watcher.poll(client);
    ASSERT_TRUE(events) << events.error().message;
    spent = only<OutpointSpent>(*events);
    ASSERT_EQ(spent.size(), 1u);
    ASSERT_TRUE(spent[0].block);
    EXPECT_EQ(spent[0].block->height, spend_height);

    // The funding transaction's block leaves the chain (and every block after it): both
    // transactions wait in the mempool again.
    chain.invalidate(first_block);
    events = watcher.poll(client);
    ASSERT_TRUE(events) << events.error().message;
    auto gone = only<TxUnconfirmed>(*events);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].txid, funding);
    EXPECT_TRUE(gone[0].known);
    spent = only<OutpointSpent>(*events);
    ASSERT_EQ(spent.size(), 1u);
    EXPECT_FALSE(spent[0].block);

    // A new branch confirms it again, at the same height in a different block.
    chain.mine(1);
    events = watcher.poll(client);
    ASSERT_TRUE(events) << events.error().message;
    confirmed = only<TxConfirmed>(*events);
    ASSERT_EQ(confirmed.size(), 1u);
    EXPECT_EQ(confirmed[0].block.height, first_height);
    EXPECT_NE(confirmed[0].block.hash, first_block);
    EXPECT_EQ(confirmed[0].confirmations, 1u);
    EXPECT_FALSE(watcher.txs().at(unknown).known);
}

}  // namespace
}  // namespace ln::chain
