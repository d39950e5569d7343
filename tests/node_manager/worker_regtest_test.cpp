// The worker with the real node library on the regtest chain: start from a sealed phrase,
// addresses, funding and sync, on-chain sends the chain accepts, the start failures, stop.
#include "bitcoin/bip39.hpp"
#include "encoding/hex.hpp"
#include "lightning/node.hpp"
#include "loopback_http_server.hpp"
#include "manual_clock.hpp"
#include "node_manager/ln_node_api.hpp"
#include "node_manager/node_worker.hpp"
#include "storage/seed_vault.hpp"
#include "storage/wallet_config.hpp"

#include "../../lightning/tests/chain/regtest_chain.hpp"
#include "../file_helpers.hpp"
#include "../temp_dir.hpp"

#include <asio.hpp>
#include <gtest/gtest.h>

#include <thread>

namespace korvalt::testing {
namespace {

using namespace std::chrono_literals;

class WorkerOnRegtest : public ::testing::Test {
protected:
    WorkerOnRegtest() {
        WalletConfig config = WalletConfig::defaults();
        config.network = Network::Regtest;
        config.esplora_url = chain.url();
        config.rgs_url.reset();
        config.listening_port = 0;  // any free port
        EXPECT_TRUE(WalletConfig::save(dir.path(), config));
        EXPECT_TRUE(SeedVault::seal(dir.path(), ln::bip39::generate_mnemonic(12)->view(), "correct horse"));

        auto [command_tx, command_rx] = make_queue<NodeCommand>();
        auto [event_tx, event_rx] = make_queue<NodeEvent>();
        commands = std::move(command_tx);
        events = std::move(event_rx);
        worker = std::make_unique<NodeWorker>(WorkerSetup{
            .commands = std::move(command_rx),
            .events = std::move(event_tx),
            .data_dir = dir.path(),
            .launcher = make_ln_node_launcher(),
            .price_url = price_server.url("/api/v3/simple/price?ids=bitcoin&vs_currencies=usd"),
            .wake = {},
            .clock = clock,
        });
        settle();
    }
    ~WorkerOnRegtest() override { run(NodeCommand::Stop{}); }

    void settle() {
        while (worker->run_one()) {
        }
    }

    //! Runs one command; gives its Error and Info texts, AddressGenerated as "address", and
    //! keeps the last snapshot sent.
    std::vector<std::string> run(NodeCommand command) {
        commands.send(std::move(command));
        settle();
        std::vector<std::string> texts;
        while (auto event = events.try_receive()) {
            if (auto* s = event->get_if<NodeEvent::Snapshot>()) last_snapshot = s->snapshot;
            if (auto* e = event->get_if<NodeEvent::Error>()) texts.push_back("Error: " + e->text);
            if (auto* i = event->get_if<NodeEvent::Info>()) texts.push_back("Info: " + i->text);
            if (auto* c = event->get_if<NodeEvent::InvoiceCreated>()) texts.push_back("invoice: " + c->invoice);
            if (auto* a = event->get_if<NodeEvent::AddressGenerated>()) {
                address = a->address;
                texts.push_back("address");
            }
        }
        return texts;
    }
    std::vector<std::string> start(std::string_view password = "correct horse") {
        return run(NodeCommand::Start{ln::SecureString(password)});
    }

