// The worker with the real node library on the regtest chain: start from a sealed phrase,
// addresses, funding and sync, on-chain sends the chain accepts, channels opened to and closed
// with a second node, the start failures, stop.
#include "bitcoin/bip39.hpp"
#include "encoding/hex.hpp"
#include "invoice/invoice.hpp"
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

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace korvalt::testing {
namespace {

using namespace std::chrono_literals;

// The test pumps the worker by hand: commands go in through one queue, run_one() works them off,
// and the events come back through the other. After run() returns, last_snapshot is the newest
// snapshot read so far. It keeps its old value when a command publishes none, so a check on it
// alone does not prove that anything was published; snapshots_seen does that.
class WorkerOnRegtest : public ::testing::Test {
protected:
    // The config and the sealed seed have to be on disk before any Start command, because Start
    // carries only the password. The seed is sealed under the password that start() uses by
    // default.
    WorkerOnRegtest() {
        WalletConfig config = WalletConfig::defaults();
        config.network = Network::Regtest;
        // The worker's node and the PeerNode further down get the same URL, so a transaction made
        // by one of them is seen by both.
        config.esplora_url = chain.url();
        config.rgs_url.reset();
        config.listening_port = 0;  // any free port
        EXPECT_TRUE(WalletConfig::save(dir.path(), config));
        EXPECT_TRUE(SeedVault::seal(dir.path(), ln::bip39::generate_mnemonic(12)->view(), "correct horse"));

        // Each queue is split between the two sides: the fixture keeps the sender of commands and
        // the receiver of events, and the worker is given the opposite ends.
        auto [command_tx, command_rx] = make_queue<NodeCommand>();
        auto [event_tx, event_rx] = make_queue<NodeEvent>();
        commands = std::move(command_tx);
        events = std::move(event_rx);
        // The price URL leads to the local server, which answers 503, so these tests need no
        // public price service. The manual clock moves only when a test advances it, and no wake
        // callback is set because the fixture reads the event queue itself.
        worker = std::make_unique<NodeWorker>(WorkerSetup{
            .commands = std::move(command_rx),
            .events = std::move(event_tx),
            .data_dir = dir.path(),
            .launcher = make_ln_node_launcher(),
            .price_url = price_server.url("/api/v3/simple/price?ids=bitcoin&vs_currencies=usd"),
            .wake = {},
            .clock = clock,
        });
        // Work that is ready right after construction is done here. Events it may send stay in the
        // queue, and the first run() collects them.
        settle();
    }
    // A destructor's body runs before the members are destroyed, so the node is stopped while the
    // chain and the data folder still exist. A test that has already stopped its node gets a
    // second Stop here, whose events are dropped.
    ~WorkerOnRegtest() override { run(NodeCommand::Stop{}); }

    // Calls run_one() until it returns false, so a command and whatever it leaves ready to run are
    // both finished before the events are read.
    void settle() {
        while (worker->run_one()) {
        }
    }

    //! Runs one command; gives its Error and Info texts, AddressGenerated as "address", and
    //! keeps (and counts) the snapshots sent.
    std::vector<std::string> run(NodeCommand command) {
        commands.send(std::move(command));
        settle();
        std::vector<std::string> texts;
        // Empties the queue completely, so events left over from an earlier settle() are returned
        // here too. Snapshots add no text, which lets a test compare the toasts exactly and check
        // publishing separately.
        while (auto event = events.try_receive()) {
            if (auto* s = event->get_if<NodeEvent::Snapshot>()) {
                // A later snapshot overwrites an earlier one, so only the count shows that there
                // were several. The count is not cleared here; a test that cares sets it to zero
                // before its command.
                last_snapshot = s->snapshot;
                ++snapshots_seen;
            }
            if (auto* e = event->get_if<NodeEvent::Error>()) texts.push_back("Error: " + e->text);
            if (auto* i = event->get_if<NodeEvent::Info>()) texts.push_back("Info: " + i->text);
            if (auto* c = event->get_if<NodeEvent::InvoiceCreated>()) texts.push_back("invoice: " + c->invoice);
            if (auto* p = event->get_if<NodeEvent::PaymentSent>()) texts.push_back("sent: " + p->payment_id);
            if (auto* r = event->get_if<NodeEvent::PaymentRefused>()) texts.push_back("refused: " + r->failure.message);
            if (auto* a = event->get_if<NodeEvent::AddressGenerated>()) {
                // The generated address cannot be known beforehand, so the list gets a fixed word
                // to compare with and the real value is kept here for funding.
                address = a->address;
                texts.push_back("address");
            }
        }
        return texts;
    }
    std::vector<std::string> start(std::string_view password = "correct horse") {
        return run(NodeCommand::Start{ln::SecureString(password)});
    }

    // Members are destroyed in reverse order, so the worker goes before the clock, the price
    // server, the folder and the chain it was set up with. Keep it declared after them.
    ln::test::RegtestChain chain;
    TempDir dir;
    LoopbackHttpServer price_server{http_response(503, "")};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    CommandSender commands;
    EventReceiver events;
    std::unique_ptr<NodeWorker> worker;
    NodeSnapshot last_snapshot;
    std::size_t snapshots_seen = 0;
    std::string address;
};

// The steps share one node and build on each other: the new address is funded, part of the funds
// is sent on, and the balance left is compared again after the stop.
TEST_F(WorkerOnRegtest, StartReceiveSyncSendAndStop) {
    EXPECT_EQ(start(), std::vector<std::string>{"Info: ⚡ Узел запущен"});
    EXPECT_EQ(last_snapshot.status, NodeStatus::running());
    ASSERT_TRUE(last_snapshot.node_id.has_value());
    // A compressed public key is 33 bytes, which makes 66 hex digits.
    EXPECT_EQ(last_snapshot.node_id->size(), 66u);
    // The second start is refused without harming the node that runs: the commands below still use
    // it.
    EXPECT_EQ(start(), std::vector<std::string>{"Error: Узел уже запущен"});

    EXPECT_EQ(run(NodeCommand::NewAddress{}), std::vector<std::string>{"address"});
    // "bcrt" is the regtest prefix, "1" the separator, and "q" stands for witness version 0.
    EXPECT_TRUE(address.starts_with("bcrt1q")) << address;
    EXPECT_EQ(worker->snapshot().onchain_address, address);

    chain.send(address, 300'000);
    // Without this block the 300,000 sat would still be unconfirmed, and the checks for an
    // unconfirmed balance of zero and a Succeeded row would not hold.
    chain.mine(1);
    EXPECT_EQ(run(NodeCommand::Sync{}), std::vector<std::string>{"Info: Кошелёк синхронизирован"});
    EXPECT_EQ(last_snapshot.onchain_total_sats, 300'000u);
    EXPECT_EQ(last_snapshot.onchain_unconfirmed_sats, 0u);
    ASSERT_EQ(last_snapshot.payments.size(), 1u);
    EXPECT_EQ(last_snapshot.payments[0].kind, PaymentRowKind::OnchainReceived);
    EXPECT_EQ(last_snapshot.payments[0].status, PaymentRowStatus::Succeeded);
    EXPECT_EQ(last_snapshot.payments[0].amount_sats, 300'000u);

    const std::string destination = ln::test::random_address();
    // The send command does not trim the address: the same destination with a space on each side
    // is refused as invalid. PayInvoice differs, as it takes an invoice with whitespace around it.
    // The refused send also leaves no payment row, since the list below holds just the receipt and
    // one send.
    const auto spaced = run(NodeCommand::SendOnchain{.address = " " + destination + " ", .amount_sats = 50'000});
    ASSERT_EQ(spaced.size(), 1u);
    EXPECT_TRUE(spaced[0].starts_with("Error: Ошибка отправки: Неверный адрес: ")) << spaced[0];

    const auto sent = run(NodeCommand::SendOnchain{.address = destination, .amount_sats = 50'000});
    ASSERT_EQ(sent.size(), 1u);
    const std::string prefix = "Info: Транзакция отправлена: ";
    ASSERT_TRUE(sent[0].starts_with(prefix)) << sent[0];
    const std::string shown = sent[0].substr(prefix.size());
    // The toast shows the first 20 digits of the transaction id and an ellipsis. In UTF-8 the
    // ellipsis takes three bytes, so the length comes to 23, not 21.
    ASSERT_EQ(shown.size(), 20u + std::string("…").size());
    EXPECT_TRUE(shown.ends_with("…"));
    // The chain has the transaction, and the toast named it.
    const std::string history = chain.get("/address/" + destination + "/txs");
    // The pattern has no closing quote after the digits, because the id goes on past the 20 that
    // the toast showed.
    EXPECT_NE(history.find("\"txid\":\"" + shown.substr(0, 20)), std::string::npos) << history;
    // The refresh after the send lists it: pending, the amount paid and the fee beside it.
    ASSERT_EQ(last_snapshot.payments.size(), 2u);
    // This refers into last_snapshot, so it must not be used once a later run() has read another
    // snapshot.
    const PaymentRow& sent_row = last_snapshot.payments[1];
    EXPECT_EQ(sent_row.kind, PaymentRowKind::OnchainSent);
    EXPECT_EQ(sent_row.status, PaymentRowStatus::Pending);
    EXPECT_EQ(sent_row.amount_sats, 50'000u);
    EXPECT_TRUE(sent_row.fee_sats.has_value());
    EXPECT_TRUE(sent_row.payment_id.starts_with(shown.substr(0, 20)));

    // The longest description an invoice can carry is 639 bytes; 640 is refused before the node.
    const auto made = run(NodeCommand::CreateInvoice{.amount_msat = 2'500'000, .description = std::string(639, 'x')});
    ASSERT_EQ(made.size(), 1u);
    // 2,500,000 msat are 2,500 sat, or 25 millionths of a bitcoin, which the invoice writes as
    // "25u". The "1" after it is the separator.
    EXPECT_TRUE(made[0].starts_with("invoice: lnbcrt25u1")) << made[0];
    EXPECT_EQ(run(NodeCommand::CreateInvoice{.description = std::string(640, 'x')}),
              std::vector<std::string>{"Error: Ошибка создания инвойса: Описание слишком длинное"});

    // Read before Stop because the snapshot of the stopped node replaces last_snapshot. The
    // on-chain total is expected to outlive the stop, while the channels and peers are cleared.
    const std::uint64_t balance = last_snapshot.onchain_total_sats;
    EXPECT_EQ(run(NodeCommand::Stop{}), std::vector<std::string>{"Info: Узел остановлен"});
    EXPECT_EQ(last_snapshot.status, NodeStatus::stopped());
    EXPECT_EQ(last_snapshot.onchain_total_sats, balance);
    EXPECT_TRUE(last_snapshot.channels.empty());
    EXPECT_TRUE(last_snapshot.peers.empty());
    EXPECT_EQ(run(NodeCommand::Sync{}), std::vector<std::string>{"Error: Узел не запущен"});
}

// All three starts use one worker. If a failed start kept its node, the next one would be answered
// with the "already running" error instead of its own result.
TEST_F(WorkerOnRegtest, StartFailuresLeaveNoNodeAndARetryWorks) {
    EXPECT_EQ(start("wrong"),
              std::vector<std::string>{"Error: Не удалось запустить узел: Неверный пароль или повреждённый сид"});
    // The status holds the bare reason; the words about the failed start belong to the toast
    // alone.
    EXPECT_EQ(last_snapshot.status, NodeStatus::error("Неверный пароль или повреждённый сид"));

    const std::string good_config = read_text(dir.path() / "config.json");
    // The JSON breaks off after the colon, so it cannot be parsed. The good text was read first so
    // that it can be put back unchanged for the last start.
    write_text(dir.path() / "config.json", "{\"network\": ");
    EXPECT_EQ(start(), std::vector<std::string>{"Error: Не удалось запустить узел: Не удалось разобрать конфиг"});

    write_text(dir.path() / "config.json", good_config);
    EXPECT_EQ(start(), std::vector<std::string>{"Info: ⚡ Узел запущен"});
}

// A node store that cannot be opened fails the start and leaves no node held, so the wallet's data
// can be removed from the Error state; a start afterwards makes a new store.
TEST_F(WorkerOnRegtest, ACorruptedNodeStoreFailsTheStartAndHoldsNothing) {
    std::filesystem::create_directories(dir.path() / "node");
    // 4096 bytes of 'x' have no SQLite header, so the file exists but is not a database.
    write_text(dir.path() / "node" / "node.sqlite3", std::string(4096, 'x'));
    const auto failed = start();
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_TRUE(failed[0].starts_with("Error: Не удалось запустить узел: ")) << failed[0];
    EXPECT_TRUE(last_snapshot.status.is(NodeStatus::Kind::Error));

    // This overload of remove_all throws on failure, so a store still held in a way that blocks
    // deletion would fail the test here.
    std::filesystem::remove_all(dir.path() / "node");
    EXPECT_EQ(start(), std::vector<std::string>{"Info: ⚡ Узел запущен"});
}

// An alias longer than a node can announce, written to the file by hand, does not stop the start.
TEST_F(WorkerOnRegtest, ALongAliasInTheFileStillStarts) {
    WalletConfig config = WalletConfig::load(dir.path()).value();
    // Sixteen Cyrillic letters of two bytes each and two spaces make the 34 bytes; the alias field
    // of a node announcement has 32. The rest of the config is the one the fixture saved.
    config.alias = "Мой личный кошелёк";  // 34 bytes
    ASSERT_TRUE(WalletConfig::save(dir.path(), config));
    EXPECT_EQ(start(), std::vector<std::string>{"Info: ⚡ Узел запущен"});
}

TEST_F(WorkerOnRegtest, ThePeriodicRefreshPublishesOnlyWhileRunning) {
    // run() empties the queue after the start, so an event found after the clock moves comes from
    // the periodic refresh. The Stop below empties it again in the same way, which gives the final
    // check its meaning.
    start();
    clock->advance(30s);
    settle();
    EXPECT_TRUE(events.try_receive().has_value());
    run(NodeCommand::Stop{});
    clock->advance(30s);
    settle();
    EXPECT_FALSE(events.try_receive().has_value());
}

// A second node on the same chain that the worker's node opens channels to.
class PeerNode {
public:
    // The ASSERT_ macros cannot be used in a constructor, so a failed build or start throws. node_
    // is set only after both have succeeded, and from then on the accessors can rely on it.
    explicit PeerNode(const std::string& esplora_url) {
        ln::Builder builder;
        builder.set_network(ln::Network::Regtest)
            .set_storage_dir(dir_.path())
            .set_listening_addresses({address()})
            .set_entropy_bip39_mnemonic(*ln::bip39::generate_mnemonic(12))
            .set_chain_source_esplora(esplora_url)
            .set_to_self_delay(144);  // what the force close below waits out
        auto built = builder.build();
        if (!built) throw std::runtime_error(built.error().message);
        if (auto started = (*built)->start(); !started) throw std::runtime_error(started.error().message);
        node_ = std::move(*built);
    }

    std::string id() const { return ln::hex::encode(node_->node_id().bytes()); }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    ln::Node& node() { return *node_; }
    void stop() { node_->stop(); }

private:
    // Binding to port 0 makes the system choose a free port. The acceptor is a temporary that
    // closes at the end of the statement, which releases the port for the node. A real number is
    // needed because address() is both what the node listens on and what the worker is told to
    // connect to.
    static std::uint16_t free_port() {
        asio::io_context io;
        return asio::ip::tcp::acceptor(io, {asio::ip::make_address("127.0.0.1"), 0}).local_endpoint().port();
    }

    // The order matters: port_ must be set before the constructor's body calls address(), and
    // node_ comes last so that it is destroyed before the folder that holds its storage.
    TempDir dir_;
    std::uint16_t port_ = free_port();
    std::unique_ptr<ln::Node> node_;
};

// Adds a second node to the fixture. The worker's side of a channel is read from last_snapshot and
// the peer's side directly from its node; the two may lag behind each other, so tests wait for
// each side separately.
class ChannelsThroughTheWorker : public WorkerOnRegtest {
protected:
    //! Starts the worker's node and gives its wallet `sats`, confirmed.
    void start_funded(std::uint64_t sats) {
        // The ASSERT_ macros need a function that returns void. When one fails it leaves this
        // helper, not the test that called it.
        ASSERT_EQ(start(), std::vector<std::string>{"Info: ⚡ Узел запущен"});
        ASSERT_EQ(run(NodeCommand::NewAddress{}), std::vector<std::string>{"address"});
        chain.send(address, sats);
        chain.mine(1);
        ASSERT_EQ(run(NodeCommand::Sync{}), std::vector<std::string>{"Info: Кошелёк синхронизирован"});
        ASSERT_EQ(last_snapshot.onchain_total_sats, sats);
    }

    //! Syncs until the snapshot's only channel satisfies `pred` (the node polls the chain every
    //! second, so a mined block shows within a few); gives that row.
    template <class Pred>
    std::optional<ChannelRow> channel_when(Pred pred, std::chrono::seconds limit = 20s) {
        // The deadline is in real time because the node follows the chain by itself; advancing the
        // manual clock would not make it see a block sooner.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            run(NodeCommand::Sync{});
            // No channel, or more than one, counts as "not yet", so indexing the first row is
            // valid. The row is returned as a copy and survives later syncs, and last_snapshot
            // stays the very snapshot that satisfied the predicate, so callers can read matching
            // balances from it.
            if (last_snapshot.channels.size() == 1 && pred(last_snapshot.channels[0]))
                return last_snapshot.channels[0];
            std::this_thread::sleep_for(200ms);
        }
        return std::nullopt;
    }

    // Waits like channel_when(), but for an empty list. On success last_snapshot is the one
    // without channels, so the balances checked afterwards belong to that moment.
    bool channels_gone(std::chrono::seconds limit = 20s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            run(NodeCommand::Sync{});
            if (last_snapshot.channels.empty()) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }

    //! Whether the peer's own channel list comes to satisfy `pred` within 20 seconds.
    template <class Pred>
    bool peer_channels_come_to(Pred pred) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < deadline) {
            // A call that fails counts as "not yet" and is tried again. No command goes to the
            // worker here, so last_snapshot does not change.
            if (auto list = peer.node().list_channels(); list && pred(*list)) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The base class is built first, so chain.url() is ready here. On the way out the peer is
    // destroyed before the base destructor stops the worker's node.
    PeerNode peer{chain.url()};
};

TEST_F(ChannelsThroughTheWorker, OpenWaitForConfirmationsAndCloseCooperatively) {
    start_funded(1'000'000);
    // Funding the wallet has already published snapshots; the count starts afresh so that it
    // covers the open alone.
    snapshots_seen = 0;
    EXPECT_EQ(run(NodeCommand::OpenChannel{
                  .node_id = peer.id(), .address = peer.address(), .amount_sats = 300'000}),
              std::vector<std::string>{"Info: Открытие канала инициировано"});
    EXPECT_EQ(snapshots_seen, 1u);
    // The snapshot published with the toast already lists the channel, waiting for its funding.
    ASSERT_EQ(last_snapshot.channels.size(), 1u);
    const ChannelRow opened = last_snapshot.channels[0];
    // The id is 16 bytes written as 32 lower-case hex digits, and CloseChannel takes it back in
    // this form.
    EXPECT_EQ(opened.channel_id.size(), 32u);
    EXPECT_EQ(opened.channel_id.find_first_not_of("0123456789abcdef"), std::string::npos)
        << opened.channel_id;
    EXPECT_EQ(opened.counterparty_node_id, peer.id());
    EXPECT_EQ(opened.capacity_sats, 300'000u);
    EXPECT_EQ(opened.confirmations, 0u);
    EXPECT_EQ(opened.confirmations_required, 3u);
    EXPECT_FALSE(opened.is_usable);
    EXPECT_FALSE(opened.is_public);
    EXPECT_EQ(last_snapshot.lightning_spendable_sats, 0u);
    ASSERT_EQ(last_snapshot.peers.size(), 1u);
    EXPECT_TRUE(last_snapshot.peers[0].is_connected);
    // The funding left the wallet (the wallet's balance follows at its next sync); the change stays.
    run(NodeCommand::Sync{});
    // 1,000,000 less the 300,000 in the channel leaves 700,000, and the funding fee takes it below
    // that. The lower bound allows a fee of less than 10,000 sat.
    EXPECT_LT(last_snapshot.onchain_total_sats, 700'000u);
    EXPECT_GT(last_snapshot.onchain_total_sats, 690'000u);

    // The third block is held back so that the row can be seen at two of three confirmations, when
    // the channel must not be usable yet.
    chain.mine(2);
    const auto two = channel_when([](const ChannelRow& c) { return c.confirmations == 2; });
    ASSERT_TRUE(two) << "the funding never showed 2 confirmations";
    EXPECT_FALSE(two->is_usable);
    EXPECT_EQ(two->confirmations_required, 3u);

    chain.mine(1);
    const auto usable = channel_when([](const ChannelRow& c) { return c.is_usable; });
    ASSERT_TRUE(usable) << "the channel never became usable";
    EXPECT_EQ(usable->channel_id, opened.channel_id);
    EXPECT_GT(usable->local_balance_sats, 250'000u);
    // The local balance is below the capacity although nothing has been paid. The spendable sum
    // follows the local balance, while the Lightning total shows the full 300,000.
    EXPECT_LT(usable->local_balance_sats, 300'000u);
    EXPECT_EQ(last_snapshot.lightning_spendable_sats, usable->local_balance_sats);
    EXPECT_EQ(last_snapshot.lightning_total_sats, 300'000u);

    snapshots_seen = 0;
    EXPECT_EQ(
        run(NodeCommand::CloseChannel{.channel_id = opened.channel_id, .counterparty_node_id = peer.id()}),
        std::vector<std::string>{"Info: Закрытие канала инициировано"});
    EXPECT_EQ(snapshots_seen, 1u);
    // The close is negotiated with the peer after the command returns; once the closing
    // transaction is out, one block confirms it.
    ASSERT_TRUE(peer_channels_come_to([](const auto& list) {
        return list.size() == 1 && list[0].state == "closing_broadcast";
    })) << "the closing transaction was never broadcast";
    chain.mine(1);
    ASSERT_TRUE(channels_gone()) << "the closed channel stayed listed";
    EXPECT_EQ(last_snapshot.lightning_total_sats, 0u);
    EXPECT_EQ(last_snapshot.lightning_spendable_sats, 0u);
    // Everything but the fees is back on-chain.
    EXPECT_GT(last_snapshot.onchain_total_sats, 990'000u);
    // The fees of the funding and of the close are gone, so the total cannot be the full 1,000,000
    // again. The bounds leave them less than 10,000 sat together.
    EXPECT_LT(last_snapshot.onchain_total_sats, 1'000'000u);
}

// A public channel waits for six confirmations; a push of 1 sat reaches the peer as 1000 msat.
TEST_F(ChannelsThroughTheWorker, APublicChannelNeedsSixConfirmations) {
    start_funded(500'000);
    EXPECT_EQ(run(NodeCommand::OpenChannel{.node_id = peer.id(),
                                           .address = peer.address(),
                                           .amount_sats = 200'000,
                                           .push_sats = 1,
                                           .announce = true}),
              std::vector<std::string>{"Info: Открытие канала инициировано"});
    ASSERT_EQ(last_snapshot.channels.size(), 1u);
    EXPECT_TRUE(last_snapshot.channels[0].is_public);
    EXPECT_EQ(last_snapshot.channels[0].confirmations_required, 6u);
    // The peer's list is read without waiting: by the time the open command returns, the peer is
    // expected to have the channel as well.
    auto theirs = peer.node().list_channels();
    ASSERT_TRUE(theirs);
    ASSERT_EQ(theirs->size(), 1u);
    EXPECT_EQ((*theirs)[0].balance_msat, 1000u);

    // Three blocks would make the private channel of the test above usable. This one must still
    // wait, and the next three blocks bring it to six.
    chain.mine(3);
    const auto three = channel_when([](const ChannelRow& c) { return c.confirmations == 3; });
    ASSERT_TRUE(three);
    EXPECT_FALSE(three->is_usable);
    chain.mine(3);
    ASSERT_TRUE(channel_when([](const ChannelRow& c) { return c.is_usable && c.is_public; }));
}

// "Принудит.": our commitment goes out at once and the row says what the close waits for; our
// money comes back to the on-chain wallet after the delay the peer asked for, and the channel
// leaves the list once the sweep is buried.
TEST_F(ChannelsThroughTheWorker, ForceClosesAndTheMoneyComesBackAfterTheDelay) {
    using Kind = ClosingWait::Kind;
    start_funded(500'000);
    ASSERT_EQ(run(NodeCommand::OpenChannel{
                  .node_id = peer.id(), .address = peer.address(), .amount_sats = 300'000}),
              std::vector<std::string>{"Info: Открытие канала инициировано"});
    chain.mine(3);
    const auto usable = channel_when([](const ChannelRow& c) { return c.is_usable; });
    ASSERT_TRUE(usable);
    // The baseline for the money that comes back. It is taken after the funding has confirmed,
    // from the same snapshot that showed the channel usable.
    const std::uint64_t onchain_before = last_snapshot.onchain_total_sats;
    // Kept in a constant because the same command runs twice: the first closes the channel, the
    // second must be refused.
    const NodeCommand::CloseChannel force{
        .channel_id = usable->channel_id, .counterparty_node_id = peer.id(), .force = true};

    snapshots_seen = 0;
    EXPECT_EQ(run(force), std::vector<std::string>{"Info: Закрытие канала инициировано"});
    EXPECT_EQ(snapshots_seen, 1u);
    ASSERT_EQ(last_snapshot.channels.size(), 1u);
    const ChannelRow closing = last_snapshot.channels[0];
    EXPECT_FALSE(closing.is_usable);
    // Our commitment is out; the node may already have seen it in the mempool.
    ASSERT_TRUE(closing.closing);
    const Kind first = closing.closing->kind;
    EXPECT_TRUE(first == Kind::CommitmentUnconfirmed || first == Kind::CloseUnconfirmed)
        << static_cast<int>(first);
    // Our side, less the commitment fee and the anchors we pay as the funder.
    const std::uint64_t returning = closing.claimable_on_close_sats;
    // Of the 300,000 sat in the channel, the bounds allow less than 10,000 for these costs.
    EXPECT_GT(returning, 290'000u);
    EXPECT_LT(returning, 300'000u);
    EXPECT_EQ(last_snapshot.lightning_spendable_sats, 0u);
    // Money on its way back still counts in the Lightning total but no longer as spendable.
    EXPECT_EQ(last_snapshot.lightning_total_sats, returning);
    EXPECT_EQ(run(force), std::vector<std::string>{
                              "Error: Ошибка закрытия канала: the channel is already closing on the chain"});

    chain.mine(1);
    const auto locked =
        channel_when([](const ChannelRow& c) { return c.closing && c.closing->kind == Kind::TimeLock; });
    ASSERT_TRUE(locked) << "the commitment did not confirm";
    // The peer asked for 144 blocks. The block that confirms the commitment is the first of them,
    // so 143 remain; 142 more leave 1, and one further block lets the sweep go out.
    EXPECT_EQ(locked->closing, (ClosingWait{Kind::TimeLock, returning, 143}));
    EXPECT_EQ(locked->claimable_on_close_sats, returning);
    EXPECT_EQ(last_snapshot.onchain_total_sats, onchain_before);  // not in the wallet until swept

    chain.mine(142);
    // The comparison covers the kind, the amount and the block count together, so the amount must
    // not change during the countdown.
    const ClosingWait last_block{Kind::TimeLock, returning, 1};
    ASSERT_TRUE(channel_when([&](const ChannelRow& c) { return c.closing == last_block; }))
        << "the wait did not count the blocks down";
    chain.mine(1);
    const auto sweeping = channel_when(
        [](const ChannelRow& c) { return c.closing && c.closing->kind == Kind::ClaimConfirming; });
    ASSERT_TRUE(sweeping) << "our output was not swept after the delay";
    EXPECT_EQ(sweeping->closing->amount_sats, returning);
    std::printf(
        "sweep in the mempool: on-chain %llu (unconfirmed %llu) over %llu before, "
        "Lightning total %llu\n",
        static_cast<unsigned long long>(last_snapshot.onchain_total_sats),
        static_cast<unsigned long long>(last_snapshot.onchain_unconfirmed_sats),
        static_cast<unsigned long long>(onchain_before),
        static_cast<unsigned long long>(last_snapshot.lightning_total_sats));
    chain.mine(6);
    ASSERT_TRUE(channels_gone()) << "the swept channel stayed listed";
    EXPECT_EQ(last_snapshot.lightning_total_sats, 0u);
    // Unsigned subtraction: a total below the baseline would wrap to a huge number, which the
    // upper bound below would then reject.
    const std::uint64_t came_back = last_snapshot.onchain_total_sats - onchain_before;
    std::printf("force close through the worker: %llu sat on their way back, %llu sat came back\n",
                static_cast<unsigned long long>(returning), static_cast<unsigned long long>(came_back));
    EXPECT_LT(came_back, returning);
    // With 295,000 sat returning, for example, the amount that came back must lie between 293,000
    // and 295,000, both ends excluded.
    EXPECT_GT(came_back, returning - 2'000);  // the sweep's fee
}

// The send page's "⚡ Оплатить" pays the peer's invoice over the channel, and the peer pays the
// receive page's invoice: both show in the snapshot's payments with their kinds.
TEST_F(ChannelsThroughTheWorker, PaysAndIsPaidOverTheChannel) {
    start_funded(500'000);
    ASSERT_EQ(run(NodeCommand::OpenChannel{.node_id = peer.id(), .address = peer.address(), .amount_sats = 300'000}),
              std::vector<std::string>{"Info: Открытие канала инициировано"});
    chain.mine(3);
    ASSERT_TRUE(channel_when([](const ChannelRow& c) { return c.is_usable; }));
    // The peer has to see the channel as usable too, since it issues an invoice first and pays one
    // later.
    ASSERT_TRUE(peer_channels_come_to([](const auto& list) { return list.size() == 1 && list[0].is_usable; }));

    const auto invoice = peer.node().bolt11_receive(25'000'000, "Чай", 3600);
    ASSERT_TRUE(invoice) << invoice.error().message;
    // The worker names a Lightning payment by its payment hash in hex, so the expected id can be
    // taken from the invoice itself.
    const auto hash = ln::invoice::decode(*invoice)->payment_hash;
    snapshots_seen = 0;
    // The space and the newline around the invoice must not matter, as pasted text often carries
    // them.
    EXPECT_EQ(run(NodeCommand::PayInvoice{std::nullopt, " " + *invoice + "\n"}),
              std::vector<std::string>{"sent: " + ln::hex::encode(hash)});
    EXPECT_EQ(snapshots_seen, 1u);
    // Pending rows are skipped, so a row found here has a final status, which may also be a
    // failure; the test checks which. It is returned by value because the next sync replaces the
    // list.
    const auto row_of = [&](PaymentRowKind kind) -> std::optional<PaymentRow> {
        for (const auto& row : last_snapshot.payments)
            if (row.kind == kind && row.status != PaymentRowStatus::Pending) return row;
        return std::nullopt;
    };
    // Looks before it sleeps, so a payment that is already settled costs no wait. When the time
    // runs out, the last call gives an empty result.
    const auto row_when = [&](PaymentRowKind kind) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!row_of(kind) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(100ms);
            run(NodeCommand::Sync{});
        }
        return row_of(kind);
    };
    const auto sent = row_when(PaymentRowKind::LightningSent);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, PaymentRowStatus::Succeeded);
    // The invoice asked for 25,000,000 msat, which the row shows as 25,000 sat.
    EXPECT_EQ(sent->amount_sats, 25'000u);
    EXPECT_EQ(sent->description, "Чай");
    EXPECT_EQ(sent->payment_id, ln::hex::encode(hash));
    // Paid already: refused, as a kind the window words.
    EXPECT_EQ(run(NodeCommand::PayInvoice{std::nullopt, *invoice}),
              std::vector<std::string>{"refused: the invoice is already paid"});

    const auto ours = run(NodeCommand::CreateInvoice{.amount_msat = 7'000'000, .description = "Сдача", .expiry_secs = 600});
    ASSERT_EQ(ours.size(), 1u);
    ASSERT_EQ(ours[0].rfind("invoice: ", 0), 0u);
    // Nine characters, "invoice: ", come off the front. The worker funded the whole channel, so
    // the peer can pay this only out of the 25,000 sat it has just received; the two halves of the
    // test cannot be swapped.
    auto paid = peer.node().bolt11_send(ours[0].substr(9));
    ASSERT_TRUE(paid) << paid.error().message;
    const auto received = row_when(PaymentRowKind::LightningReceived);
    ASSERT_TRUE(received);
    EXPECT_EQ(received->status, PaymentRowStatus::Succeeded);
    EXPECT_EQ(received->amount_sats, 7'000u);
    EXPECT_EQ(received->description, "Сдача");
}

// Each refusal comes as one toast with the operation's prefix and the library's words, and
// publishes nothing.
TEST_F(ChannelsThroughTheWorker, RefusalsSayWhatIsWrong) {
    start_funded(150'000);
    snapshots_seen = 0;
    // The amount is within the limits and within the wallet's 150,000 sat, so the failed
    // connection is the only thing left to refuse.
    const auto absent = run(NodeCommand::OpenChannel{
        .node_id = "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798",
        .address = "127.0.0.1:1",
        .amount_sats = 100'000});
    ASSERT_EQ(absent.size(), 1u);
    EXPECT_TRUE(absent[0].starts_with("Error: Ошибка открытия канала: cannot connect to 127.0.0.1:1: "))
        << absent[0];

    // 5,000 sat is under the minimum of 20,000. The upper limit in the message is 2^24 - 1.
    EXPECT_EQ(
        run(NodeCommand::OpenChannel{.node_id = peer.id(), .address = peer.address(), .amount_sats = 5'000}),
        std::vector<std::string>{"Error: Ошибка открытия канала: a channel must hold between 20000 sat and "
                                 "16777215 sat (asked: 5000 sat)"});

    // 200,000 sat is an allowed size but more than the 150,000 in the wallet, so this refusal is
    // about funds alone.
    const auto broke = run(
        NodeCommand::OpenChannel{.node_id = peer.id(), .address = peer.address(), .amount_sats = 200'000});
    ASSERT_EQ(broke.size(), 1u);
    EXPECT_TRUE(
        broke[0].starts_with("Error: Ошибка открытия канала: insufficient funds for a channel of 200000 sat"))
        << broke[0];

    // The id has the right length and valid digits, so it is refused as unknown and not as
    // malformed.
    const std::string unknown(32, '0');
    const auto close =
        run(NodeCommand::CloseChannel{.channel_id = unknown, .counterparty_node_id = peer.id()});
    ASSERT_EQ(close.size(), 1u);
    EXPECT_TRUE(close[0].starts_with("Error: Ошибка закрытия канала: unknown channel ")) << close[0];
    // This must come before the sync below, which publishes a snapshot of its own. It covers all
    // four refusals.
    EXPECT_EQ(snapshots_seen, 0u);

    // None of them left a channel behind, here or at the peer.
    run(NodeCommand::Sync{});
    EXPECT_TRUE(last_snapshot.channels.empty());
    EXPECT_EQ(last_snapshot.onchain_total_sats, 150'000u);
    EXPECT_TRUE(peer_channels_come_to([](const auto& list) { return list.empty(); }));
}

}  // namespace
}  // namespace korvalt::testing
