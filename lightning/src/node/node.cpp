// The node facade: wires the store, the chain client and the on-chain wallet together behind
// ln::Node, on one event-loop thread that owns them all.
#include "lightning/node.hpp"

#include "bitcoin/bip32.hpp"
#include "bitcoin/bip39.hpp"
#include "bitcoin/network.hpp"
#include "chain/esplora_client.hpp"
#include "channel/channel_keys.hpp"
#include "node/channel_manager.hpp"
#include "encoding/hex.hpp"
#include "payment/route_hints.hpp"
#include "invoice/receive.hpp"
#include "node/node_internals.hpp"
#include "node/node_chain_access.hpp"
#include "node/node_chain_view.hpp"
#include "node/node_absence.hpp"
#include "node/node_announcer.hpp"
#include "node/node_backups.hpp"
#include "node/node_gossip.hpp"
#include "node/node_graph.hpp"
#include "node/node_log.hpp"
#include "node/payments.hpp"
#include "peer/node_store_peers.hpp"
#include "peer/peer_manager.hpp"
#include "routing/route_finder.hpp"
#include "store/node_store.hpp"
#include "wallet/onchain_wallet.hpp"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

namespace ln {
namespace {

constexpr std::uint32_t NODE_KEY_PURPOSE = 9735;
constexpr std::size_t MAX_ALIAS_BYTES = 32;
// How long start waits for the first wallet sync before leaving it to the background.
constexpr std::chrono::milliseconds FIRST_SYNC_WAIT{2'000};
// How long open_channel waits for the peer's accept_channel and funding_signed.
constexpr std::chrono::seconds OPEN_TIMEOUT{60};
// What onchain_send leaves in the wallet per anchor channel: an anchor commitment carries the fee
// agreed when it was signed, and its HTLC transactions none, so a force close may need wallet
// coins for a child of the commitment and for each HTLC transaction (see the README).
constexpr std::uint64_t ANCHOR_RESERVE_PER_CHANNEL_SATS = 25'000;
// How long find_route waits for a first network graph from the RGS server.
constexpr std::chrono::seconds GRAPH_WAIT{10};
// The final CLTV delta find_route plans with (BOLT 11's default).
constexpr std::uint32_t DEFAULT_FINAL_CLTV_DELTA = 18;

// Rounds in which the channels' lookups are asked again although the tip has not moved.
constexpr unsigned MEMPOOL_LOOK_EVERY = 5;

// How often the channels look at the chain: blocks come every ten minutes on the real networks,
// in a blink on a test chain.
std::chrono::milliseconds chain_poll_interval(Network network) {
    return network == Network::Regtest ? std::chrono::milliseconds{1'000} : std::chrono::milliseconds{15'000};
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// "HOST:PORT" with a port in range; IPv6 hosts in brackets. Binding is the listener's job.
Result<void> check_listening_address(const std::string& text) {
    const auto colon = text.rfind(':');
    const std::string problem = "invalid listening address \"" + text + "\": ";
    if (colon == std::string::npos || colon == 0) return fail(problem + "expected HOST:PORT");
    const std::string host = text.substr(0, colon);
    const std::string port = text.substr(colon + 1);
    if (host.front() == '[' ? host.back() != ']' : host.find(':') != std::string::npos) {
        return fail(problem + "an IPv6 host must be in brackets");
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
        return fail(problem + "the port must be a number from 0 to 65535");
    }
    return {};
}

PaymentDetails onchain_payment(const wallet::WalletPayment& payment) {
    PaymentDetails details;
    if (auto id = hex::decode(payment.txid); id && id->size() == details.id.size())
        std::copy(id->begin(), id->end(), details.id.begin());
    details.is_onchain = true;
    details.direction = payment.inbound ? PaymentDirection::Inbound : PaymentDirection::Outbound;
    details.status = payment.confirmed ? PaymentStatus::Succeeded : PaymentStatus::Pending;
    details.amount_msat = payment.amount_sats * 1000;
    if (payment.fee_sats) details.fee_paid_msat = *payment.fee_sats * 1000;
    details.created_at = payment.first_seen;
    return details;
}

}  // namespace

struct Builder::Settings {
    Network network = Network::Mainnet;
    std::filesystem::path storage_dir;
    std::vector<std::string> listening_addresses;
    SecureString mnemonic;
    SecureString passphrase;
    std::string esplora_url;
    std::optional<std::string> rgs_url;
    std::optional<std::string> alias;
    payment::RetryLimits retry_limits;
    std::uint16_t to_self_delay = channel::OUR_TO_SELF_DELAY;
};

struct Node::Impl {
    Network network;
    std::filesystem::path storage_dir;
    std::vector<std::string> listening_addresses;
    std::optional<std::string> rgs_url;
    std::optional<std::string> alias;
    crypto::PublicKey node_id;
    std::optional<crypto::PrivateKey> node_key;  // signs invoices
    std::unique_ptr<store::NodeStore> store;
    std::unique_ptr<peer::NodeStorePeers> peer_store;
    std::unique_ptr<NodeLog> log;
    // Outlive the peer manager: handlers registered once serve every start.
    peer::MessageRouter router;
    peer::PeerDirectory directory;
    std::unique_ptr<peer::PeerManager> peers;  // lives on the peer loop, between start and stop
    std::unique_ptr<chain::EsploraClient> esplora;
    std::unique_ptr<wallet::OnchainWallet> wallet;
    std::unique_ptr<NodeChainAccess> chain_access;
    // The chain thread's own client and reader: its requests never wait on, nor hold up, the loop.
    std::unique_ptr<chain::EsploraClient> poll_esplora;
    std::unique_ptr<NodeChainAccess> poll_reader;
    std::unique_ptr<ChainView> chain_view;  // what the channel manager reads, on the loop
    std::unique_ptr<channel::ChannelManager> channels;
    std::unique_ptr<payment::Payments> payments_ln;
    std::unique_ptr<NodeGraph> graph;  // its own thread and store connection
    std::unique_ptr<NodeGossip> gossip;  // its own loop; goes before the graph and the directory
    std::unique_ptr<NodeAnnouncer> announcer;  // our public channels' announcements, into the gossip loop

    // Two loops: the wallet's (chain source, store, invoices), whose calls may wait on the chain
    // source for seconds, and the peers' (connections, pings), which must never wait behind it.
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    asio::steady_timer chain_poll{io};
    // Peer storage both ways, on the loop; its timer goes before the loop it runs on.
    std::unique_ptr<NodeBackups> backups;
    //! Cleared by stop() on the loop: no poll starts after it.
    bool chain_polling = false;
    std::thread loop;
    asio::io_context peer_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> peer_work;
    std::thread peer_loop;
    // The chain thread: one round of lookups at a time for the channels (see ChainView).
    asio::io_context chain_io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> chain_work;
    std::thread chain_loop;
    bool chain_round_running = false;  // on the loop
    unsigned chain_rounds = 0;
    std::atomic<bool> running{false};
    // Held while work is posted and while the loop is told to wind down, so nothing is posted
    // to a loop that has already returned.
    std::mutex lifecycle_mutex;

    mutable std::mutex status_mutex;
    NodeStatus sync_status;  // everything but is_running; written on the loop
    // The wallet's balances and payments as of its last change, so that reading them never
    // waits behind a sync in progress; written on the loop (and once at build).
    BalanceDetails balances;
    std::vector<PaymentDetails> payments;
    // The highest tip stored before this run, the highest stored since, and what the first tip of
    // this run said about the time away (written on the loop, under status_mutex).
    std::optional<std::uint32_t> tip_before_start;
    std::uint32_t stored_tip = 0;
    bool absence_judged = false;
    std::optional<AbsenceDetails> absence;

    // Keeps the tip the channels saw as it moves, so the next start knows how long the node was
    // away; the first tip of this run is held against the one before it.
    void note_tip() {
        const std::uint32_t tip = channels->block_height();
        if (tip == 0) return;
        if (!absence_judged) {
            const auto listed = channels->list();
            std::lock_guard lock(status_mutex);
            absence_judged = true;
            if (tip_before_start) absence = judge_absence(*tip_before_start, tip, listed);
            if (absence)
                log->write("the node was away from the chain for " + std::to_string(absence->blocks_away) +
                           " blocks, more than half the " + std::to_string(absence->smallest_penalty_window) +
                           " blocks its channels leave to answer a revoked state");
        }
        if (tip <= stored_tip) return;
        if (auto saved = store->save_seen_tip(tip); !saved) {
            log->write("could not keep the chain tip: " + saved.error().message);
            return;
        }
        stored_tip = tip;
    }

    void note_wallet_state() {
        const auto balance = wallet->balance();
        BalanceDetails details;
        details.total_onchain_sats = balance.total_sats();
        details.confirmed_onchain_sats = balance.confirmed_sats;
        details.unconfirmed_onchain_sats = balance.unconfirmed_sats;
        details.spendable_onchain_sats = balance.spendable_sats;
        std::vector<PaymentDetails> listed;
        for (const auto& payment : wallet->payments()) listed.push_back(onchain_payment(payment));
        std::lock_guard lock(status_mutex);
        balances = details;
        payments = std::move(listed);
    }

    // Runs `f` on the wallet's loop (or the peers') and waits for its result; fails when the
    // node is stopped.
    template <class T, class F>
    Result<T> call(F f) {
        return call_on<T>(io, std::move(f));
    }
    template <class T, class F>
    Result<T> call_peers(F f) {
        return call_on<T>(peer_io, std::move(f));
    }
    template <class T, class F>
    Result<T> call_on(asio::io_context& context, F f) {
        auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(f));
        auto answer = task->get_future();
        {
            std::lock_guard lock(lifecycle_mutex);
            if (!running) return fail("the node is not running");
            asio::post(context, [task] { (*task)(); });
        }
        return answer.get();
    }

    // Every interval a round of chain lookups runs on the chain thread; its answers come back to
    // the loop, where the channels look at them. Until the node stops.
    void poll_chain_on_loop() {
        if (!chain_polling) return;
        // Every fifth round asks everything again, for what only the mempool shows yet.
        start_chain_round(++chain_rounds % MEMPOOL_LOOK_EVERY == 0);
        chain_poll.expires_after(chain_poll_interval(network));
        // A timer that already expired completes without an error even when cancelled after:
        // the flag, set on this loop, is what stops the polling for good.
        chain_poll.async_wait([this](const asio::error_code& error) {
            if (!error) poll_chain_on_loop();
        });
    }

    void start_chain_round(bool periodic) {
        if (chain_round_running) return;
        chain_round_running = true;
        asio::post(chain_io, [this, round = chain_view->next_round(periodic)] {
            auto answers = look_up(*poll_reader, round);
            asio::post(io, [this, answers = std::move(answers)]() mutable { finish_chain_round(std::move(answers)); });
        });
    }

    void finish_chain_round(ChainAnswers answers) {
        chain_round_running = false;
        if (!chain_polling) return;
        if (chain_view->apply(std::move(answers))) {
            channels->poll_chain();
            note_tip();
        }
        backups->refresh();
        // Something new to look up (a first question, a broadcast): at once, not at the next tick.
        if (chain_view->has_new_work()) start_chain_round(false);
    }

    Result<void> sync_on_loop() {
        auto synced = wallet->sync(*esplora);
        note_wallet_state();
        std::lock_guard lock(status_mutex);
        if (synced) {
            sync_status.last_sync_time = unix_now();
            sync_status.last_sync_error.reset();
        } else {
            sync_status.last_sync_error = synced.error().message;
        }
        if (wallet->tip_height()) sync_status.best_block_height = wallet->tip_height();
        return synced;
    }
};

Builder::Builder() : settings_(std::make_unique<Settings>()) {}
Builder::~Builder() = default;
Builder::Builder(Builder&&) noexcept = default;
Builder& Builder::operator=(Builder&&) noexcept = default;

Builder& Builder::set_network(Network network) {
    settings_->network = network;
    return *this;
}
Builder& Builder::set_storage_dir(std::filesystem::path dir) {
    settings_->storage_dir = std::move(dir);
    return *this;
}
Builder& Builder::set_listening_addresses(std::vector<std::string> addresses) {
    settings_->listening_addresses = std::move(addresses);
    return *this;
}
Builder& Builder::set_entropy_bip39_mnemonic(SecureString mnemonic, SecureString passphrase) {
    settings_->mnemonic = std::move(mnemonic);
    settings_->passphrase = std::move(passphrase);
    return *this;
}
Builder& Builder::set_chain_source_esplora(std::string url) {
    settings_->esplora_url = std::move(url);
    return *this;
}
Builder& Builder::set_gossip_source_rgs(std::string url) {
    settings_->rgs_url = std::move(url);
    return *this;
}
Builder& Builder::set_node_alias(std::string alias) {
    settings_->alias = std::move(alias);
    return *this;
}

Builder& Builder::set_payment_retry_limits(std::size_t max_attempts, std::uint32_t time_limit_secs) {
    settings_->retry_limits.max_attempts = max_attempts;
    settings_->retry_limits.time_limit_secs = time_limit_secs;
    return *this;
}

Builder& Builder::set_routing_fee_limit(RoutingFeeLimit limit) {
    settings_->retry_limits.fee_limit = limit;
    return *this;
}

Builder& Builder::set_to_self_delay(std::uint16_t blocks) {
    settings_->to_self_delay = blocks;
    return *this;
}

Result<std::unique_ptr<Node>> Builder::build() {
    const Settings& s = *settings_;
    if (s.storage_dir.empty()) return fail("no storage directory was set");
    if (s.mnemonic.empty()) return fail("no BIP-39 mnemonic was set");
    if (s.alias && s.alias->size() > MAX_ALIAS_BYTES) return fail("the node alias is longer than 32 bytes");
    if (s.retry_limits.max_attempts == 0) return fail("a payment needs at least one attempt");
    if (s.to_self_delay < channel::MIN_OUR_TO_SELF_DELAY || s.to_self_delay > channel::MAX_PEER_TO_SELF_DELAY)
        return fail("the to_self_delay must be between " + std::to_string(channel::MIN_OUR_TO_SELF_DELAY) +
                    " and " + std::to_string(channel::MAX_PEER_TO_SELF_DELAY) + " blocks");
    for (const auto& address : s.listening_addresses) {
        auto checked = check_listening_address(address);
        if (!checked) return std::unexpected(checked.error());
    }
    auto esplora = chain::EsploraClient::create(s.esplora_url);
    if (!esplora) return std::unexpected(esplora.error());
    if (s.rgs_url && !(s.rgs_url->starts_with("http://") || s.rgs_url->starts_with("https://"))) {
        return fail("the Rapid Gossip Sync URL must start with http:// or https://");
    }
    auto entropy = bip39::mnemonic_to_entropy(s.mnemonic.view());
    if (!entropy) return fail("invalid mnemonic: " + entropy.error().message);

    std::error_code error;
    std::filesystem::create_directories(s.storage_dir, error);
    if (error || !std::filesystem::is_directory(s.storage_dir)) {
        return fail("could not create the storage directory " + s.storage_dir.string() + ": " +
                    (error ? error.message() : "a file of that name is in the way"));
    }
    auto store = store::NodeStore::open(s.storage_dir);
    if (!store) return std::unexpected(store.error());

    const SecureBytes seed = bip39::mnemonic_to_seed(s.mnemonic.view(), s.passphrase.view());
    auto master = bip32::ExtendedPrivateKey::from_seed(seed);
    if (!master) return fail("could not derive keys from the mnemonic: " + master.error().message);
    const std::uint32_t coin = bitcoin::params(s.network).bip84_coin_type;
    auto node_key = master->derive_path(std::vector<std::uint32_t>{
        NODE_KEY_PURPOSE | bip32::HARDENED, coin | bip32::HARDENED, 0 | bip32::HARDENED});
    if (!node_key) return fail("could not derive the node key: " + node_key.error().message);

    auto impl = std::make_unique<Node::Impl>();
    impl->store = std::make_unique<store::NodeStore>(std::move(*store));
    auto seen_tip = impl->store->seen_tip();
    if (!seen_tip) return fail("could not read the node store: " + seen_tip.error().message);
    impl->tip_before_start = *seen_tip;
    impl->stored_tip = seen_tip->value_or(0);
    auto wallet = wallet::OnchainWallet::open(s.network, *master, *impl->store);
    if (!wallet) return fail("could not set up the on-chain wallet: " + wallet.error().message);
    impl->network = s.network;
    impl->storage_dir = s.storage_dir;
    impl->listening_addresses = s.listening_addresses;
    impl->rgs_url = s.rgs_url;
    impl->alias = s.alias;
    impl->node_id = node_key->key().public_key();
    impl->node_key = node_key->key();
    auto peer_db = store::NodeStore::open(s.storage_dir);
    if (!peer_db) return fail("could not open the node store: " + peer_db.error().message);
    impl->peer_store = std::make_unique<peer::NodeStorePeers>(std::move(*peer_db));
    impl->log = std::make_unique<NodeLog>(s.storage_dir / "node.log");
    auto graph = NodeGraph::open(
        s.storage_dir, s.rgs_url, bitcoin::genesis_hash(s.network),
        [log = impl->log.get()](std::string_view line) { log->write(std::string(line)); },
        [] { return static_cast<std::uint32_t>(unix_now()); });
    if (!graph) return std::unexpected(graph.error());
    impl->graph = std::move(*graph);
    // The gossip loop looks fundings up through an Esplora client of its own: its waits never
    // hold up the wallet's loop.
    auto gossip_chain = chain::EsploraClient::create(s.esplora_url);
    if (!gossip_chain) return std::unexpected(gossip_chain.error());
    NodeGossip::Settings gossip_settings;
    gossip_settings.chain_hash = bitcoin::genesis_hash(s.network);
    gossip_settings.sync_from_peers = !s.rgs_url;
    impl->gossip = std::make_unique<NodeGossip>(
        gossip_settings, *impl->graph, impl->directory,
        esplora_funding_lookup(std::make_shared<chain::EsploraClient>(std::move(*gossip_chain))),
        [log = impl->log.get()](std::string_view line) { log->write(std::string(line)); },
        [] { return static_cast<std::uint32_t>(unix_now()); });
    Node::Impl* raw = impl.get();
    // Our private channels' peers send their policy as a channel_update to us alone: the channel
    // manager keeps it (for our invoices' route hints) besides the graph.
    impl->gossip->attach(impl->router, [raw](const peer::PeerMessage& m, const wire::ChannelUpdate& u) {
        asio::post(raw->io, [raw, m, u] { (void)raw->channels->on_peer_channel_update(m, u); });
    });
    impl->esplora = std::make_unique<chain::EsploraClient>(std::move(*esplora));
    impl->wallet = std::make_unique<wallet::OnchainWallet>(std::move(*wallet));
    impl->chain_access = std::make_unique<NodeChainAccess>(*impl->esplora, *impl->wallet, [raw] {
        // Money moved through a channel: balances show what the wallet already knows (a funding
        // it broadcast) at once, and the wallet catches up with the chain after the work at hand.
        raw->note_wallet_state();
        asio::post(raw->io, [raw] { (void)raw->sync_on_loop(); });
    });
    auto poll_esplora = chain::EsploraClient::create(s.esplora_url);
    if (!poll_esplora) return std::unexpected(poll_esplora.error());
    impl->poll_esplora = std::make_unique<chain::EsploraClient>(std::move(*poll_esplora));
    // Only reads and broadcasts go through it: the wallet is never touched off the loop.
    impl->poll_reader = std::make_unique<NodeChainAccess>(*impl->poll_esplora, *impl->wallet, [] {});
    impl->chain_view = std::make_unique<ChainView>(*impl->chain_access);
    auto key_root = channel::ChannelKeyRoot::from_master(*master, s.network);
    if (!key_root) return fail("could not derive the channel keys: " + key_root.error().message);
    impl->channels = std::make_unique<channel::ChannelManager>(
        std::move(*key_root), bitcoin::genesis_hash(s.network), *impl->store, *impl->chain_view, impl->directory,
        [log = impl->log.get()](std::string_view line) { log->write(std::string(line)); });
    impl->payments_ln = std::make_unique<payment::Payments>(
        s.network, *impl->node_key, *impl->store, *impl->channels, [raw] { return raw->graph->graph(); },
        [raw](std::function<void()> task) { asio::post(raw->io, std::move(task)); },
        [log = impl->log.get()](std::string_view line) { log->write(std::string(line)); },
        [] { return static_cast<std::uint64_t>(unix_now()); }, s.retry_limits);
    if (auto loaded = impl->payments_ln->load(); !loaded)
        return fail("could not read the payments from the node store: " + loaded.error().message);
    impl->channels->set_htlc_hooks(impl->payments_ln.get());
    impl->channels->set_node_id(impl->node_id);
    impl->announcer = std::make_unique<NodeAnnouncer>(
        *impl->node_key, s.alias, *impl->gossip,
        [log = impl->log.get()](std::string_view line) { log->write(std::string(line)); },
        [] { return static_cast<std::uint32_t>(unix_now()); });
    impl->channels->set_announcer(impl->announcer.get());
    impl->channels->set_to_self_delay(s.to_self_delay);
    if (auto loaded = impl->channels->load(); !loaded)
        return fail("could not read the channels from the node store: " + loaded.error().message);
    auto backup_key = backup::BackupKey::from_master(*master, s.network);
    if (!backup_key) return std::unexpected(backup_key.error());
    auto backups = NodeBackups::create(
        *impl->store, std::move(*backup_key), *impl->channels, impl->directory, impl->io.get_executor(),
        [log = impl->log.get()](std::string_view line) { log->write("backup: " + std::string(line)); }, unix_now);
    if (!backups) return fail("could not read the backups from the node store: " + backups.error().message);
    impl->backups = std::move(*backups);
    // Before the channels: a peer's retrieval goes out ahead of their channel_reestablish.
    impl->backups->attach(impl->router);
    impl->channels->attach(impl->router, impl->io.get_executor());
    if (auto tip = impl->wallet->tip_height()) impl->channels->set_block_height(*tip);
    impl->sync_status.best_block_height = impl->wallet->tip_height();
    impl->note_wallet_state();
    return std::unique_ptr<Node>(new Node(std::move(impl)));
}

Node::Node(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Node::~Node() { stop(); }

Result<void> Node::start() {
    auto first_sync = std::make_shared<std::promise<void>>();
    auto first_sync_done = first_sync->get_future();
    if (auto started = start_loop(first_sync); !started) return started;
    // Peers join once the loop runs; a listener that cannot bind undoes the start.
    if (auto peers = start_peers(); !peers) {
        stop();
        return peers;
    }
    impl_->graph->start();
    impl_->gossip->start();
    // A quick chain source has the wallet current when start returns (a restored wallet does not
    // show an empty balance first); a slow one only delays the start this long.
    first_sync_done.wait_for(FIRST_SYNC_WAIT);
    return {};
}

Result<void> Node::start_loop(const std::shared_ptr<std::promise<void>>& first_sync) {
    std::lock_guard lock(impl_->lifecycle_mutex);
    if (impl_->running) return fail("the node is already running");
    impl_->io.restart();
    impl_->work.emplace(asio::make_work_guard(impl_->io));
    impl_->loop = std::thread([this] { impl_->io.run(); });
    impl_->peer_io.restart();
    impl_->peer_work.emplace(asio::make_work_guard(impl_->peer_io));
    impl_->peer_loop = std::thread([this] { impl_->peer_io.run(); });
    impl_->chain_io.restart();
    impl_->chain_round_running = false;  // a round cut short by the last stop never finished
    impl_->chain_work.emplace(asio::make_work_guard(impl_->chain_io));
    impl_->chain_loop = std::thread([this] { impl_->chain_io.run(); });
    impl_->running = true;
    // The first sync runs in the background; a chain source that is down now is retried by
    // the next sync_wallets call.
    impl_->chain_polling = true;
    asio::post(impl_->io, [this, first_sync] {
        (void)impl_->sync_on_loop();
        first_sync->set_value();
        impl_->poll_chain_on_loop();
    });
    return {};
}

Result<void> Node::start_peers() {
    return impl_->call_peers<void>([this]() -> Result<void> {
        peer::PeerConfig config;
        config.node_key = *impl_->node_key;
        config.network = impl_->network;
        config.log = [log = impl_->log.get()](std::string_view line) { log->write("peers: " + std::string(line)); };
        config.is_channel_peer = [channels = impl_->channels.get()](const crypto::PublicKey& key) {
            const auto list = channels->list();
            return std::any_of(list.begin(), list.end(),
                               [&](const auto& c) { return c.counterparty_node_id == key; });
        };
        impl_->peers = std::make_unique<peer::PeerManager>(impl_->peer_io, std::move(config), impl_->peer_store.get(),
                                                           impl_->router, impl_->directory);
        if (auto listening = impl_->peers->listen(impl_->listening_addresses); !listening) return listening;
        return impl_->peers->start();
    });
}

void Node::stop() {
    impl_->gossip->stop();
    impl_->graph->stop();
    // Connections and listeners close on their loop first: their pending operations would
    // otherwise keep the loop from winding down.
    (void)impl_->call_peers<void>([this]() -> Result<void> {
        if (impl_->peers) impl_->peers->stop();
        impl_->peers.reset();
        return {};
    });
    (void)impl_->call<void>([this]() -> Result<void> {
        impl_->chain_polling = false;
        impl_->chain_poll.cancel();
        return {};
    });
    {
        std::lock_guard lock(impl_->lifecycle_mutex);
        if (!impl_->running.exchange(false)) return;
        impl_->work.reset();
        impl_->peer_work.reset();
        impl_->chain_work.reset();
    }
    // A round in progress ends with its current request; its answers go nowhere.
    impl_->poll_esplora->cancel();
    if (impl_->chain_loop.joinable()) impl_->chain_loop.join();
    impl_->poll_esplora->resume();
    if (impl_->peer_loop.joinable()) impl_->peer_loop.join();
    if (impl_->loop.joinable()) impl_->loop.join();
}

NodeStatus Node::status() const {
    std::lock_guard lock(impl_->status_mutex);
    NodeStatus status = impl_->sync_status;
    status.is_running = impl_->running;
    return status;
}

Result<void> Node::sync_wallets() {
    return impl_->call<void>([this] { return impl_->sync_on_loop(); });
}

const crypto::PublicKey& Node::node_id() const { return impl_->node_id; }

Result<NetworkGraphDetails> Node::network_graph() {
    const auto graph = impl_->graph->graph();
    return NetworkGraphDetails{graph->nodes().size(), graph->channels().size(), graph->rgs_timestamp()};
}

Result<std::vector<RouteHopDetails>> Node::find_route(const crypto::PublicKey& payee, std::uint64_t amount_msat) {
    auto channels = list_channels();
    if (!channels) return std::unexpected(channels.error());
    const auto height = status().best_block_height;
    if (!height) return fail("the chain tip is not known yet");
    routing::RouteRequest request;
    request.payer = impl_->node_id.bytes();
    request.payee = payee.bytes();
    request.amount_msat = amount_msat;
    request.final_cltv_expiry_delta = DEFAULT_FINAL_CLTV_DELTA;
    request.current_height = *height;
    request.now = static_cast<std::uint64_t>(unix_now());
    for (const auto& channel : *channels) {
        if (!channel.is_usable) continue;
        const auto scid = channel.short_channel_id ? channel.short_channel_id : channel.inbound_scid_alias;
        request.first_hops.push_back(
            {channel.counterparty_node_id.bytes(), scid.value_or(0), channel.outbound_capacity_msat, 0});
    }
    const auto graph = impl_->graph->wait_for_graph(GRAPH_WAIT);
    auto route = routing::find_route(*graph, request, routing::RoutingScores{});
    if (!route) return fail(route.error().message());
    std::vector<RouteHopDetails> hops;
    for (const auto& hop : route->hops)
        hops.push_back({hop.node_id, hop.short_channel_id, hop.amount_msat, hop.cltv_expiry, hop.fee_msat});
    return hops;
}

Result<BalanceDetails> Node::list_balances() {
    if (!impl_->running) return fail("the node is not running");
    BalanceDetails balances;
    {
        std::lock_guard lock(impl_->status_mutex);
        balances = impl_->balances;
    }
    balances.total_lightning_sats = impl_->channels->lightning_balance_msat() / 1000;
    balances.claimable_on_close_sats = impl_->channels->claimable_on_close_sats();
    return balances;
}

Result<std::vector<PaymentDetails>> Node::list_payments() {
    if (!impl_->running) return fail("the node is not running");
    std::vector<PaymentDetails> all;
    {
        std::lock_guard lock(impl_->status_mutex);
        all = impl_->payments;
    }
    for (auto& payment : impl_->payments_ln->list()) all.push_back(std::move(payment));
    std::stable_sort(all.begin(), all.end(),
                     [](const PaymentDetails& a, const PaymentDetails& b) { return a.created_at < b.created_at; });
    return all;
}

Result<std::string> Node::new_address() {
    return impl_->call<std::string>([this] { return impl_->wallet->new_address(); });
}

Result<std::string> Node::onchain_send(std::string_view address, std::uint64_t amount_sats) {
    const std::string text(address);
    return impl_->call<std::string>([this, text, amount_sats] {
        const std::uint64_t keep = impl_->channels->anchor_channel_count() * ANCHOR_RESERVE_PER_CHANNEL_SATS;
        auto txid = impl_->wallet->send(*impl_->esplora, text, amount_sats, keep);
        if (txid) {
            impl_->note_wallet_state();
            std::lock_guard lock(impl_->status_mutex);
            impl_->sync_status.best_block_height = impl_->wallet->tip_height();
        }
        return txid;
    });
}

Result<std::string> Node::onchain_send_all(std::string_view address) {
    const std::string text(address);
    return impl_->call<std::string>([this, text] {
        auto txid = impl_->wallet->send(*impl_->esplora, text, std::nullopt);
        if (txid) impl_->note_wallet_state();
        return txid;
    });
}

Result<std::string> Node::bolt11_receive(std::optional<std::uint64_t> amount_msat,
                                         std::string_view description, std::uint32_t expiry_secs) {
    invoice::ReceiveRequest request;
    request.network = impl_->network;
    request.amount_msat = amount_msat;
    request.description = std::string(description);
    request.expiry_secs = expiry_secs;
    return impl_->call<std::string>([this, request]() mutable -> Result<std::string> {
        request.now = static_cast<std::uint64_t>(unix_now());
        request.route_hints = payment::private_route_hints(
            impl_->channels->list(), [this](const UserChannelId& id) -> std::optional<wire::ChannelUpdate> {
                auto stored = impl_->store->peer_channel_update(id);
                if (!stored || !*stored || (*stored)->size() < 2) return std::nullopt;
                auto update = wire::ChannelUpdate::decode(crypto::ByteView(**stored).subspan(2));
                if (!update) return std::nullopt;
                return std::optional<wire::ChannelUpdate>{std::move(*update)};
            });
        auto payment = invoice::create_inbound_payment(request, *impl_->node_key);
        if (!payment) return std::unexpected(payment.error());
        auto stored = impl_->store->put_inbound_payment(*payment);
        if (!stored) return fail("could not keep the invoice in the node store: " + stored.error().message);
        return payment->bolt11;
    });
}

std::expected<std::array<std::uint8_t, 32>, PaymentFailure> Node::bolt11_send(std::string_view invoice,
                                                                             std::optional<std::uint64_t> amount_msat) {
    const std::string text(invoice);
    // Routes come from the network graph: a first sync from the RGS server still under way is
    // waited for here, on the caller's thread, never on the node's loop.
    (void)impl_->graph->wait_for_graph(GRAPH_WAIT);
    using Sent = std::expected<std::array<std::uint8_t, 32>, PaymentFailure>;
    auto sent = impl_->call<Sent>([this, text, amount_msat] {
        return Result<Sent>(impl_->payments_ln->send(text, amount_msat, impl_->channels->block_height()));
    });
    if (!sent) return std::unexpected(payment::payment_failure(PaymentFailureKind::NodeNotRunning, sent.error().message));
    return std::move(*sent);
}

Result<void> Node::connect(const crypto::PublicKey& node_id, const peer::PeerAddress& address, bool persist) {
    // The answer comes when both `init` messages have passed, after the loop has served other
    // work; the peer manager's connect and handshake time limits bound the wait.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto answer = promise->get_future();
    auto posted = impl_->call_peers<void>([this, node_id, address, persist, promise]() -> Result<void> {
        if (!impl_->peers) return fail("the node is not running");
        impl_->peers->connect(node_id, address, persist,
                              [promise](Result<void> r) { promise->set_value(std::move(r)); });
        return {};
    });
    if (!posted) return posted;
    return answer.get();
}

Result<void> Node::disconnect(const crypto::PublicKey& node_id) {
    return impl_->call_peers<void>([this, node_id]() -> Result<void> {
        if (!impl_->peers) return fail("the node is not running");
        return impl_->peers->disconnect(node_id);
    });
}

Result<std::vector<PeerDetails>> Node::list_peers() {
    return impl_->call_peers<std::vector<PeerDetails>>([this]() -> Result<std::vector<PeerDetails>> {
        if (!impl_->peers) return fail("the node is not running");
        std::vector<PeerDetails> out;
        for (const auto& p : impl_->peers->list_peers()) {
            out.push_back(PeerDetails{p.node_id, p.address, p.is_connected, p.is_persisted});
        }
        return out;
    });
}

Result<UserChannelId> Node::open_channel(const crypto::PublicKey& node_id, const peer::PeerAddress& address,
                                         std::uint64_t channel_amount_sats, std::uint64_t push_msat) {
    return open(node_id, address, channel_amount_sats, push_msat, false);
}

Result<UserChannelId> Node::open_announced_channel(const crypto::PublicKey& node_id, const peer::PeerAddress& address,
                                                   std::uint64_t channel_amount_sats, std::uint64_t push_msat) {
    return open(node_id, address, channel_amount_sats, push_msat, true);
}

Result<UserChannelId> Node::open(const crypto::PublicKey& node_id, const peer::PeerAddress& address,
                                 std::uint64_t channel_amount_sats, std::uint64_t push_msat, bool announce) {
    // What can be refused without the peer is refused before dialling it (and remembering it).
    if (auto amounts = channel::check_open_amounts(channel_amount_sats, push_msat); !amounts)
        return std::unexpected(amounts.error());
    if (auto connected = connect(node_id, address, true); !connected) return std::unexpected(connected.error());
    auto promise = std::make_shared<std::promise<Result<UserChannelId>>>();
    auto answer = promise->get_future();
    auto id = impl_->call<UserChannelId>([this, node_id, channel_amount_sats, push_msat, announce, promise] {
        return impl_->channels->open(node_id, channel_amount_sats, push_msat, announce,
                                     [promise](Result<UserChannelId> r) { promise->set_value(std::move(r)); });
    });
    if (!id) return id;
    if (answer.wait_for(OPEN_TIMEOUT) == std::future_status::ready) return answer.get();
    const std::string reason = "the peer did not answer the channel open in time";
    (void)impl_->call<void>([this, id = *id, reason]() -> Result<void> {
        impl_->channels->abandon_open(id, reason);
        return {};
    });
    // The answer may have come while giving up; a funding that went out is an open channel.
    if (answer.wait_for(std::chrono::seconds{0}) == std::future_status::ready) return answer.get();
    return fail(reason);
}

Result<void> Node::close_channel(const UserChannelId& user_channel_id, const crypto::PublicKey& node_id) {
    return impl_->call<void>(
        [this, user_channel_id, node_id] { return impl_->channels->close(user_channel_id, node_id); });
}

Result<void> Node::force_close_channel(const UserChannelId& user_channel_id, const crypto::PublicKey& node_id) {
    return impl_->call<void>(
        [this, user_channel_id, node_id] { return impl_->channels->force_close(user_channel_id, node_id); });
}

std::optional<AbsenceDetails> Node::long_absence() const {
    std::lock_guard lock(impl_->status_mutex);
    return impl_->absence;
}

Result<BackupStatus> Node::backup_status() {
    return impl_->call<BackupStatus>([this]() -> Result<BackupStatus> {
        BackupStatus status;
        status.version = impl_->backups->record_sequence();
        status.channels = impl_->backups->record_channels();
        for (const auto& peer : impl_->backups->status()) {
            BackupPeerDetails details;
            details.node_id = peer.peer;
            details.offers_storage = peer.offers_storage;
            details.sent_version = peer.sent_sequence;
            details.confirmed_version = peer.confirmed_sequence;
            if (!peer.last_problem.empty()) details.last_problem = peer.last_problem;
            status.peers.push_back(std::move(details));
        }
        return status;
    });
}

Result<std::vector<ChannelDetails>> Node::list_channels() {
    if (!impl_->running) return fail("the node is not running");
    return impl_->channels->list();
}

peer::MessageRouter& NodeInternals::router() const { return node_.impl_->router; }

peer::PeerDirectory& NodeInternals::peers() const { return node_.impl_->directory; }

asio::any_io_executor NodeInternals::node_executor() const { return node_.impl_->io.get_executor(); }

void NodeInternals::set_channel_crash_point(std::function<void(std::string_view step)> crash_point) const {
    node_.impl_->channels->set_crash_point(std::move(crash_point));
}

}  // namespace ln
