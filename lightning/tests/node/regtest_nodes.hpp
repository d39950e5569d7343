// Our own nodes on the regtest chain for the channel and payment tests: each with its folder,
// phrase and port, restartable from its store, funded by the chain.
#pragma once

#include "lightning/node.hpp"

#include "bitcoin/bip39.hpp"

#include "../chain/regtest_chain.hpp"
#include "../peer/eventually.hpp"
#include "../peer/free_port.hpp"
#include "../store/temp_folder.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

namespace ln::test {

using namespace std::chrono_literals;

struct TestNode {
    TempFolder folder;
    SecureString mnemonic = bip39::generate_mnemonic(12).value();
    std::uint16_t port = free_port();
    std::unique_ptr<Node> node;
    //! What the node may pay in routing fees per payment (the Builder's default when absent).
    std::optional<RoutingFeeLimit> fee_limit;
    //! Another chain source than the regtest chain's own (one in front of it).
    std::optional<std::string> esplora_url;

    peer::PeerAddress address() const { return peer::parse_peer_address("127.0.0.1:" + std::to_string(port)).value(); }
    Node* operator->() { return node.get(); }
};

//! `node`'s Lightning payment with `id` in `direction`, once it is no longer pending.
inline std::optional<PaymentDetails> settled_payment(Node& node, const std::array<std::uint8_t, 32>& id,
                                                     PaymentDirection direction,
                                                     std::chrono::milliseconds limit = 30s) {
    std::optional<PaymentDetails> found;
    eventually(
        [&] {
            for (const auto& p : node.list_payments().value_or(std::vector<PaymentDetails>{}))
                if (!p.is_onchain && p.id == id && p.direction == direction && p.status != PaymentStatus::Pending)
                    found = p;
            return found.has_value();
        },
        limit);
    return found;
}

class NodesOnRegtest : public ::testing::Test {
protected:
    //! Builds and starts the node from its store (stopping the running one first).
    void start(TestNode& n) {
        n.node.reset();
        Builder builder;
        builder.set_network(Network::Regtest)
            .set_storage_dir(n.folder.path())
            .set_listening_addresses({"127.0.0.1:" + std::to_string(n.port)})
            .set_entropy_bip39_mnemonic(SecureString(n.mnemonic.view()))
            .set_chain_source_esplora(n.esplora_url.value_or(chain.url()))
            .set_to_self_delay(REGTEST_TO_SELF_DELAY);
        if (n.fee_limit) builder.set_routing_fee_limit(*n.fee_limit);
        auto built = builder.build();
        ASSERT_TRUE(built) << built.error().message;
        auto started = (*built)->start();
        ASSERT_TRUE(started) << started.error().message;
        n.node = std::move(*built);
    }

    void fund(TestNode& n, std::uint64_t sats) {
        chain.send(n->new_address().value(), sats);
        chain.mine(1);
        ASSERT_TRUE(n->sync_wallets());
    }

    //! The node's only channel, once `pred` holds for it.
    template <class Pred>
    std::optional<ChannelDetails> channel_when(TestNode& n, Pred pred, std::chrono::milliseconds limit = 20s) {
        std::optional<ChannelDetails> found;
        eventually(
            [&] {
                auto list = n->list_channels();
                if (!list || list->size() != 1 || !pred((*list)[0])) return false;
                found = (*list)[0];
                return true;
            },
            limit);
        return found;
    }

    //! Alice, funded with a million sat, opens `funding_sat` to Bob with `push_msat` on his side;
    //! both see it usable.
    void open_usable_channel(std::uint64_t funding_sat, std::uint64_t push_msat) {
        start(alice);
        start(bob);
        fund(alice, 1'000'000);
        auto id = alice->open_channel(bob->node_id(), bob.address(), funding_sat, push_msat);
        ASSERT_TRUE(id) << id.error().message;
        ASSERT_TRUE(channel_when(alice, [](const auto& c) { return c.state == "awaiting_confirmation"; }));
        chain.mine(3);
        ASSERT_TRUE(channel_when(alice, [](const auto& c) { return c.is_usable; }));
        ASSERT_TRUE(channel_when(bob, [](const auto& c) { return c.is_usable; }));
    }

    //! Bob keeps a copy of his store in `backup` while the channel's push is his, then pays
    //! Alice `paid_msat` of it: the copy holds a commitment Bob has revoked since. Both see the
    //! channel usable again at the end.
    void back_up_bob_then_pay_alice(const TempFolder& backup, std::uint64_t paid_msat) {
        bob.node.reset();
        copy_store(bob, backup.path());
        start(bob);
        ASSERT_TRUE(channel_when(alice, [](const auto& c) { return c.is_usable; }));
        ASSERT_TRUE(channel_when(bob, [](const auto& c) { return c.is_usable; }));
        auto invoice = alice->bolt11_receive(paid_msat, "Возврат долга", 3600);
        ASSERT_TRUE(invoice) << invoice.error().message;
        auto paid = bob->bolt11_send(*invoice);
        ASSERT_TRUE(paid) << paid.error().message;
        auto settled = settled_payment(*bob.node, *paid, PaymentDirection::Outbound);
        ASSERT_TRUE(settled && settled->status == PaymentStatus::Succeeded);
    }

    //! Bob's store as it was in `backup` (the node is stopped first).
    void restore_bob(const TempFolder& backup) {
        bob.node.reset();
        std::filesystem::remove_all(bob.folder.path());
        std::filesystem::copy(backup.path(), bob.folder.path(), std::filesystem::copy_options::recursive);
    }

    static void copy_store(const TestNode& n, const std::filesystem::path& to) {
        std::filesystem::copy(n.folder.path(), to, std::filesystem::copy_options::recursive |
                                                       std::filesystem::copy_options::overwrite_existing);
    }

    bool no_channels(TestNode& n) {
        return eventually([&] { return n->list_channels() && n->list_channels()->empty(); }, 20s);
    }

    RegtestChain chain;
    TestNode alice;
    TestNode bob;
};

}  // namespace ln::test
