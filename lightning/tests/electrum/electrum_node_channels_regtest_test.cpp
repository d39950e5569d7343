// Our node against an independent Lightning implementation (Electrum 4.3.4) on the regtest chain:
// Electrum opens a channel to us and we open one to it; each funder moves the commitment fee
// with update_fee and the other side signs it; Electrum pays our invoices and we pay its; each
// side closes cooperatively once; the money lands in both wallets. Then each side force-closes on
// the other: the commitment goes to the chain, each takes its outputs, the money lands again.
#include "electrum_daemon.hpp"

#include "lightning/node.hpp"

#include "bitcoin/bip39.hpp"
#include "crypto/hash.hpp"
#include "encoding/hex.hpp"

#include "../node/regtest_nodes.hpp"
#include "../peer/eventually.hpp"
#include "../peer/free_port.hpp"
#include "../store/temp_folder.hpp"

#include <gtest/gtest.h>

namespace ln {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t CAPACITY = 200'000;

class ElectrumAndOurNode : public ::testing::Test {
protected:
    void SetUp() override {
        Builder builder;
        builder.set_network(Network::Regtest)
            .set_storage_dir(folder.path())
            .set_listening_addresses({"127.0.0.1:" + std::to_string(port)})
            .set_entropy_bip39_mnemonic(bip39::generate_mnemonic(12).value())
            .set_chain_source_esplora(chain.url())
            .set_to_self_delay(test::REGTEST_TO_SELF_DELAY);
        auto built = builder.build();
        ASSERT_TRUE(built) << built.error().message;
        ASSERT_TRUE((*built)->start());
        node = std::move(*built);
    }
    void TearDown() override { chain.scale_fees(1.0); }

    std::string our_uri() const { return hex::encode(node->node_id().bytes()) + "@127.0.0.1:" + std::to_string(port); }

    std::optional<ChannelDetails> our_channel_when(const std::function<bool(const ChannelDetails&)>& pred,
                                                   std::chrono::milliseconds limit = 30s) {
        std::optional<ChannelDetails> found;
        test::eventually(
            [&] {
                auto list = node->list_channels();
                if (!list || list->size() != 1 || !pred((*list)[0])) return false;
                found = (*list)[0];
                return true;
            },
            limit);
        return found;
    }

    std::optional<PaymentDetails> settled(const std::array<std::uint8_t, 32>& id, PaymentDirection direction) {
        return test::settled_payment(*node, id, direction);
    }

    //! Electrum pays an invoice of ours for `sats`; both sides say it succeeded.
    void electrum_pays_us(test::ElectrumDaemon& electrum, std::uint64_t sats) {
        auto invoice = node->bolt11_receive(sats * 1000, "from Electrum", 3600);
        ASSERT_TRUE(invoice) << invoice.error().message;
        const auto paid = electrum.pay(*invoice);
        ASSERT_TRUE(paid.success) << paid.log.dump() << "\n" << electrum.log_tail();
        std::array<std::uint8_t, 32> id{};
        const auto hash = hex::decode(paid.payment_hash).value();
        std::copy(hash.begin(), hash.end(), id.begin());
        auto received = settled(id, PaymentDirection::Inbound);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->status, PaymentStatus::Succeeded);
        EXPECT_EQ(received->amount_msat, sats * 1000);
        EXPECT_EQ(received->description, "from Electrum");
    }

    //! We pay an invoice of Electrum's for `sats`; both sides say it succeeded.
    void we_pay_electrum(test::ElectrumDaemon& electrum, std::uint64_t sats) {
        const auto invoice = electrum.add_request(sats, "to Electrum");
        auto id = node->bolt11_send(invoice);
        ASSERT_TRUE(id) << id.error().message;
        auto sent = settled(*id, PaymentDirection::Outbound);
        ASSERT_TRUE(sent) << electrum.log_tail();
        EXPECT_EQ(sent->status, PaymentStatus::Succeeded) << sent->failure_reason.value_or("") << electrum.log_tail();
        ASSERT_TRUE(sent->preimage);
        EXPECT_EQ(crypto::sha256(*sent->preimage), *id);
        electrum.wait_until("the request paid", 30s, [&] {
            for (const auto& request : electrum.call("list_requests"))
                if (request.value("lightning_invoice", "") == invoice) return request.value("status", -1) == 3;  // PR_PAID
            return false;
        });
    }

    //! Mines a block at a time until `done` holds (each block given a few seconds), at most `limit`.
    bool mine_until(const std::function<bool()>& done, int limit = 12) {
        for (int i = 0; i < limit; ++i) {
            chain.mine(1);
            if (test::eventually(done, 4s)) return true;
        }
        return false;
    }

