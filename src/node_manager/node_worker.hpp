// The node worker: a thread that owns the node, takes commands from the window one at a time,
// syncs a running node every 30 s and fetches the BTC price every 120 s.
#pragma once

#include "node_manager/periodic_timer.hpp"
#include "node_manager/protocol.hpp"
#include "node_manager/worker_context.hpp"

#include <chrono>
#include <random>

namespace korvalt {

inline constexpr std::chrono::seconds REFRESH_PERIOD{30};
inline constexpr std::chrono::seconds PRICE_PERIOD{120};

class NodeWorker {
public:
    //! Creates the snapshot (status Stopped, no node) and both timers, which are due at once.
    explicit NodeWorker(WorkerSetup setup);

    //! Handles one ready source (a command, a refresh tick or a price tick), examining them from
    //! a random starting point. False when none was ready. Never waits except inside a handler.
    bool run_one();

    //! The loop of the worker thread: handle what is ready, otherwise sleep until a command
    //! arrives or the next tick is due. Never returns; a closed command queue only leaves the
    //! timers.
    [[noreturn]] void run_forever();

    //! The earliest time a timer is due.
    WorkerClock::TimePoint next_tick() const;

    //! A copy of the worker's snapshot (for tests and diagnostics).
    NodeSnapshot snapshot() const { return ctx_.copy_snapshot(); }

private:
    void dispatch(NodeCommand command);

    CommandReceiver commands_;
    WorkerContext ctx_;
    PeriodicTimer refresh_timer_;
    PeriodicTimer price_timer_;
    std::minstd_rand random_;
};

//! Starts the worker on its own detached thread, which lives as long as the process.
void start_node_worker(WorkerSetup setup);

}  // namespace korvalt
