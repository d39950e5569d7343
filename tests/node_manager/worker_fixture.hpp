// A worker on a manual clock with a fake node, run step by step on the test's own thread.
#pragma once

#include "fake_node.hpp"
#include "loopback_http_server.hpp"
#include "node_manager/node_worker.hpp"
#include "../temp_dir.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace korvalt::testing {

// Inline, so that the test files including this header share one definition.
inline const std::string PRICE_PATH = "/api/v3/simple/price?ids=bitcoin&vs_currencies=usd";

//! A short, readable name for an event, for comparing sequences.
inline std::string describe(const NodeEvent& event) {
    // Each branch returns for one event type, chosen at compile time. A new kind of NodeEvent
    // needs its own branch here, or tests that receive it have no name to compare.
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, NodeEvent::Snapshot>) {
                switch (e.snapshot.status.kind) {
                    case NodeStatus::Kind::Stopped: return "Snapshot(Stopped)";
                    case NodeStatus::Kind::Starting: return "Snapshot(Starting)";
                    case NodeStatus::Kind::Running: return "Snapshot(Running)";
                    case NodeStatus::Kind::Error: return "Snapshot(Error: " + e.snapshot.status.error_text + ")";
                }
                return "Snapshot(?)";
            }
            if constexpr (std::is_same_v<T, NodeEvent::InvoiceCreated>) return "InvoiceCreated(" + e.invoice + ")";
            if constexpr (std::is_same_v<T, NodeEvent::AddressGenerated>) return "AddressGenerated(" + e.address + ")";
            if constexpr (std::is_same_v<T, NodeEvent::PaymentSent>) return "PaymentSent(" + e.payment_id + ")";
            // The failure kind is printed as its number, so expected strings depend on the order
            // of that enum.
            if constexpr (std::is_same_v<T, NodeEvent::PaymentRefused>)
                return "PaymentRefused(" + std::to_string(static_cast<int>(e.failure.kind)) + ": " + e.failure.message + ")";
            if constexpr (std::is_same_v<T, NodeEvent::Error>) return "Error(" + e.text + ")";
            if constexpr (std::is_same_v<T, NodeEvent::Info>) return "Info(" + e.text + ")";
        },
        event.value);
}

// Joins a NodeWorker to both queues, a fake launcher, a manual clock and a local price server. No
// thread is started: the worker moves when a test calls settle or run, which makes the order of
// events repeatable. Script and log are shared with the launcher, so a test can change answers and
// read calls while the worker owns the launcher.
class WorkerFixture : public ::testing::Test {
protected:
    WorkerFixture() {
        auto [command_tx, command_rx] = make_queue<NodeCommand>();
        auto [event_tx, event_rx] = make_queue<NodeEvent>();
        commands = std::move(command_tx);
        events = std::move(event_rx);
        auto launcher_owned = std::make_unique<FakeLauncher>(script, log, clock);
        // Taken before the unique_ptr is moved into the worker. It is a plain view that stays
        // valid as long as the worker keeps its launcher.
        launcher = launcher_owned.get();
        // The wake callback captures this, so the worker must not outlive the fixture.
        worker = std::make_unique<NodeWorker>(WorkerSetup{
            .commands = std::move(command_rx),
            .events = std::move(event_tx),
            .data_dir = dir.path(),
            .launcher = std::move(launcher_owned),
            .price_url = price_server.url(PRICE_PATH),
            .wake = [this] { ++wakes; },
            .clock = clock,
        });
    }

    //! Runs the worker until nothing is ready at the current manual time.
    void settle() {
        // run_one returns false when nothing is due. Time does not pass by itself here, so
        // periodic work cannot keep this loop going.
        while (worker->run_one()) {
        }
    }

    //! Every event sent since the last call, taken off the queue.
    std::vector<NodeEvent> take_events() {
        std::vector<NodeEvent> out;
        while (auto e = events.try_receive()) out.push_back(std::move(*e));
        return out;
    }
    std::vector<std::string> take_event_names() {
        std::vector<std::string> names;
        for (const auto& e : take_events()) names.push_back(describe(e));
        return names;
    }

    //! Runs one command to completion and returns the events it sent.
    std::vector<std::string> run(NodeCommand command) {
        // Events left over from earlier work come back too, so a test that wants just this
        // command's events calls take_events first.
        commands.send(std::move(command));
        settle();
        return take_event_names();
    }

    TempDir dir;
    // Answers 503 with an empty body, which yields no price. Start-up then adds no price event
    // unless a test sets another response.
    LoopbackHttpServer price_server{http_response(503, "")};
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<FakeNodeScript> script = std::make_shared<FakeNodeScript>();
    std::shared_ptr<FakeNodeLog> log = std::make_shared<FakeNodeLog>();
    FakeLauncher* launcher = nullptr;
    CommandSender commands;
    EventReceiver events;
    // A plain int is enough, because the worker calls back on the test's own thread.
    int wakes = 0;
    // Declared last so that it is destroyed first, while the directory, price server, clock and
    // wake counter it uses still exist.
    std::unique_ptr<NodeWorker> worker;
};

}  // namespace korvalt::testing
