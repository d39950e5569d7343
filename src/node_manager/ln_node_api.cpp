/*
 * Adapts ln::Node to the worker's NodeApi and NodeLauncher interfaces. LnNodeLauncher fills a
 * library builder from the launch settings, builds and starts a node and wraps it in an LnNodeApi,
 * which then owns it. Each call on that object goes to the node, and the free functions above the
 * classes convert networks, payments, channels and channel ids between library and worker types.
 * Commands pass the library's error on, while the list and balance reads turn a failure into empty
 * or default values.
 */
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
    // Reached only by a value outside the four enumerators; the switch has no default, so a
    // compiler can warn when a network is added and not mapped.
    return ln::Network::Mainnet;
}

// Copies one library payment into the worker's row. Only two of the PaymentKind values come from
// here: Onchain for on-chain payments and Bolt11 for the rest.
NodePayment worker_payment(const ln::PaymentDetails& payment) {
    NodePayment row;
    row.id = payment.id;
    row.kind = payment.is_onchain ? PaymentKind::Onchain : PaymentKind::Bolt11;
    row.direction = payment.direction == ln::PaymentDirection::Inbound ? PaymentDirection::Inbound
                                                                       : PaymentDirection::Outbound;
    // A status outside these three would leave the row at its initial Pending.
    switch (payment.status) {
        case ln::PaymentStatus::Pending: row.state = PaymentState::Pending; break;
        case ln::PaymentStatus::Succeeded: row.state = PaymentState::Succeeded; break;
        case ln::PaymentStatus::Failed: row.state = PaymentState::Failed; break;
    }
    row.amount_msat = payment.amount_msat;
    row.fee_paid_msat = payment.fee_paid_msat;
    row.description = payment.description;
    row.created_at = UtcTime(std::chrono::seconds(payment.created_at));
    // The reason is copied for failed payments alone, so in the rows made here a set `failure`
    // implies the state Failed.
    if (payment.status == ln::PaymentStatus::Failed) row.failure = payment.failure;
    return row;
}

