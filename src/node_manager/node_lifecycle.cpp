// Start, stop and sync of the node, and the worker's periodic sync and price fetch.
#include "bitcoin/bip39.hpp"
#include "encoding/hex.hpp"
#include "node_manager/handlers.hpp"
#include "node_manager/snapshot_refresh.hpp"
#include "storage/seed_vault.hpp"
#include "storage/wallet_config.hpp"

namespace korvalt {
namespace {

constexpr std::string_view STORE_DIR_NAME = "node";

NodeLaunchSettings launch_settings(const WalletConfig& config, const std::filesystem::path& data_dir) {
    return NodeLaunchSettings{
        .network = config.network,
        .storage_dir = data_dir / STORE_DIR_NAME,
        .listening_port = config.listening_port,
        .esplora_url = config.esplora_url,
        .rgs_url = config.rgs_url,
        // Given to the node so that it can announce public channels.
        .alias = config.alias,
    };
}

struct StartedNode {
    std::unique_ptr<NodeApi> node;
    Network network;
};

//! Settings, seed, phrase, node: the first failure's own text (no chained causes) is the result.
std::expected<StartedNode, std::string> build_node(WorkerContext& ctx, std::string_view password) {
    auto config = WalletConfig::load(ctx.data_dir());
    if (!config) return std::unexpected(config.error().headline);

    auto phrase = SeedVault::open(ctx.data_dir(), password);
    if (!phrase) return std::unexpected(phrase.error().headline);

    if (auto entropy = ln::bip39::mnemonic_to_entropy(phrase->view()); !entropy) {
        return std::unexpected("Неверная мнемоника: " + entropy.error().message);
    }

    auto node = ctx.launcher().build_and_start(launch_settings(*config, ctx.data_dir()), *phrase);
    if (!node) return std::unexpected(node.error().message);
    return StartedNode{std::move(*node), config->network};
}

//! A wallet's receiving address belongs to its phrase and network. After a wipe and a new
//! phrase, or a change of network, the remembered one would take money to the wrong wallet.
void forget_other_wallets_address(WorkerContext& ctx, const StartedNode& started) {
    const auto key = started.node->node_id().bytes();
    const std::string identity = std::string(network_label(started.network)) + ":" + ln::hex::encode(key);
    if (ctx.note_wallet(identity)) ctx.update_snapshot([](NodeSnapshot& s) { s.onchain_address.reset(); });
}

}  // namespace

void handle_start(WorkerContext& ctx, const NodeCommand::Start& command) {
    ctx.update_snapshot([](NodeSnapshot& s) { s.status = NodeStatus::starting(); });
    ctx.publish();

    auto node = build_node(ctx, command.password.view());
    if (!node) {
        ctx.update_snapshot([&](NodeSnapshot& s) { s.status = NodeStatus::error(node.error()); });
        ctx.publish();
        ctx.send_error("Не удалось запустить узел: " + node.error());
        return;
    }

    forget_other_wallets_address(ctx, *node);
    ctx.keep_node(std::move(node->node));
    refresh_snapshot(ctx);
    ctx.update_snapshot([](NodeSnapshot& s) { s.status = NodeStatus::running(); });
    ctx.publish();
    ctx.send_info("⚡ Узел запущен");
    fetch_price(ctx);
}

void handle_stop(WorkerContext& ctx) {
    if (auto node = ctx.take_node()) node->stop();
    ctx.update_snapshot([](NodeSnapshot& s) {
        s.status = NodeStatus::stopped();
        s.channels.clear();
        s.peers.clear();
    });
    ctx.publish();
    ctx.send_info("Узел остановлен");
}

void handle_sync(WorkerContext& ctx) {
    if (auto synced = ctx.node().sync_wallets(); !synced) {
        ctx.send_error("Синхронизация не удалась: " + synced.error().message);
        return;
    }
    refresh_snapshot(ctx);
    ctx.publish();
    ctx.send_info("Кошелёк синхронизирован");
}

void periodic_sync(WorkerContext& ctx) {
    if (!ctx.has_node() || !ctx.node().is_running()) return;
    if (!ctx.node().sync_wallets()) return;
    refresh_snapshot(ctx);
    ctx.publish();
}

void fetch_price(WorkerContext& ctx) {
    const auto price = ctx.price_feed().fetch();
    if (!price) return;
    NodeSnapshot copy;
    ctx.update_snapshot([&](NodeSnapshot& s) {
        s.btc_usd_price = *price;
        copy = s;
    });
    ctx.send(NodeEvent::Snapshot{std::move(copy)});
}

}  // namespace korvalt