    //! The blocks our closing channel says its next output waits for ("… in N blocks"), if any.
    std::optional<std::uint32_t> blocks_to_wait() {
        auto list = node->list_channels();
        if (!list || list->size() != 1 || !(*list)[0].closing) return std::nullopt;
        const std::string& text = *(*list)[0].closing;
        const auto at = text.find(" in ");
        if (at == std::string::npos || text.find(" blocks") == std::string::npos) return std::nullopt;
        return static_cast<std::uint32_t>(std::stoul(text.substr(at + 4)));
    }

    //! We get a million sat and open a channel to Electrum; our view of it while it waits to confirm.
    std::optional<ChannelDetails> we_open_to(test::ElectrumDaemon& electrum) {
        chain.send(node->new_address().value(), 1'000'000);
        chain.mine(1);
        EXPECT_TRUE(node->sync_wallets());
        const auto peer = peer::parse_peer_uri(electrum.connection_string()).value();
        auto id = node->open_channel(peer.node_id, peer.address, CAPACITY);
        EXPECT_TRUE(id) << id.error().message << "\n" << electrum.log_tail();
        if (!id) return std::nullopt;
        return our_channel_when([](const auto& c) { return c.state == "awaiting_confirmation"; });
    }

    bool we_have_no_channels() {
        return test::eventually([&] { return node->list_channels() && node->list_channels()->empty(); }, 30s);
    }

    test::RegtestChain chain;
    test::TempFolder folder;
    std::uint16_t port = test::free_port();
    std::unique_ptr<Node> node;
};

