/*
 * Tests the worker's loop: periodic refresh and price ticks, the order of commands, and the
 * refusals that depend on whether a node runs. The fixture tests step a manual clock, so timing is
 * exact and a long delay costs nothing. Progress is judged by the fake node's call log, the count
 * of price requests and the events sent. The last test starts the worker on its own thread and has
 * to poll for results.
 */
#include "storage/seed_vault.hpp"
#include "worker_fixture.hpp"

#include <atomic>
#include <chrono>
#include <thread>

namespace korvalt::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view PHRASE =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";

class WorkerLoop : public WorkerFixture {
protected:
    // Seals a seed, starts the node and throws away the events, so that a test sees just what
    // follows. The ASSERTs here leave this helper but not the calling test.
    void start_node() {
        ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
        commands.send(NodeCommand::Start{ln::SecureString("pw")});
        settle();
        ASSERT_EQ(worker->snapshot().status, NodeStatus::running());
        take_events();
    }
    std::size_t syncs() const { return std::count(log->calls.begin(), log->calls.end(), "sync"); }
};

TEST_F(WorkerLoop, AtStartThePriceIsFetchedAndTheRefreshFindsNoNode) {
    price_server.set_response(http_response(200, R"({"bitcoin":{"usd":64000}})"));
    settle();
    const auto events = take_events();
    // Both ticks are due at time zero, but the refresh has no node to read and sends nothing, so
    // the one event comes from the price.
    ASSERT_EQ(events.size(), 1u);
    const auto& snapshot = events[0].get_if<NodeEvent::Snapshot>()->snapshot;
    EXPECT_EQ(snapshot.btc_usd_price, 64000.0);
    EXPECT_EQ(snapshot.status, NodeStatus::stopped());
    EXPECT_TRUE(log->calls.empty());
    EXPECT_EQ(price_server.requests().size(), 1u);
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(worker->run_one());  // nothing is due until the next period
}

TEST_F(WorkerLoop, MissedTicksFireOnceAndTheScheduleKeepsToWholePeriods) {
    settle();
    // The ticks are counted from this moment, the time at which the worker first ran.
    const auto origin = clock->now();
    start_node();
    EXPECT_EQ(worker->next_tick(), origin + 30s);

    clock->advance(29s);
    settle();
    // One second short of the period, so nothing may fire yet.
    EXPECT_EQ(syncs(), 0u);

    clock->advance(1s);
    settle();
    EXPECT_EQ(syncs(), 1u);
    EXPECT_EQ(take_event_names(), std::vector<std::string>{"Snapshot(Running)"});

    // Busy from 30 s to 125 s: the refresh ticks of 60, 90 and 120 s collapse into one, the
    // price tick of 120 s fires once, and both return to their schedules.
    clock->advance(95s);
    settle();
    EXPECT_EQ(syncs(), 2u);
    EXPECT_EQ(price_server.requests().size(), 3u);  // at 0 s, after the start, at 125 s
    // The next multiple of 30 s after 125 s is 150 s. Counting a new period from the late run
    // would give 155 s, and the schedule would drift a little with each delay.
    EXPECT_EQ(worker->next_tick(), origin + 150s);
}

TEST_F(WorkerLoop, CommandsSentDuringALongStartRunAfterItInOrder) {
    ASSERT_TRUE(SeedVault::seal(dir.path(), PHRASE, "pw"));
    settle();
    take_events();
    // The start takes 100 s of manual time, which passes the refresh ticks of 30, 60 and 90 s.
    launcher->start_time = 100s;
    commands.send(NodeCommand::Start{ln::SecureString("pw")});
    commands.send(NodeCommand::Sync{});
    commands.send(NodeCommand::NewAddress{});
    settle();

    std::vector<std::string> results;
    // Snapshots are left out, since the test is about the order of command results and not about
    // when refreshes fall between them.
    for (auto& name : take_event_names()) {
        if (!name.starts_with("Snapshot")) results.push_back(name);
    }
    EXPECT_EQ(results, (std::vector<std::string>{"Info(⚡ Узел запущен)", "Info(Кошелёк синхронизирован)",
                                                 "AddressGenerated(bcrt1qfakeaddress)"}));
    EXPECT_EQ(syncs(), 2u);  // the Sync command and one refresh tick for the three missed
    EXPECT_EQ(price_server.requests().size(), 2u);  // at 0 s and after the start
}

