// Start, stop and sync of the node, and the worker's periodic sync and price fetch.
#include "bitcoin/bip39.hpp"
#include "common/utf8.hpp"
#include "crypto/hash.hpp"
#include "encoding/hex.hpp"
#include "node_manager/handlers.hpp"
#include "node_manager/snapshot_refresh.hpp"
#include "platform/files.hpp"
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
        // Given to the node so that it can announce public channels. A longer one (written by
        // hand, or by an older version) is cut rather than let it stop every start.
        .alias = std::string(utf8::prefix_within(config.alias, NODE_ALIAS_MAX_BYTES)),
    };
}

//! Settings, seed, phrase, node: the first failure's own text (no chained causes) is the result.
std::expected<std::unique_ptr<NodeApi>, std::string> build_node(WorkerContext& ctx, std::string_view password) {
    auto config = WalletConfig::load(ctx.data_dir());
    if (!config) return std::unexpected(config.error().headline);

    auto phrase = SeedVault::open(ctx.data_dir(), password);
    if (!phrase) return std::unexpected(phrase.error().headline);

    if (auto entropy = ln::bip39::mnemonic_to_entropy(phrase->view()); !entropy) {
        return std::unexpected("Неверная мнемоника: " + entropy.error().message);
    }

    auto node = ctx.launcher().build_and_start(launch_settings(*config, ctx.data_dir()), *phrase);
    if (!node) return std::unexpected(node.error().message);
    return std::move(*node);
}

//! Which wallet a start is for: the network of the settings and the sealed seed file as it is
//! on disk (a new phrase is a new file). Unreadable parts count as part of the identity too.
std::string wallet_identity(const std::filesystem::path& data_dir) {
    std::string identity;
    if (auto config = WalletConfig::load(data_dir)) identity = std::string(network_label(config->network));
    identity += ':';
    if (auto sealed = platform::read_file(data_dir / SEED_FILE_NAME)) {
        const auto digest = ln::crypto::sha256(ln::crypto::as_bytes(*sealed));
        identity += ln::hex::encode(digest);
    }
    return identity;
}

//! What the snapshot kept from the wallet that ran before (Stop keeps payments, balances and
//! the address on screen) belongs to that wallet alone: after a wipe and a new phrase, or a
//! change of network, showing it would show another wallet's money and take payments to
//! another wallet's address, even while this start is still under way or has failed.
void forget_another_wallet(WorkerContext& ctx) {
    if (!ctx.note_wallet(wallet_identity(ctx.data_dir()))) return;
    ctx.update_snapshot([](NodeSnapshot& s) {
        s.channels.clear();
        s.payments.clear();
        s.peers.clear();
        s.node_id.reset();
        s.onchain_address.reset();
        s.lightning_spendable_sats = 0;
        s.lightning_total_sats = 0;
        s.onchain_total_sats = 0;
        s.onchain_unconfirmed_sats = 0;
        s.last_sync.reset();
    });
}

}  // namespace

void handle_start(WorkerContext& ctx, const NodeCommand::Start& command) {
    forget_another_wallet(ctx);
    ctx.update_snapshot([](NodeSnapshot& s) { s.status = NodeStatus::starting(); });
    ctx.publish();

    auto node = build_node(ctx, command.password.view());
    if (!node) {
        ctx.update_snapshot([&](NodeSnapshot& s) { s.status = NodeStatus::error(node.error()); });
        ctx.publish();
        ctx.send_error("Не удалось запустить узел: " + node.error());
        return;
    }

    ctx.keep_node(std::move(*node));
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