TEST_F(ElectrumAndOurNode, ElectrumOpensToUsUpdatesTheFeeAndWeClose) {
    test::ElectrumDaemon electrum;
    electrum.fund(chain, 1'000'000);
    const std::string point = electrum.open_channel(our_uri(), CAPACITY, 30'000);
    auto opening = our_channel_when([](const auto& c) { return c.state == "awaiting_confirmation"; });
    ASSERT_TRUE(opening) << electrum.log_tail();
    EXPECT_EQ(opening->channel_type, "static_remotekey");
    EXPECT_FALSE(opening->is_outbound);
    EXPECT_EQ(opening->balance_msat, 30'000'000u);

    chain.mine(3);
    electrum.wait_for_channel(point, "OPEN");
    ASSERT_TRUE(our_channel_when([](const auto& c) { return c.is_usable; })) << electrum.log_tail();
    // Electrum's update_fee comes at the next block; we sign the new commitment and revoke the old.
    chain.mine(1);
    electrum.wait_for_channel(point, "OPEN", 30s,
                              [](const test::ElectrumChannel& c) { return c.local_ctn == 1 && c.remote_ctn == 1; });

    electrum_pays_us(electrum, 20'000);
    we_pay_electrum(electrum, 5'000);
    EXPECT_EQ(node->list_balances()->total_lightning_sats, 45'000u);

    const auto ours = node->list_channels()->at(0);
    ASSERT_TRUE(node->close_channel(ours.user_channel_id, ours.counterparty_node_id));
    electrum.wait_for_channel(point, "CLOSING");
    chain.mine(1);
    electrum.wait_for_channel(point, "CLOSED");
    EXPECT_TRUE(we_have_no_channels());
    ASSERT_TRUE(node->sync_wallets());
    EXPECT_EQ(node->list_balances()->total_onchain_sats, 45'000u) << "the fundee gets its whole balance";
}

TEST_F(ElectrumAndOurNode, WeOpenToElectrumUpdateTheFeeAndElectrumCloses) {
    test::ElectrumDaemon electrum;
    auto opening = we_open_to(electrum);
    ASSERT_TRUE(opening);
    EXPECT_EQ(opening->channel_type, "static_remotekey") << "Electrum builds no anchors channels";
    const std::string point = *opening->funding_txid + ":" + std::to_string(*opening->funding_vout);

    chain.mine(3);
    ASSERT_TRUE(our_channel_when([](const auto& c) { return c.is_usable; })) << electrum.log_tail();
    electrum.wait_for_channel(point, "OPEN");

    // The chain gets busier: as funder we follow it with update_fee, and Electrum signs.
    chain.scale_fees(3.0);
    electrum.wait_for_channel(point, "OPEN", 30s,
                              [](const test::ElectrumChannel& c) { return c.local_ctn >= 1 && c.remote_ctn >= 1; });

    we_pay_electrum(electrum, 10'000);
    electrum_pays_us(electrum, 3'000);

    electrum.close_channel(point);
    ASSERT_TRUE(our_channel_when([](const auto& c) { return c.state == "closing_broadcast"; }))
        << electrum.log_tail();
    chain.mine(1);
    EXPECT_TRUE(we_have_no_channels());
    electrum.wait_for_channel(point, "CLOSED");
    ASSERT_TRUE(node->sync_wallets());
    // 7 000 sat went to Electrum over the channel; the rest came back, less the two fees.
    EXPECT_LT(node->list_balances()->total_onchain_sats, 993'000u);
    EXPECT_GT(node->list_balances()->total_onchain_sats, 985'000u);
}

TEST_F(ElectrumAndOurNode, ElectrumForceClosesAndBothSidesGetTheirMoneyBack) {
    test::ElectrumDaemon electrum;
    electrum.fund(chain, 1'000'000);
    const std::string point = electrum.open_channel(our_uri(), CAPACITY, 30'000);
    ASSERT_TRUE(our_channel_when([](const auto& c) { return c.state == "awaiting_confirmation"; }));
    chain.mine(3);
    electrum.wait_for_channel(point, "OPEN");
    ASSERT_TRUE(our_channel_when([](const auto& c) { return c.is_usable; })) << electrum.log_tail();
    electrum_pays_us(electrum, 20'000);
    const std::uint64_t electrum_before = electrum.balance().confirmed_sat;

    electrum.close_channel(point, true);
    // Its commitment pays our to_remote straight to our payment key: we take it as soon as we see it.
    ASSERT_TRUE(our_channel_when([](const auto& c) { return c.state == "closing_onchain"; })) << electrum.log_tail();
    ASSERT_TRUE(mine_until([&] { return node->list_channels() && node->list_channels()->empty(); }))
        << node->list_channels()->at(0).closing.value_or("") << electrum.log_tail();
    ASSERT_TRUE(node->sync_wallets());
    const std::uint64_t ours = node->list_balances()->total_onchain_sats;
    std::printf("Electrum force-closed: we had 50000 sat in the channel and got %llu back\n",
                static_cast<unsigned long long>(ours));
    EXPECT_GT(ours, 49'000u);
    EXPECT_LT(ours, 50'000u);
    // Electrum's own output (150 000 sat less the commitment fee) waits out the delay we asked of
    // it, then Electrum takes it back to its wallet (its fees follow its own estimates, which are
    // high on this chain: some 50 000 sat for the commitment and the sweep).
    chain.mine(144);
    ASSERT_TRUE(mine_until([&] { return electrum.balance().confirmed_sat > electrum_before + 90'000; }, 20))
        << electrum_before << " " << electrum.call("getbalance").dump() << electrum.log_tail();
    std::printf("Electrum had 150000 sat in the channel (less the commitment fee it pays); %llu came back\n",
                static_cast<unsigned long long>(electrum.balance().confirmed_sat - electrum_before));
}

TEST_F(ElectrumAndOurNode, WeForceCloseAndBothSidesGetTheirMoneyBack) {
    test::ElectrumDaemon electrum;
    auto opening = we_open_to(electrum);
    ASSERT_TRUE(opening);
    const std::string point = *opening->funding_txid + ":" + std::to_string(*opening->funding_vout);
    chain.mine(3);
    ASSERT_TRUE(our_channel_when([](const auto& c) { return c.is_usable; })) << electrum.log_tail();
    electrum.wait_for_channel(point, "OPEN");
    we_pay_electrum(electrum, 10'000);
    ASSERT_TRUE(node->sync_wallets());
    const std::uint64_t before = node->list_balances()->total_onchain_sats;
    const auto channel = node->list_channels()->at(0);

    ASSERT_TRUE(node->force_close_channel(channel.user_channel_id, channel.counterparty_node_id));
    ASSERT_TRUE(our_channel_when([](const auto& c) { return c.state == "closing_onchain"; }));
    chain.mine(1);
    // Electrum sees our commitment; its to_remote pays its wallet directly.
    electrum.wait_for_channel(point, "CLOSED", 30s);
    std::optional<std::uint32_t> wait;
    ASSERT_TRUE(test::eventually([&] { return (wait = blocks_to_wait()).has_value(); }, 30s))
        << node->list_channels()->at(0).closing.value_or("");
    for (std::uint32_t left = *wait; left > 0;) {
        const std::uint32_t step = std::min<std::uint32_t>(left, 1'000);
        chain.mine(step);
        left -= step;
    }
    ASSERT_TRUE(mine_until([&] { return node->list_channels() && node->list_channels()->empty(); }))
        << node->list_channels()->at(0).closing.value_or("");
    ASSERT_TRUE(node->sync_wallets());
    const std::uint64_t after = node->list_balances()->total_onchain_sats;
    std::printf("we force-closed on Electrum: we had about %llu sat in the channel and got %llu back after %u blocks\n",
                static_cast<unsigned long long>(channel.balance_msat / 1000),
                static_cast<unsigned long long>(after - before), *wait);
    EXPECT_GT(after - before, channel.balance_msat / 1000 - 5'000);
    // Electrum's 10 000 sat came to its wallet from its to_remote (less nothing: it pays no fee).
    electrum.wait_until("Electrum's to_remote in its wallet", 60s,
                        [&] { return electrum.balance().confirmed_sat == 10'000; },
                        [&] { return electrum.call("getbalance").dump(); });
}

}  // namespace
}  // namespace ln