// Writes the two halves as 16 bytes, the most significant byte first: high goes to bytes 0 to 7
// and low to bytes 8 to 15. With high = 1 and low = 2, byte 7 is 1, byte 15 is 2 and the others
// are 0. The shift runs from 56 for i = 0 down to 0 for i = 7.
ln::UserChannelId library_channel_id(const UserChannelId& id) {
    ln::UserChannelId bytes{};
    for (int i = 0; i < 8; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(id.high >> (56 - 8 * i));
        bytes[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(id.low >> (56 - 8 * i));
    }
    return bytes;
}

// The exact inverse of library_channel_id, and it must stay so: an id shown by list_channels comes
// back through close_channel and has to name the same channel. Each round moves the earlier bytes
// up by eight bits, so the byte read first ends at the top.
UserChannelId worker_channel_id(const ln::UserChannelId& bytes) {
    UserChannelId id;
    for (std::size_t i = 0; i < 8; ++i) {
        id.high = (id.high << 8) | bytes[i];
        id.low = (id.low << 8) | bytes[8 + i];
    }
    return id;
}

NodeChannel worker_channel(const ln::ChannelDetails& channel) {
    NodeChannel row;
    row.user_channel_id = worker_channel_id(channel.user_channel_id);
    row.counterparty = channel.counterparty_node_id;
    row.value_sats = channel.channel_value_sats;
    row.outbound_capacity_msat = channel.outbound_capacity_msat;
    row.inbound_capacity_msat = channel.inbound_capacity_msat;
    row.confirmations = channel.confirmations;
    row.confirmations_required = channel.confirmations_required;
    row.is_usable = channel.is_usable;
    row.is_announced = channel.is_announced;
    row.closing = channel.closing_wait;
    row.claimable_on_close_sats = channel.claimable_on_close_sats;
    return row;
}

// Holds a node that build_and_start has already started. Most methods only forward; the reads also
// copy the library's records into the worker's own row types, so the rows carry no library
// containers.
class LnNodeApi final : public NodeApi {
public:
    explicit LnNodeApi(std::unique_ptr<ln::Node> node) : node_(std::move(node)) {}

    void stop() override { node_->stop(); }
    bool is_running() override { return node_->status().is_running; }
    ln::Result<void> sync_wallets() override { return node_->sync_wallets(); }
    ln::crypto::PublicKey node_id() override { return node_->node_id(); }

    NodeBalances list_balances() override {
        auto balances = node_->list_balances();
        // A failed read gives an absent on-chain total and zeros for the other amounts, so the
        // absent total is what sets it apart from an empty wallet.
        if (!balances) return NodeBalances{};
        return NodeBalances{
            .onchain_total_sats = balances->total_onchain_sats,
            .onchain_unconfirmed_sats = balances->unconfirmed_onchain_sats,
            .lightning_total_sats = balances->total_lightning_sats,
            .claimable_on_close_sats = balances->claimable_on_close_sats,
        };
    }

    std::vector<NodeChannel> list_channels() override {
        auto channels = node_->list_channels();
        // A failed read and a node without channels look the same to the caller: an empty list.
        // The payment and peer lists below follow the same rule.
        if (!channels) return {};
        std::vector<NodeChannel> rows;
        rows.reserve(channels->size());
        for (const auto& channel : *channels) rows.push_back(worker_channel(channel));
        return rows;
    }

    std::vector<NodePayment> list_payments() override {
        auto payments = node_->list_payments();
        if (!payments) return {};
        std::vector<NodePayment> rows;
        rows.reserve(payments->size());
        // Rows keep the order in which the library lists the payments; nothing is sorted here.
        for (const auto& payment : *payments) rows.push_back(worker_payment(payment));
        return rows;
    }

    std::optional<LongAbsence> long_absence() override {
        const auto away = node_->long_absence();
        if (!away) return std::nullopt;
        return LongAbsence{away->blocks_away, away->smallest_penalty_window};
    }

    std::vector<NodePeer> list_peers() override {
        auto peers = node_->list_peers();
        if (!peers) return {};
        std::vector<NodePeer> rows;
        rows.reserve(peers->size());
        for (const auto& peer : *peers) rows.push_back(NodePeer{peer.node_id, peer.is_connected});
        return rows;
    }

    ln::Result<void> open_channel(const OpenChannelRequest& request) override {
        // The library calls take a plain number, so an absent push amount becomes 0 msat.
        const std::uint64_t push = request.push_msat.value_or(0);
        auto opened = request.announce
                          ? node_->open_announced_channel(request.peer, request.address, request.amount_sats, push)
                          : node_->open_channel(request.peer, request.address, request.amount_sats, push);
        // A successful open yields no value to the worker; whatever the library returned with it
        // is dropped, and only an error is passed on.
        if (!opened) return std::unexpected(opened.error());
        return {};
    }
    ln::Result<void> close_channel(const UserChannelId& id, const ln::crypto::PublicKey& peer, bool force) override {
        // The flag picks between two separate library calls, and both need the id in its byte form
        // together with the peer's key.
        return force ? node_->force_close_channel(library_channel_id(id), peer)
                     : node_->close_channel(library_channel_id(id), peer);
    }
    std::expected<std::array<std::uint8_t, 32>, ln::PaymentFailure> pay_invoice(
        std::string_view invoice, std::optional<std::uint64_t> amount_msat) override {
        return node_->bolt11_send(invoice, amount_msat);
    }
    ln::Result<std::string> create_invoice(std::optional<std::uint64_t> amount_msat, std::string_view description,
                                           std::uint32_t expiry_secs) override {
        return node_->bolt11_receive(amount_msat, description, expiry_secs);
    }

    ln::Result<std::string> send_onchain(std::string_view address, std::optional<std::uint64_t> amount_sats) override {
        // The test is for presence, not for a value above zero: an amount of 0 still goes to
        // onchain_send, and only an absent one empties the wallet.
        if (amount_sats) return node_->onchain_send(address, *amount_sats);
        return node_->onchain_send_all(address);
    }
    ln::Result<std::string> new_address() override { return node_->new_address(); }

private:
    // Sole owner of the node, which is destroyed with this object. Stopping is a separate call:
    // handle_stop makes it before it lets the object go.
    std::unique_ptr<ln::Node> node_;
};

class LnNodeLauncher final : public NodeLauncher {
public:
    // Building and starting can each fail, and the library's error is returned from either step.
    // The caller receives an object only after start has succeeded.
    ln::Result<std::unique_ptr<NodeApi>> build_and_start(const NodeLaunchSettings& settings,
                                                         const ln::SecureString& mnemonic) override {
        ln::Builder builder;
        builder.set_network(library_network(settings.network))
            .set_storage_dir(settings.storage_dir)
            .set_listening_addresses({"0.0.0.0:" + std::to_string(settings.listening_port)})
            .set_entropy_bip39_mnemonic(mnemonic)
            .set_chain_source_esplora(settings.esplora_url);
        // Optional settings reach the builder only when they are present; with no URL or an empty
        // alias the builder keeps its own defaults.
        if (settings.rgs_url) builder.set_gossip_source_rgs(*settings.rgs_url);
        if (!settings.alias.empty()) builder.set_node_alias(settings.alias);

        auto node = builder.build();
        if (!node) return std::unexpected(node.error());
        // On a failed start the built node is still owned by the local `node`, so returning here
        // destroys it.
        if (auto started = (*node)->start(); !started) return std::unexpected(started.error());
        return std::make_unique<LnNodeApi>(std::move(*node));
    }
};

}  // namespace

std::unique_ptr<NodeLauncher> make_ln_node_launcher() { return std::make_unique<LnNodeLauncher>(); }

}  // namespace korvalt
