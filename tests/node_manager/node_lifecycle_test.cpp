/*
 * Drives the worker through starting, stopping and syncing a node, and checks both the events it
 * sends and the snapshot it leaves behind. The tests put a sealed phrase and, where needed,
 * settings into the wallet's directory, send commands, and read what the fake launcher and node
 * logged. The script can be changed between two commands, which is how balances move or a sync
 * starts to fail. Time passes only when a test advances the clock, and settle() then lets the
 * worker catch up before events are read.
 */
#include "encoding/hex.hpp"
#include "storage/seed_vault.hpp"
#include "storage/wallet_config.hpp"
#include "worker_fixture.hpp"

#include "../file_helpers.hpp"

namespace korvalt::testing {
namespace {

using namespace std::chrono_literals;

// Twelve words whose last one carries a valid checksum, so the phrase passes as a real mnemonic.
constexpr std::string_view PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

class NodeLifecycle : public WorkerFixture {
protected:
    NodeLifecycle() {
        settle();  // the start-up ticks
        // Drops what the start-up published, so the first run() in a test lists only the events of
        // its own command.
        take_events();
    }
    // Returns the names of the events that the start produced, in order.
    std::vector<std::string> start(std::string_view password = "pw") {
        return run(NodeCommand::Start{ln::SecureString(password)});
    }
};

TEST_F(NodeLifecycle, StartBuildsFromTheSettingsAndTheSealedPhrase) {
    WalletConfig config = WalletConfig::defaults();
    config.network = Network::Regtest;
    config.esplora_url = "http://127.0.0.1:3002";
    config.rgs_url = "http://127.0.0.1:3003/snapshot";
    config.listening_port = 9736;
    config.alias = "Мой узел";
    // Settings and seed must be on disk before Start, because the worker reads them while handling
    // that command.
    ASSERT_TRUE(WalletConfig::save(dir.path(), config));
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    price_server.set_response(http_response(200, R"({"bitcoin":{"usd":50000}})"));

    // The last snapshot goes with the price served above; the start that ends
    // AFailedStartShowsOnlyTheOutermostErrorAndCanBeRetried has no price and stops at the Info
    // event.
    EXPECT_EQ(start(), (std::vector<std::string>{"Snapshot(Starting)", "Snapshot(Running)", "Info(⚡ Узел запущен)",
                                                 "Snapshot(Running)"}));

    ASSERT_EQ(log->launches.size(), 1u);
    const NodeLaunchSettings& settings = log->launches[0];
    EXPECT_EQ(settings.network, Network::Regtest);
    // The node gets a subfolder of its own, apart from the wallet's seed and settings files.
    EXPECT_EQ(settings.storage_dir, dir.path() / "node");
    EXPECT_EQ(settings.listening_port, 9736);
    EXPECT_EQ(settings.esplora_url, config.esplora_url);
    EXPECT_EQ(settings.rgs_url, config.rgs_url);
    EXPECT_EQ(settings.alias, "Мой узел");
    EXPECT_EQ(log->launch_phrases, std::vector<std::string>{std::string(PHRASE)});

    const NodeSnapshot snapshot = worker->snapshot();
    EXPECT_EQ(snapshot.node_id, ln::hex::encode(fake_key(1).bytes()));
    EXPECT_EQ(snapshot.btc_usd_price, 50000.0);
    // No Sync command was sent, so the start alone has to set this.
    EXPECT_TRUE(snapshot.last_sync.has_value());
}

// The limit is 32 bytes, not characters, and a Cyrillic letter takes two in UTF-8. The first name
// has 16 letters and 2 spaces, 34 bytes, and loses one letter. With the "a" in front, "ё" would
// take bytes 32 and 33, so it goes as a whole and 31 bytes remain.
TEST_F(NodeLifecycle, AnAliasTooLongForTheNodeIsCutOnACharacterBoundary) {
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    const struct {
        const char* saved;
        const char* given;
    } cases[] = {
        {"Мой личный кошелёк", "Мой личный кошелё"},     // 34 bytes
        {"aМой личный кошелёк", "aМой личный кошел"},    // a cut at 32 would split "ё"
        {"Мой личный кошелё", "Мой личный кошелё"},      // exactly 32 bytes
    };
    for (const auto& c : cases) {
        WalletConfig config = WalletConfig::defaults();
        config.alias = c.saved;
        ASSERT_TRUE(WalletConfig::save(dir.path(), config));
        start();
        ASSERT_FALSE(log->launches.empty());
        // The log keeps the launches of earlier rounds, so the newest is the one to check.
        EXPECT_EQ(log->launches.back().alias, c.given);
        // The node is stopped so that the next round's Start launches again with the new alias.
        run(NodeCommand::Stop{});
    }
}

TEST_F(NodeLifecycle, StartWithoutASettingsFileUsesTheDefaults) {
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    start();
    // A missing settings file is no error, unlike a broken one, which
    // AFailedStartShowsOnlyTheOutermostErrorAndCanBeRetried covers.
    ASSERT_EQ(log->launches.size(), 1u);
    EXPECT_EQ(log->launches[0].network, WalletConfig::defaults().network);
    EXPECT_EQ(log->launches[0].rgs_url, WalletConfig::defaults().rgs_url);
}

TEST_F(NodeLifecycle, AFailedStartShowsOnlyTheOutermostErrorAndCanBeRetried) {
    struct Case {
        const char* name;
        // Prepares the directory after both files have been removed. A failing ASSERT in here
        // leaves only the lambda, though the test is still marked as failed.
        std::function<void(const std::filesystem::path&)> arrange;
        std::string password;
        std::string text;
    };
    // The "broken settings" case has no seed file either, yet reports the settings, so they are
    // read before the seed. A change of that order would change the message.
    const Case cases[] = {
        {"no seed file", [](const std::filesystem::path&) {}, "pw", "Файл сида не найден"},
        {"wrong password",
         [](const std::filesystem::path& d) { ASSERT_TRUE(SeedVault::seal(d, PHRASE, "pw")); },
         "wrong",
         "Неверный пароль или повреждённый сид"},
        {"broken settings",
         [](const std::filesystem::path& d) { write_text(d / "config.json", "{ not json"); },
         "pw",
         "Не удалось разобрать конфиг"},
        {"sealed text is not a phrase",
         [](const std::filesystem::path& d) { ASSERT_TRUE(SeedVault::seal(d, "abandon abandon abandon", "pw")); },
         "pw",
         "Неверная мнемоника: mnemonic has an invalid word count: 3. Word count must be 12, 15, 18, 21, or 24"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing a file that does not exist is not an error, so the first round needs no special
        // case.
        std::filesystem::remove(dir.path() / "seed.json");
        std::filesystem::remove(dir.path() / "config.json");
        c.arrange(dir.path());
        // The same text appears twice: bare in the status, and behind a prefix in the error event.
        EXPECT_EQ(start(c.password), (std::vector<std::string>{"Snapshot(Starting)", "Snapshot(Error: " + c.text + ")",
                                                               "Error(Не удалось запустить узел: " + c.text + ")"}));
        EXPECT_EQ(worker->snapshot().status, NodeStatus::error(c.text));
    }
    // All four cases fail while the wallet's own files are being read or checked, before the
    // launcher is asked for anything.
    EXPECT_TRUE(log->launches.empty());

    std::filesystem::remove(dir.path() / "config.json");
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    // With a good seed and no settings file the start now gets as far as the launcher, whose
    // message is passed on unchanged.
    launcher->failure = "cannot open the store: disk I/O error";
    EXPECT_EQ(start(), (std::vector<std::string>{
                           "Snapshot(Starting)", "Snapshot(Error: cannot open the store: disk I/O error)",
                           "Error(Не удалось запустить узел: cannot open the store: disk I/O error)"}));

    launcher->failure.reset();
    // The error state needs no Stop first: the same command simply works once the cause is gone.
    EXPECT_EQ(start(), (std::vector<std::string>{"Snapshot(Starting)", "Snapshot(Running)", "Info(⚡ Узел запущен)"}));
}

TEST_F(NodeLifecycle, StopKeepsPaymentsAndBalancesAndEmptiesChannelsAndPeers) {
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    script->balances = NodeBalances{.onchain_total_sats = 5000, .onchain_unconfirmed_sats = 0, .lightning_total_sats = 7};
    script->channels = {NodeChannel{.user_channel_id = {}, .counterparty = fake_key(2), .value_sats = 10}};
    script->peers = {NodePeer{.node_id = fake_key(2), .is_connected = true}};
    script->payments = {NodePayment{.id = {1}, .amount_msat = 1000}};
    // The start itself loads the scripted balances, channels, peers and payments into the
    // snapshot, so there is something to keep or to empty.
    start();

    EXPECT_EQ(run(NodeCommand::Stop{}), (std::vector<std::string>{"Snapshot(Stopped)", "Info(Узел остановлен)"}));
    // Nothing that the fake logs, such as another sync, may be asked of the node after its stop.
    EXPECT_EQ(log->calls.back(), "stop");
    const NodeSnapshot snapshot = worker->snapshot();
    EXPECT_TRUE(snapshot.channels.empty());
    EXPECT_TRUE(snapshot.peers.empty());
    EXPECT_EQ(snapshot.payments.size(), 1u);
    EXPECT_EQ(snapshot.onchain_total_sats, 5000u);
    EXPECT_EQ(snapshot.lightning_total_sats, 7u);
    EXPECT_TRUE(snapshot.node_id.has_value());

    // With no node the command is answered by an error, and no snapshot is sent.
    EXPECT_EQ(run(NodeCommand::Sync{}), std::vector<std::string>{"Error(Узел не запущен)"});
}

// A restart of the same wallet keeps what Stop left on screen; another wallet (a new phrase
// after a wipe, or another network) never shows the old one's money or address, not even while
// it starts or when its start fails.
TEST_F(NodeLifecycle, WhatIsShownStaysWithItsWallet) {
    WalletConfig config = WalletConfig::defaults();
    // Set explicitly, so that the switch to Testnet at the end is a real change.
    config.network = Network::Regtest;
    ASSERT_TRUE(WalletConfig::save(dir.path(), config));
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    script->balances.onchain_total_sats = 70'000;
    start();
    run(NodeCommand::NewAddress{});
    run(NodeCommand::Stop{});
    start();
    // No new address was asked for after the second start, so this one can only have been kept.
    // The balance proves less, as the script would supply the same number again.
    EXPECT_EQ(worker->snapshot().onchain_address, "bcrt1qfakeaddress");
    EXPECT_EQ(worker->snapshot().onchain_total_sats, 70'000u);

    // Stops the node, applies the change, and returns the first snapshot of a start that fails on
    // its password. The failure matters: no fresh data arrives that could cover up leftovers. The
    // command is sent directly because run() gives only event names, and the snapshot's contents
    // are needed here.
    const auto starting_snapshot_after = [&](auto change) {
        run(NodeCommand::Stop{});
        change();
        commands.send(NodeCommand::Start{ln::SecureString(std::string_view("wrong"))});
        settle();
        std::optional<NodeSnapshot> starting;
        // Reads on after the first snapshot to empty the queue, so that nothing is left over for
        // the next step.
        while (auto event = events.try_receive())
            if (auto* s = event->get_if<NodeEvent::Snapshot>(); s && !starting) starting = s->snapshot;
        // Throws if no snapshot came, which fails the test instead of passing an empty one on.
        return starting.value();
    };
    const auto shows_nothing_of_the_old_wallet = [](const NodeSnapshot& s) {
        return !s.onchain_address && !s.node_id && s.onchain_total_sats == 0 && s.payments.empty();
    };

    // A wipe and a new phrase: the start fails (wrong password), and nothing old is shown.
    const NodeSnapshot wiped = starting_snapshot_after([&] {
        std::filesystem::remove(dir.path() / "seed.json");
        // Another valid phrase. As the start uses a wrong password, the worker must notice the
        // change of wallet without being able to read the new phrase.
        ASSERT_TRUE(SeedVault::seal(dir.path(), "zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo zoo wrong", "pw"));
    });
    EXPECT_EQ(wiped.status, NodeStatus::starting());
    EXPECT_TRUE(shows_nothing_of_the_old_wallet(wiped));
    // The snapshot after the failure is checked too, so the old values may not come back with the
    // error.
    EXPECT_TRUE(shows_nothing_of_the_old_wallet(worker->snapshot()));

    // A successful start and a new address fill the snapshot again; otherwise the network check
    // below would have nothing to clear.
    start("pw");
    run(NodeCommand::NewAddress{});
    // The seed file stays the same here, so the network alone has to count as another wallet.
    const NodeSnapshot other_network = starting_snapshot_after([&] {
        config.network = Network::Testnet;
        ASSERT_TRUE(WalletConfig::save(dir.path(), config));
    });
    EXPECT_TRUE(shows_nothing_of_the_old_wallet(other_network));
}

TEST_F(NodeLifecycle, SyncReportsAndAFailedSyncTouchesNothing) {
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    start();
    script->balances.onchain_total_sats = 42;
    // A sync asked for by the user is confirmed in words, after the snapshot that carries the new
    // numbers.
    EXPECT_EQ(run(NodeCommand::Sync{}), (std::vector<std::string>{"Snapshot(Running)", "Info(Кошелёк синхронизирован)"}));
    EXPECT_EQ(worker->snapshot().onchain_total_sats, 42u);

    script->sync = ln::fail("esplora: connection refused");
    // Changed along with the failure, so a worker that refreshed its numbers after a failed sync
    // would show 99 instead of 42.
    script->balances.onchain_total_sats = 99;
    EXPECT_EQ(run(NodeCommand::Sync{}),
              std::vector<std::string>{"Error(Синхронизация не удалась: esplora: connection refused)"});
    EXPECT_EQ(worker->snapshot().onchain_total_sats, 42u);
}

TEST_F(NodeLifecycle, ThePeriodicSyncPublishesOnlyARunningNodeAndFailsSilently) {
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    start();

    // The sync itself would succeed, so it is only the node not running that keeps the snapshot
    // back.
    script->running = false;
    clock->advance(30s);
    settle();
    EXPECT_TRUE(take_events().empty());

    script->running = true;
    // The same failure would give an error event if the user had asked for the sync; on the timer
    // it is dropped.
    script->sync = ln::fail("timeout");
    clock->advance(30s);
    settle();
    EXPECT_TRUE(take_events().empty());

    // Shows that 30 s really does bring a sync round, without which the two silent rounds above
    // would prove nothing. Success is quiet as well: a snapshot and no Info.
    script->sync = {};
    clock->advance(30s);
    settle();
    EXPECT_EQ(take_event_names(), std::vector<std::string>{"Snapshot(Running)"});
}

}  // namespace
}  // namespace korvalt::testing
