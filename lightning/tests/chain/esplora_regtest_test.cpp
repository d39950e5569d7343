// The Esplora client against the real regtest chain behind our facade.
#include "bitcoin/address.hpp"
#include "bitcoin/sighash.hpp"
#include "chain/esplora_client.hpp"
#include "crypto/hash.hpp"
#include "encoding/hex.hpp"

#include "regtest_chain.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace ln::chain {
namespace {

TEST(EsploraRegtest, TipBlocksAndHeadersAgree) {
    test::RegtestChain chain;
    auto client = EsploraClient::create(chain.url()).value();
    const auto height = client.tip_height().value();
    EXPECT_GE(height, 440u);  // past segwit activation
    const auto hash = client.block_hash(height).value();
    const auto header = client.block_header(hash).value();
    // Bitcoin shows block hashes with their bytes reversed, so the double SHA-256 of the header is
    // turned around before it is compared with the hex text.
    auto digest = crypto::sha256d(header);
    std::reverse(digest.begin(), digest.end());
    EXPECT_EQ(hex::encode(digest), hash);
    // A height far above the tip must come back as an error, not as an empty hash.
    EXPECT_FALSE(client.block_hash(height + 1000));
    EXPECT_GE(client.fee_estimates().value().at(6), 2.0);
}

TEST(EsploraRegtest, AddressHistoryPagesAndTransactions) {
    test::RegtestChain chain;
    auto client = EsploraClient::create(chain.url()).value();
    // A fresh address keeps the count below exact, whatever else the chain already holds.
    const std::string address = test::random_address();
    std::vector<std::string> sent;
    // 27 payments exceed the 25 confirmed transactions of one Esplora page, so the client has to
    // fetch a second page against the real facade as well.
    for (int i = 0; i < 27; ++i) sent.push_back(chain.send(address, 10'000 + static_cast<std::uint64_t>(i)));
    chain.mine(1);
    // Sent after the block was mined, so it stays in the mempool and must lead the history: 27
    // confirmed plus this one give 28.
    const std::string pending = chain.send(address, 777);

    auto history = client.address_history(address);
    ASSERT_TRUE(history) << history.error().message;
    ASSERT_EQ(history->size(), 28u);
    EXPECT_EQ(history->front().txid, pending);
    EXPECT_FALSE(history->front().status.confirmed);
    for (const auto& txid : sent) {
        // Looked up by txid because the order of transactions inside one block is not something
        // the test may rely on.
        auto found = std::find_if(history->begin(), history->end(), [&](const EsploraTx& tx) { return tx.txid == txid; });
        ASSERT_NE(found, history->end());
        EXPECT_TRUE(found->status.confirmed);
        EXPECT_TRUE(std::all_of(found->inputs.begin(), found->inputs.end(), [](const TxInput& in) { return in.prevout.has_value(); }));
    }

    auto raw = client.tx_raw(pending).value();
    // The version takes the first four bytes, so index 4 is where a legacy transaction would have
    // its input count, which is not zero here. The size check comes first to keep the index in
    // range.
    EXPECT_TRUE(raw.size() > 4 && raw[4] == 0x00);  // segwit serialisation: the marker byte
    EXPECT_FALSE(client.tx_status(pending).value().confirmed);
    chain.mine(1);
    auto status = client.tx_status(pending).value();
    EXPECT_TRUE(status.confirmed);
    // Holds only because nothing is mined between the two requests: the block just added is still
    // the tip.
    EXPECT_EQ(status.block_height, client.tip_height().value());
    EXPECT_EQ(client.tx(pending).value().outputs.size(), 2u);
}

TEST(EsploraRegtest, BroadcastRejectionsCarryTheChainsReason) {
    test::RegtestChain chain;
    auto client = EsploraClient::create(chain.url()).value();
    // Three bytes are not even a complete four-byte version, so the chain cannot decode them.
    auto garbage = client.broadcast(std::vector<std::uint8_t>{0x02, 0x00, 0x00});
    ASSERT_FALSE(garbage);
    EXPECT_NE(garbage.error().message.find("HTTP status 400"), std::string::npos) << garbage.error().message;

    // Sent again while it waits in the mempool, a transaction is accepted as Bitcoin Core does
    // (both sides of a cooperative close broadcast it); once mined, its spent inputs refuse it.
    const std::string txid = chain.send(test::random_address(), 50'000);
    // Fetched once and sent twice unchanged, so the block mined in between is the only difference
    // between acceptance and refusal.
    const auto raw = client.tx_raw(txid).value();
    auto waiting = client.broadcast(raw);
    ASSERT_TRUE(waiting) << waiting.error().message;
    EXPECT_EQ(*waiting, txid);
    chain.mine(1);
    auto mined = client.broadcast(raw);
    ASSERT_FALSE(mined);
    EXPECT_NE(mined.error().message.find("transaction rejected"), std::string::npos) << mined.error().message;
}

// The chain checks signatures for real: a P2WPKH spend signed over the wrong amount is
// refused with the script failure, the same spend signed properly is accepted.
TEST(EsploraRegtest, TheChainVerifiesSignatures) {
    test::RegtestChain chain;
    auto client = EsploraClient::create(chain.url()).value();
    const auto key = crypto::PrivateKey::generate();
    const auto script = bitcoin::p2wpkh_script(key.public_key());
    const auto address = bitcoin::address_from_script(script, Network::Regtest).value();
    const std::string funding = chain.send(address, 100'000);
    chain.mine(1);
    const auto funded = client.tx(funding).value();
    // The position of the payment among the outputs is not assumed; it is found by its script. If
    // no output matched, `at` would throw past the end, so the search cannot run on.
    std::uint32_t vout = 0;
    while (funded.outputs.at(vout).script_pubkey != script) ++vout;

    // A segwit v0 signature commits to the amount of the spent output, and the chain checks it
    // against the real 100,000. Signing succeeds for whatever amount is passed, so a wrong one is
    // only discovered at broadcast. The output of 99,000 leaves a fee of 1,000 satoshis.
    auto spend = [&](std::uint64_t signed_amount) {
        bitcoin::Transaction tx;
        bitcoin::TxIn input;
        input.prevout = {bitcoin::hash_from_hex(funding).value(), vout};
        tx.inputs.push_back(input);
        tx.outputs.push_back({99'000, bitcoin::p2wpkh_script(crypto::PrivateKey::generate().public_key())});
        EXPECT_TRUE(bitcoin::sign_p2wpkh_input(tx, 0, key, signed_amount));
        return client.broadcast(tx.serialize());
    };
    // One satoshi off is enough to change the signed hash. The refused spend leaves the funding
    // output unspent, which is why the honest attempt can use the same outpoint afterwards.
    auto forged = spend(100'001);
    ASSERT_FALSE(forged);
    EXPECT_NE(forged.error().message.find("script-verify-flag"), std::string::npos)
        << forged.error().message;
    auto honest = spend(100'000);
    ASSERT_TRUE(honest) << honest.error().message;
}

}  // namespace
}  // namespace ln::chain