    ln::test::RegtestChain chain;
    TempDir dir;
    LoopbackHttpServer price_server{http_response(503, "")};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CommandSender commands;
    EventReceiver events;
    std::unique_ptr<NodeWorker> worker;
    NodeSnapshot last_snapshot;
    std::string address;
};

TEST_F(WorkerOnRegtest, StartReceiveSyncSendAndStop) {
    EXPECT_EQ(start(), std::vector<std::string>{"Info: ⚡ Узел запущен"});
    EXPECT_EQ(last_snapshot.status, NodeStatus::running());
    ASSERT_TRUE(last_snapshot.node_id.has_value());
    EXPECT_EQ(last_snapshot.node_id->size(), 66u);
    EXPECT_EQ(start(), std::vector<std::string>{"Error: Узел уже запущен"});

    EXPECT_EQ(run(NodeCommand::NewAddress{}), std::vector<std::string>{"address"});
    EXPECT_TRUE(address.starts_with("bcrt1q")) << address;
    EXPECT_EQ(worker->snapshot().onchain_address, address);

    chain.send(address, 300'000);
    chain.mine(1);
    EXPECT_EQ(run(NodeCommand::Sync{}), std::vector<std::string>{"Info: Кошелёк синхронизирован"});
    EXPECT_EQ(last_snapshot.onchain_total_sats, 300'000u);
    EXPECT_EQ(last_snapshot.onchain_unconfirmed_sats, 0u);
    ASSERT_EQ(last_snapshot.payments.size(), 1u);
    EXPECT_EQ(last_snapshot.payments[0].kind, PaymentRowKind::OnchainReceived);
    EXPECT_EQ(last_snapshot.payments[0].status, PaymentRowStatus::Succeeded);
    EXPECT_EQ(last_snapshot.payments[0].amount_sats, 300'000u);

    const std::string destination = ln::test::random_address();
    const auto spaced = run(NodeCommand::SendOnchain{.address = " " + destination + " ", .amount_sats = 50'000});
    ASSERT_EQ(spaced.size(), 1u);
    EXPECT_TRUE(spaced[0].starts_with("Error: Ошибка отправки: Неверный адрес: ")) << spaced[0];

    const auto sent = run(NodeCommand::SendOnchain{.address = destination, .amount_sats = 50'000});
    ASSERT_EQ(sent.size(), 1u);
    const std::string prefix = "Info: Транзакция отправлена: ";
    ASSERT_TRUE(sent[0].starts_with(prefix)) << sent[0];
    const std::string shown = sent[0].substr(prefix.size());
    ASSERT_EQ(shown.size(), 20u + std::string("…").size());
    EXPECT_TRUE(shown.ends_with("…"));
    // The chain has the transaction, and the toast named it.
    const std::string history = chain.get("/address/" + destination + "/txs");
    EXPECT_NE(history.find("\"txid\":\"" + shown.substr(0, 20)), std::string::npos) << history;
    // The refresh after the send lists it: pending, the amount paid and the fee beside it.
    ASSERT_EQ(last_snapshot.payments.size(), 2u);
    const PaymentRow& sent_row = last_snapshot.payments[1];
    EXPECT_EQ(sent_row.kind, PaymentRowKind::OnchainSent);
    EXPECT_EQ(sent_row.status, PaymentRowStatus::Pending);
    EXPECT_EQ(sent_row.amount_sats, 50'000u);
    EXPECT_TRUE(sent_row.fee_sats.has_value());
    EXPECT_TRUE(sent_row.payment_id.starts_with(shown.substr(0, 20)));

    // The longest description an invoice can carry is 639 bytes; 640 is refused before the node.
    const auto made = run(NodeCommand::CreateInvoice{.amount_msat = 2'500'000, .description = std::string(639, 'x')});
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].starts_with("invoice: lnbcrt25u1")) << made[0];
    EXPECT_EQ(run(NodeCommand::CreateInvoice{.description = std::string(640, 'x')}),
              std::vector<std::string>{"Error: Ошибка создания инвойса: Описание слишком длинное"});

    const std::uint64_t balance = last_snapshot.onchain_total_sats;
    EXPECT_EQ(run(NodeCommand::Stop{}), std::vector<std::string>{"Info: Узел остановлен"});
    EXPECT_EQ(last_snapshot.status, NodeStatus::stopped());
    EXPECT_EQ(last_snapshot.onchain_total_sats, balance);
    EXPECT_TRUE(last_snapshot.channels.empty());
    EXPECT_TRUE(last_snapshot.peers.empty());
    EXPECT_EQ(run(NodeCommand::Sync{}), std::vector<std::string>{"Error: Узел не запущен"});
}

TEST_F(WorkerOnRegtest, StartFailuresLeaveNoNodeAndARetryWorks) {
    EXPECT_EQ(start("wrong"),
              std::vector<std::string>{"Error: Не удалось запустить узел: Неверный пароль или повреждённый сид"});
    EXPECT_EQ(last_snapshot.status, NodeStatus::error("Неверный пароль или повреждённый сид"));

    const std::string good_config = read_text(dir.path() / "config.json");
    write_text(dir.path() / "config.json", "{\"network\": ");
    EXPECT_EQ(start(), std::vector<std::string>{"Error: Не удалось запустить узел: Не удалось разобрать конфиг"});

    write_text(dir.path() / "config.json", good_config);
    EXPECT_EQ(start(), std::vector<std::string>{"Info: ⚡ Узел запущен"});
}

// A node store that cannot be opened fails the start and leaves no node held, so the wallet's data
// can be removed from the Error state; a start afterwards makes a new store.
TEST_F(WorkerOnRegtest, ACorruptedNodeStoreFailsTheStartAndHoldsNothing) {
    std::filesystem::create_directories(dir.path() / "node");
    write_text(dir.path() / "node" / "node.sqlite3", std::string(4096, 'x'));
    const auto failed = start();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].starts_with("Error: Не удалось запустить узел: ")) << failed[0];
    EXPECT_TRUE(last_snapshot.status.is(NodeStatus::Kind::Error));

    std::filesystem::remove_all(dir.path() / "node");
    EXPECT_EQ(start(), std::vector<std::string>{"Info: ⚡ Узел запущен"});
}

// An alias longer than a node can announce, written to the file by hand, does not stop the start.
TEST_F(WorkerOnRegtest, ALongAliasInTheFileStillStarts) {
    WalletConfig config = WalletConfig::load(dir.path()).value();
    config.alias = "Мой личный кошелёк";  // 34 bytes
    ASSERT_TRUE(WalletConfig::save(dir.path(), config));
    EXPECT_EQ(start(), std::vector<std::string>{"Info: ⚡ Узел запущен"});
}

TEST_F(WorkerOnRegtest, ThePeriodicRefreshPublishesOnlyWhileRunning) {
    start();
    clock->advance(30s);
    settle();
    EXPECT_TRUE(events.try_receive().has_value());
    run(NodeCommand::Stop{});
    clock->advance(30s);
    settle();
    EXPECT_FALSE(events.try_receive().has_value());
}

// Opening a channel reaches a real peer: the node connects to it (and the next snapshot lists
// it as connected) before the library says it cannot negotiate channels yet.
TEST_F(WorkerOnRegtest, OpeningAChannelConnectsToThePeerAndSaysWhatIsMissing) {
    TempDir peer_dir;
    const auto port = [] {
        asio::io_context io;
        return asio::ip::tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}).local_endpoint().port();
    }();
    ln::Builder builder;
    builder.set_network(ln::Network::Regtest)
        .set_storage_dir(peer_dir.path())
        .set_listening_addresses({"127.0.0.1:" + std::to_string(port)})
        .set_entropy_bip39_mnemonic(*ln::bip39::generate_mnemonic(12))
        .set_chain_source_esplora(chain.url());
    auto peer = builder.build();
    ASSERT_TRUE(peer) << peer.error().message;
    ASSERT_TRUE((*peer)->start());
    const std::string peer_id = ln::hex::encode((*peer)->node_id().bytes());

    start();
    EXPECT_TRUE(last_snapshot.peers.empty());
    EXPECT_EQ(run(NodeCommand::OpenChannel{.node_id = peer_id,
                                           .address = "127.0.0.1:" + std::to_string(port),
                                           .amount_sats = 100'000}),
              std::vector<std::string>{
                  "Error: Ошибка открытия канала: the node cannot open or close Lightning channels yet"});
    EXPECT_EQ(run(NodeCommand::Sync{}), std::vector<std::string>{"Info: Кошелёк синхронизирован"});
    ASSERT_EQ(last_snapshot.peers.size(), 1u);
    EXPECT_TRUE(last_snapshot.peers[0].is_connected);
    // Without a channel the peer is not remembered: once it goes away, it is gone from the list.
    (*peer)->stop();
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        std::this_thread::sleep_for(50ms);
        run(NodeCommand::Sync{});
        gone = last_snapshot.peers.empty();
    }
    EXPECT_TRUE(gone);

    // A peer that is not there: the connection error comes behind the same prefix.
    const std::string absent_id = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
    const auto refused =
        run(NodeCommand::OpenChannel{.node_id = absent_id, .address = "127.0.0.1:1", .amount_sats = 100'000});
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_TRUE(refused[0].starts_with("Error: Ошибка открытия канала: cannot connect to 127.0.0.1:1: ")) << refused[0];
}

}  // namespace
}  // namespace korvalt::testing
