// Channel funding transactions from the on-chain wallet, on the real regtest chain: what
// prepare_funding signs is valid (the chain's mempool takes it), pays the channel and our own
// change at the fee rate payments use; its coins stay out of every other payment until it is
// broadcast or released, across restarts too; a repeated broadcast is no error; and the
// change scripts handed out for closes are found by the wallet's sync.
#include "wallet/onchain_wallet.hpp"

#include "bitcoin/address.hpp"
#include "crypto/random.hpp"
#include "encoding/hex.hpp"

#include "../chain/regtest_chain.hpp"
#include "../store/temp_folder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

namespace ln::wallet {
namespace {

// The regtest facade's estimate for the wallet's confirmation target.
constexpr double REGTEST_FEE_RATE = 6.25;

bool has_input(const chain::EsploraTx& tx, const chain::Outpoint& outpoint) {
    return std::any_of(tx.inputs.begin(), tx.inputs.end(), [&](const chain::TxInput& input) {
        return input.txid == outpoint.txid && input.vout == outpoint.vout;
    });
}

class FundingOnRegtest : public ::testing::Test {
protected:
    FundingOnRegtest() {
        std::array<std::uint8_t, 32> seed{};
        crypto::secure_random_bytes(seed);
        master = bip32::ExtendedPrivateKey::from_seed(seed).value();
        reopen();
    }

    //! Closes the wallet and its store and opens them again, as a restart does.
    void reopen() {
        wallet.reset();
        store.reset();
        store.emplace(store::NodeStore::open(folder.path()).value());
        auto opened = OnchainWallet::open(Network::Regtest, *master, *store);
        ASSERT_TRUE(opened) << opened.error().message;
        wallet.emplace(std::move(*opened));
    }

    //! Pays the wallet one confirmed coin per value; returns their outpoints.
    std::vector<chain::Outpoint> fund(const std::vector<std::uint64_t>& values) {
        std::vector<chain::Outpoint> coins;
        for (auto value : values) {
            const auto address = wallet->new_address().value();
            const auto txid = chain.send(address, value);
            const auto script = bitcoin::parse_address(address).value().script_pubkey;
            const auto tx = client.tx(txid).value();
            for (std::uint32_t vout = 0; vout < tx.outputs.size(); ++vout) {
                if (tx.outputs[vout].script_pubkey == script) coins.push_back({txid, vout});
            }
        }
        chain.mine(1);
        sync();
        return coins;
    }

    void sync() {
        auto synced = wallet->sync(client);
        ASSERT_TRUE(synced) << synced.error().message;
    }

