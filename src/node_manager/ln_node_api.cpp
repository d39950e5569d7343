#include "node_manager/ln_node_api.hpp"

#include "lightning/node.hpp"

#include <string>

namespace korvalt {
namespace {

ln::Network library_network(Network network) {
    switch (network) {
        case Network::Mainnet: return ln::Network::Mainnet;
        case Network::Testnet: return ln::Network::Testnet;
        case Network::Signet: return ln::Network::Signet;
        case Network::Regtest: return ln::Network::Regtest;
    }
    return ln::Network::Mainnet;
}

NodePayment worker_payment(const ln::PaymentDetails& payment) {
    NodePayment row;
    row.id = payment.id;
    row.kind = payment.is_onchain ? PaymentKind::Onchain : PaymentKind::Bolt11;
    row.direction = payment.direction == ln::PaymentDirection::Inbound ? PaymentDirection::Inbound
                                                                       : PaymentDirection::Outbound;
    switch (payment.status) {
        case ln::PaymentStatus::Pending: row.state = PaymentState::Pending; break;
        case ln::PaymentStatus::Succeeded: row.state = PaymentState::Succeeded; break;
        case ln::PaymentStatus::Failed: row.state = PaymentState::Failed; break;
    }
    row.amount_msat = payment.amount_msat;
    row.fee_paid_msat = payment.fee_paid_msat;
    row.description = payment.description;
    row.created_at = UtcTime(std::chrono::seconds(payment.created_at));
    return row;
}

// The node library has no channels yet; these calls say so instead of pretending.
constexpr std::string_view NO_CHANNELS = "the node cannot open or close Lightning channels yet";
constexpr std::string_view NO_LIGHTNING_PAYMENTS = "the node cannot pay Lightning invoices yet";

class LnNodeApi final : public NodeApi {
public:
    explicit LnNodeApi(std::unique_ptr<ln::Node> node) : node_(std::move(node)) {}

    void stop() override { node_->stop(); }
    bool is_running() override { return node_->status().is_running; }
    ln::Result<void> sync_wallets() override { return node_->sync_wallets(); }
    ln::crypto::PublicKey node_id() override { return node_->node_id(); }

    NodeBalances list_balances() override {
        auto balances = node_->list_balances();
        if (!balances) return NodeBalances{};
        return NodeBalances{
            .onchain_total_sats = balances->total_onchain_sats,
            .onchain_unconfirmed_sats = balances->unconfirmed_onchain_sats,
            .lightning_total_sats = balances->total_lightning_sats,
        };
    }

    // Channels are not kept by the node library yet: there are none to list.
    std::vector<NodeChannel> list_channels() override { return {}; }

    std::vector<NodePayment> list_payments() override {
        auto payments = node_->list_payments();
        if (!payments) return {};
        std::vector<NodePayment> rows;
        rows.reserve(payments->size());
        for (const auto& payment : *payments) rows.push_back(worker_payment(payment));
        return rows;
    }

    std::vector<NodePeer> list_peers() override {
        auto peers = node_->list_peers();
        if (!peers) return {};
        std::vector<NodePeer> rows;
        rows.reserve(peers->size());
        for (const auto& peer : *peers) rows.push_back(NodePeer{peer.node_id, peer.is_connected});
        return rows;
    }

    // Opening starts as a channel open would, by connecting to the peer; the channel itself
    // cannot be negotiated yet, so the peer is not remembered (nothing would ever forget it).
    ln::Result<void> open_channel(const OpenChannelRequest& request) override {
        if (auto connected = node_->connect(request.peer, request.address, false); !connected) return connected;
        return ln::fail(std::string(NO_CHANNELS));
    }
    ln::Result<void> close_channel(const UserChannelId&, const ln::crypto::PublicKey&, bool) override {
        return ln::fail(std::string(NO_CHANNELS));
    }
    ln::Result<std::array<std::uint8_t, 32>> pay_invoice(std::string_view, std::optional<std::uint64_t>) override {
        return ln::fail(std::string(NO_LIGHTNING_PAYMENTS));
    }
    ln::Result<std::string> create_invoice(std::optional<std::uint64_t> amount_msat, std::string_view description,
                                           std::uint32_t expiry_secs) override {
        return node_->bolt11_receive(amount_msat, description, expiry_secs);
    }

    ln::Result<std::string> send_onchain(std::string_view address, std::optional<std::uint64_t> amount_sats) override {
        if (amount_sats) return node_->onchain_send(address, *amount_sats);
        return node_->onchain_send_all(address);
    }
    ln::Result<std::string> new_address() override { return node_->new_address(); }

private:
    std::unique_ptr<ln::Node> node_;
};

class LnNodeLauncher final : public NodeLauncher {
public:
    ln::Result<std::unique_ptr<NodeApi>> build_and_start(const NodeLaunchSettings& settings,
                                                         const ln::SecureString& mnemonic) override {
        ln::Builder builder;
        builder.set_network(library_network(settings.network))
            .set_storage_dir(settings.storage_dir)
            .set_listening_addresses({"0.0.0.0:" + std::to_string(settings.listening_port)})
            .set_entropy_bip39_mnemonic(mnemonic)
            .set_chain_source_esplora(settings.esplora_url);
        if (settings.rgs_url) builder.set_gossip_source_rgs(*settings.rgs_url);
        if (!settings.alias.empty()) builder.set_node_alias(settings.alias);

        auto node = builder.build();
        if (!node) return std::unexpected(node.error());
        if (auto started = (*node)->start(); !started) return std::unexpected(started.error());
        return std::make_unique<LnNodeApi>(std::move(*node));
    }
};

}  // namespace

std::unique_ptr<NodeLauncher> make_ln_node_launcher() { return std::make_unique<LnNodeLauncher>(); }

}  // namespace korvalt
