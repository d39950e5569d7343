/*
 * Hands the window its news: an event goes out through the sender first, and only then is the
 * window woken, so the result is already waiting when it draws.
 */
#include "node_manager/worker_context.hpp"

namespace korvalt {

WorkerContext::WorkerContext(EventSender events, std::function<void()> wake, std::filesystem::path data_dir,
                             std::unique_ptr<NodeLauncher> launcher, PriceFeed price_feed,
                             std::shared_ptr<const WorkerClock> clock)
    : events_(std::move(events)),
      wake_(std::move(wake)),
      data_dir_(std::move(data_dir)),
      launcher_(std::move(launcher)),
      price_feed_(std::move(price_feed)),
      clock_(clock ? std::move(clock) : std::make_shared<SystemWorkerClock>()) {}

NodeSnapshot WorkerContext::copy_snapshot() const {
    std::lock_guard lock(snapshot_mutex_);
    return snapshot_;
}

// The mutex is held only while copying, so neither the send nor the wake-up runs under it.
void WorkerContext::publish() { send(NodeEvent::Snapshot{copy_snapshot()}); }

void WorkerContext::send(NodeEvent event) {
    if (events_.send(std::move(event)) && wake_) wake_();
}

}  // namespace korvalt
