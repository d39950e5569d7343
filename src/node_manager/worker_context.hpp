// The worker's private state shared by its handlers: the node (when one runs), the snapshot
// behind its mutex, and the ways to tell the window (events followed by a wake-up).
#pragma once

#include "node_manager/node_api.hpp"
#include "node_manager/price_feed.hpp"
#include "node_manager/protocol.hpp"
#include "node_manager/worker_clock.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace korvalt {

//! Everything the application gives the worker when it starts it.
struct WorkerSetup {
    CommandReceiver commands;
    EventSender events;
    std::filesystem::path data_dir;
    std::unique_ptr<NodeLauncher> launcher;
    std::string price_url = std::string(COINGECKO_PRICE_URL);
    //! Called after every event sent, so that an idle window draws the result at once.
    std::function<void()> wake;
    //! Null means the system clock.
    std::shared_ptr<const WorkerClock> clock;
};

class WorkerContext {
public:
    WorkerContext(EventSender events, std::function<void()> wake, std::filesystem::path data_dir,
                  std::unique_ptr<NodeLauncher> launcher, PriceFeed price_feed,
                  std::shared_ptr<const WorkerClock> clock);

    //! Runs `change` on the snapshot under its mutex; `change` must not wait on anything.
    template <class F>
    void update_snapshot(F&& change) {
        std::lock_guard lock(snapshot_mutex_);
        change(snapshot_);
    }
    NodeSnapshot copy_snapshot() const;

    //! Sends a deep copy of the snapshot to the window.
    void publish();
    //! Sends an event (a gone window is ignored) and wakes the window.
    void send(NodeEvent event);
    void send_error(std::string text) { send(NodeEvent::Error{std::move(text)}); }
    void send_info(std::string text) { send(NodeEvent::Info{std::move(text)}); }

    bool has_node() const { return node_ != nullptr; }
    NodeApi& node() { return *node_; }
    void keep_node(std::unique_ptr<NodeApi> node) { node_ = std::move(node); }
    std::unique_ptr<NodeApi> take_node() { return std::move(node_); }

    //! Records which wallet (network and node key) the snapshot's data now comes from; true when
    //! it is another wallet than the one before (or the first).
    bool note_wallet(std::string identity) {
        const bool changed = identity != wallet_identity_;
        wallet_identity_ = std::move(identity);
        return changed;
    }

    NodeLauncher& launcher() { return *launcher_; }
    const std::filesystem::path& data_dir() const { return data_dir_; }
    const PriceFeed& price_feed() const { return price_feed_; }
    const WorkerClock& clock() const { return *clock_; }

private:
    EventSender events_;
    std::function<void()> wake_;
    std::filesystem::path data_dir_;
    std::unique_ptr<NodeLauncher> launcher_;
    PriceFeed price_feed_;
    std::shared_ptr<const WorkerClock> clock_;
    std::unique_ptr<NodeApi> node_;
    std::string wallet_identity_;

    mutable std::mutex snapshot_mutex_;
    NodeSnapshot snapshot_;
};

}  // namespace korvalt