    test::RegtestChain chain;
    chain::EsploraClient client = chain::EsploraClient::create(chain.url()).value();
    test::TempFolder folder;
    std::optional<bip32::ExtendedPrivateKey> master;
    std::optional<store::NodeStore> store;
    std::optional<OnchainWallet> wallet;
    const bitcoin::Script funding_script = bitcoin::p2wsh_script_for(std::vector<std::uint8_t>(71, 0x51));
};

TEST_F(FundingOnRegtest, PreparedFundingIsValidAndItsCoinsStayReserved) {
    const auto coins = fund({500'000, 100'000});
    auto funding = wallet->prepare_funding(client, funding_script, 400'000);
    ASSERT_TRUE(funding) << funding.error().message;

    // Signed, not sent: the chain does not know it yet.
    EXPECT_EQ(funding->txid, bitcoin::hash_to_hex(funding->tx.txid()));
    EXPECT_FALSE(client.tx_raw(funding->txid));
    ASSERT_EQ(funding->tx.inputs.size(), 1u);
    ASSERT_EQ(funding->tx.outputs.size(), 2u);
    EXPECT_EQ(funding->tx.outputs.at(funding->output_index).value, 400'000u);
    EXPECT_EQ(funding->tx.outputs.at(funding->output_index).script_pubkey, funding_script);
    const auto change = funding->tx.outputs.at(1 - funding->output_index).value;
    EXPECT_EQ(500'000 - 400'000 - change, funding->fee_sats);
    const auto vsize = (funding->tx.weight() + 3) / 4;
    EXPECT_GE(funding->fee_sats,
              static_cast<std::uint64_t>(std::ceil(REGTEST_FEE_RATE * static_cast<double>(vsize))));
    EXPECT_LE(funding->fee_sats,
              static_cast<std::uint64_t>(REGTEST_FEE_RATE * static_cast<double>(vsize + 2)) + 1);

    auto held = wallet->balance();
    EXPECT_EQ(held.reserved_sats, 500'000u);
    EXPECT_EQ(held.spendable_sats, 100'000u);
    EXPECT_EQ(held.confirmed_sats, 600'000u);
    EXPECT_EQ(wallet->reserved_funding_txids(), std::vector<std::string>{funding->txid});

    // A payment made meanwhile leaves the reserved coin alone; a second opening finds too little.
    auto paid = wallet->send(client, test::random_address(), 50'000);
    ASSERT_TRUE(paid) << paid.error().message;
    EXPECT_FALSE(has_input(client.tx(*paid).value(), coins[0]));
    auto second = wallet->prepare_funding(client, funding_script, 200'000);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message.rfind(
                  "insufficient funds for a channel of 200000 sat: the wallet can spend ", 0),
              0u)
        << second.error().message;
    EXPECT_NE(second.error().message.find("500000 sat more are held for channels being opened"),
              std::string::npos)
        << second.error().message;

    // Broadcast: the chain's mempool takes it, the wallet counts its change at once and lists it
    // as a payment of the channel amount and the fee. Sending it again is no error, in the
    // mempool or in a block.
    auto sent = wallet->broadcast_funding(client, funding->tx);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(*sent, funding->txid);
    EXPECT_FALSE(client.tx_status(funding->txid).value().confirmed);
    EXPECT_TRUE(wallet->reserved_funding_txids().empty());
    EXPECT_EQ(wallet->balance().reserved_sats, 0u);
    EXPECT_GE(wallet->balance().spendable_sats, change);
    auto payments = wallet->payments();
    auto payment =
        std::find_if(payments.begin(), payments.end(), [&](const auto& p) { return p.txid == *sent; });
    ASSERT_NE(payment, payments.end());
    EXPECT_FALSE(payment->inbound);
    EXPECT_EQ(payment->amount_sats, 400'000u);
    EXPECT_EQ(payment->fee_sats, funding->fee_sats);
    auto again = wallet->broadcast_funding(client, funding->tx);
    EXPECT_TRUE(again) << again.error().message;
    chain.mine(1);
    again = wallet->broadcast_funding(client, funding->tx);
    EXPECT_TRUE(again) << again.error().message;

    // The chain's view agrees: the change is ours, the payment unchanged.
    sync();
    EXPECT_TRUE(client.tx_status(funding->txid).value().confirmed);
    EXPECT_EQ(wallet->balance().confirmed_sats,
              100'000u - 50'000u - client.tx(*paid).value().fee.value() + change);
    payments = wallet->payments();
    payment = std::find_if(payments.begin(), payments.end(), [&](const auto& p) { return p.txid == *sent; });
    ASSERT_NE(payment, payments.end());
    EXPECT_EQ(payment->amount_sats, 400'000u);
    EXPECT_EQ(payment->fee_sats, funding->fee_sats);
}

// The manager may stop between signing and broadcasting: reservations outlive the process,
// the transaction can be broadcast after the restart, and a release gives the coins back.
TEST_F(FundingOnRegtest, ReservationsSurviveARestartUntilReleasedOrBroadcast) {
    fund({300'000});
    auto first = wallet->prepare_funding(client, funding_script, 250'000);
    ASSERT_TRUE(first) << first.error().message;
    reopen();
    EXPECT_EQ(wallet->reserved_funding_txids(), std::vector<std::string>{first->txid});
    EXPECT_EQ(wallet->balance().spendable_sats, 0u);
    EXPECT_FALSE(wallet->prepare_funding(client, funding_script, 100'000));
    auto send_all = wallet->send(client, test::random_address(), std::nullopt);
    ASSERT_FALSE(send_all);
    EXPECT_NE(send_all.error().message.find("300000 sat more are held for channels being opened"),
              std::string::npos)
        << send_all.error().message;

    ASSERT_TRUE(wallet->release_funding(first->txid));
    reopen();
    EXPECT_TRUE(wallet->reserved_funding_txids().empty());
    auto second = wallet->prepare_funding(client, funding_script, 100'000);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->tx.inputs.at(0).prevout, first->tx.inputs.at(0).prevout);
    EXPECT_NE(second->txid, first->txid);

    reopen();
    auto sent = wallet->broadcast_funding(client, second->tx);
    ASSERT_TRUE(sent) << sent.error().message;
    EXPECT_EQ(client.tx(second->txid).value().outputs.at(second->output_index).value, 100'000u);
    reopen();
    EXPECT_TRUE(wallet->reserved_funding_txids().empty());
    EXPECT_EQ(wallet->balance().spendable_sats, 300'000u - 100'000u - second->fee_sats);
}

TEST_F(FundingOnRegtest, ErrorsSayWhatIsWrong) {
    auto empty = wallet->prepare_funding(client, funding_script, 100'000);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message.rfind(
                  "insufficient funds for a channel of 100000 sat: the wallet can spend 0 sat "
                  "and the fee would be about ",
                  0),
              0u)
        << empty.error().message;

    // Coins still on their way are named as such.
    chain.send(wallet->new_address().value(), 70'000);
    sync();
    auto waiting = wallet->prepare_funding(client, funding_script, 50'000);
    ASSERT_FALSE(waiting);
    EXPECT_NE(waiting.error().message.find("70000 sat more wait for confirmation"), std::string::npos)
        << waiting.error().message;

    chain.mine(1);
    sync();
    auto dust = wallet->prepare_funding(client, funding_script, 329);
    ASSERT_FALSE(dust);
    EXPECT_NE(dust.error().message.find("below the dust limit of 330 sat"), std::string::npos)
        << dust.error().message;

    // A transaction that spends nothing of ours is not broadcast as our funding.
    bitcoin::Transaction foreign;
    bitcoin::TxIn input;
    input.prevout = {bitcoin::hash_from_hex(std::string(64, '7')).value(), 0};
    foreign.inputs.push_back(input);
    foreign.outputs.push_back({10'000, funding_script});
    auto refused = wallet->broadcast_funding(client, foreign);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("not an output of this wallet"), std::string::npos)
        << refused.error().message;

    // One the chain refuses (its coin was released and spent meanwhile, in a block: a spend still in
    // the mempool a replacement paying more could take the place of) carries the chain's reason.
    auto funding = wallet->prepare_funding(client, funding_script, 20'000);
    ASSERT_TRUE(funding) << funding.error().message;
    ASSERT_TRUE(wallet->release_funding(funding->txid));
    ASSERT_TRUE(wallet->send(client, test::random_address(), std::nullopt));
    chain.mine(1);
    auto rejected = wallet->broadcast_funding(client, funding->tx);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().message.rfind("the funding transaction was not accepted: ", 0), 0u)
        << rejected.error().message;
}

// Scripts for close outputs come from the change chain, never twice, and a payment to one far
// past the last used index is still found by a fresh wallet's sync.
TEST_F(FundingOnRegtest, CloseScriptsAreFreshAndFoundBySync) {
    std::set<std::string> scripts;
    for (int i = 0; i < 25; ++i) scripts.insert(hex::encode(wallet->new_change_script().value()));
    EXPECT_EQ(scripts.size(), 25u);
    const auto last = wallet->new_change_script().value();
    EXPECT_EQ(bitcoin::classify(last), bitcoin::ScriptType::P2wpkh);
    EXPECT_FALSE(scripts.contains(hex::encode(last)));

    chain.send(bitcoin::address_from_script(last, Network::Regtest).value(), 40'000);
    chain.mine(1);
    reopen();
    EXPECT_NE(wallet->new_change_script().value(), last);
    sync();
    EXPECT_EQ(wallet->balance().confirmed_sats, 40'000u);
}

}  // namespace
}  // namespace ln::wallet