TEST_F(WorkerLoop, StopWithNoNodeStillReports) {
    settle();
    take_events();
    wakes = 0;
    EXPECT_EQ(run(NodeCommand::Stop{}), (std::vector<std::string>{"Snapshot(Stopped)", "Info(Узел остановлен)"}));
    // One wake-up for each of the two events.
    EXPECT_EQ(wakes, 2);
    EXPECT_TRUE(log->calls.empty());
}

TEST_F(WorkerLoop, CommandsThatNeedANodeRefuseWithoutOne) {
    settle();
    take_events();
    // The arguments are not valid: "02" is no full key and "lnbcrt1x" no real invoice. Getting the
    // same "not running" error for each shows that the node is checked before the arguments are.
    const NodeCommand commands_needing_a_node[] = {
        NodeCommand::Sync{},
        NodeCommand::OpenChannel{.node_id = "02", .address = "1.2.3.4:9735", .amount_sats = 100000},
        NodeCommand::CloseChannel{.channel_id = "0", .counterparty_node_id = "02"},
        NodeCommand::PayInvoice{.invoice = "lnbcrt1x"},
        NodeCommand::CreateInvoice{.description = "x"},
        NodeCommand::SendOnchain{.address = "bcrt1qx", .amount_sats = 1},
        NodeCommand::NewAddress{},
    };
    for (const auto& command : commands_needing_a_node) {
        EXPECT_EQ(run(command), std::vector<std::string>{"Error(Узел не запущен)"}) << command.value.index();
    }
    EXPECT_TRUE(log->calls.empty());
    EXPECT_EQ(worker->snapshot().status, NodeStatus::stopped());
}

TEST_F(WorkerLoop, StartWhileRunningOnlyRefuses) {
    settle();
    start_node();
    EXPECT_EQ(run(NodeCommand::Start{ln::SecureString("pw")}), std::vector<std::string>{"Error(Узел уже запущен)"});
    // The second Start did not reach the launcher, and the running node was left as it was.
    EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "launch"), 1);
    EXPECT_EQ(worker->snapshot().status, NodeStatus::running());
}

TEST_F(WorkerLoop, TimersGoOnAfterTheWindowDropsItsCommandSender) {
    settle();
    // Replaces the only sender, which closes the command queue. The worker must take that as "no
    // more commands" and not as a reason to stop its timers.
    commands = CommandSender{};
    clock->advance(120s);
    settle();
    // One request at time zero and one for the tick at 120 s.
    EXPECT_EQ(price_server.requests().size(), 2u);
}

TEST(WorkerThread, AnswersCommandsAndWakesTheWindow) {
    auto [command_tx, command_rx] = make_queue<NodeCommand>();
    auto [event_tx, event_rx] = make_queue<NodeEvent>();
    // The callback holds its own share of the counter, so the counter stays valid even if the
    // worker thread is still running when the test returns.
    auto wakes = std::make_shared<std::atomic<int>>(0);
    std::string dead_url;
    {
        // Gives an address with no server behind it. The price fetch then fails and adds no
        // snapshot to the two events expected below.
        LoopbackHttpServer gone;
        dead_url = gone.url(PRICE_PATH);
    }
    start_node_worker(WorkerSetup{
        .commands = std::move(command_rx),
        .events = std::move(event_tx),
        .data_dir = std::filesystem::temp_directory_path(),
        .launcher = std::make_unique<FakeLauncher>(std::make_shared<FakeNodeScript>(),
                                                   std::make_shared<FakeNodeLog>()),
        .price_url = dead_url,
        .wake = [wakes] { ++*wakes; },
        .clock = nullptr,
    });
    command_tx.send(NodeCommand::Stop{});

    std::vector<std::string> names;
    // A limit for the polling loop, so a worker that does not answer fails the test and does not
    // hang it.
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    // The wake-up follows each send, so it may trail the event the test has already taken.
    while ((names.size() < 2 || wakes->load() < 2) && std::chrono::steady_clock::now() < give_up) {
        if (auto event = event_rx.try_receive()) {
            names.push_back(describe(*event));
        } else {
            std::this_thread::sleep_for(1ms);
        }
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Snapshot(Stopped)", "Info(Узел остановлен)"}));
    EXPECT_GE(wakes->load(), 2);
}

}  // namespace
}  // namespace korvalt::testing
