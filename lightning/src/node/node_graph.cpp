/*
 * Keeps one network graph as an immutable snapshot behind a shared pointer, and replaces it
 * whenever a server snapshot, a gossip batch, a prune or a channel removal changes it. Writers
 * hold refresh_mutex_ throughout, copy or build from the current graph, then take mutex_ just to
 * publish the result, so readers go on with the old graph during a slow fetch or store. The lock
 * order is refresh_mutex_ first, then mutex_. With a server set, start() runs a thread that
 * refreshes periodically; stop() ends it and writes gossip not yet stored.
 */
#include "node/node_graph.hpp"

namespace ln {

Result<std::unique_ptr<NodeGraph>> NodeGraph::open(const std::filesystem::path& storage_dir,
                                                   std::optional<std::string> rgs_url,
                                                   const crypto::Bytes32& chain_hash, Log log, Clock clock) {
    auto store = store::NodeStore::open(storage_dir);
    if (!store) return fail("could not open the node store for the network graph: " + store.error().message);
    std::unique_ptr<gossip::RgsSource> source;
    if (rgs_url) source = std::make_unique<gossip::RgsSource>(*rgs_url, chain_hash);
    std::unique_ptr<NodeGraph> graph(
        new NodeGraph(std::move(*store), std::move(source), std::move(log), std::move(clock)));
    // A graph that fails to load is not fatal, unlike a store that fails to open: the node starts
    // without it.
    auto loaded = graph->store_.load_network_graph();
    if (!loaded) {
        graph->log_("network graph: starting empty: " + loaded.error().message);
    } else if (*loaded) {
        graph->graph_ = std::make_shared<gossip::NetworkGraph>(std::move(**loaded));
    }
    return graph;
}

NodeGraph::~NodeGraph() { stop(); }

void NodeGraph::start() {
    std::lock_guard lock(mutex_);
    // Without a source there is nothing to fetch, so no thread runs; a second start while the
    // thread exists does nothing.
    if (!source_ || thread_.joinable()) return;
    stopping_ = false;
    source_->resume();
    thread_ = std::thread([this] { run(); });
}

void NodeGraph::stop() {
    {
        // Set under the lock so that run() cannot check the flag, miss the change and then sleep
        // through the notification. The lock is released before the join because the thread needs
        // mutex_ to finish.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    // A snapshot on its way over a slow link must not hold up the node's stop.
    if (source_) source_->cancel();
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // After the join no refresh of the thread can follow this save. It ignores the save interval,
    // and a repeated stop() finds nothing unsaved and writes nothing.
    if (auto saved = save_now(); !saved)
        log_("network graph: could not store gossip: " + saved.error().message);
}

void NodeGraph::run() {
    for (;;) {
        const bool refreshed = refresh().has_value();
        // Without a new snapshot the graph held keeps ageing, so its stale entries are dropped
        // here before the shorter or longer wait.
        if (!refreshed) (void)prune();
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, refreshed ? REFRESH_INTERVAL : RETRY_INTERVAL,
                              [this] { return stopping_; }))
            return;
    }
}

Result<void> NodeGraph::refresh() {
    if (!source_) return fail("no Rapid Gossip Sync server is set");
    std::lock_guard refreshing(refresh_mutex_);
    const auto current = graph();
    auto updated = [&]() -> Result<gossip::NetworkGraph> {
        // A graph stored with a latest-seen from ahead of our clock (before such snapshots were
        // refused) would ask for nothing until then: it asks for everything instead.
        auto since = current->rgs_timestamp();
        // The comparison comes first so that the difference is taken only when since is the
        // larger.
        if (const auto now = clock_(); since > now && since - now > gossip::MAX_RGS_CLOCK_AHEAD_SECONDS)
            since = 0;
        auto snapshot = source_->fetch(since);
        if (!snapshot) return std::unexpected(snapshot.error());
        auto next = gossip::graph_with_snapshot(*current, *snapshot, clock_());
        if (!next) return std::unexpected(next.error());
        // Stored first: the timestamp of the next request must never run ahead of the stored graph.
        if (auto saved = save(*next); !saved) return std::unexpected(saved.error());
        return next;
    }();
    std::lock_guard lock(mutex_);
    // Set on failure too, so wait_for_graph() stops waiting after the first attempt, whatever its
    // outcome.
    refreshed_ = true;
    if (!updated) {
        last_error_ = updated.error().message;
        log_("network graph: refresh failed: " + updated.error().message);
        changed_.notify_all();
        return std::unexpected(updated.error());
    }
    log_("network graph: " + std::to_string(updated->nodes().size()) + " nodes, " +
         std::to_string(updated->channels().size()) + " channels as of " +
         std::to_string(updated->rgs_timestamp()));
    graph_ = std::make_shared<const gossip::NetworkGraph>(std::move(*updated));
    last_error_.reset();
    changed_.notify_all();
    return {};
}

Result<void> NodeGraph::prune() {
    std::lock_guard refreshing(refresh_mutex_);
    auto pruned = *graph();
    if (pruned.prune_stale(clock_()) == 0) return {};
    // Stored before it is published: if the save fails, the unpruned graph stays in use.
    if (auto saved = save(pruned); !saved) return saved;
    log_("network graph: pruned to " + std::to_string(pruned.channels().size()) + " channels");
    std::lock_guard lock(mutex_);
    graph_ = std::make_shared<const gossip::NetworkGraph>(std::move(pruned));
    return {};
}

Result<std::size_t> NodeGraph::apply_gossip(const gossip::GossipBatch& batch) {
    std::lock_guard refreshing(refresh_mutex_);
    auto next = *graph();
    auto changed = next.apply(batch);
    if (!changed) return changed;
    if (*changed == 0) return changed;
    {
        std::lock_guard lock(mutex_);
        // Gossip is published before it is stored, unlike the other changes, so frequent batches
        // need not each write the whole graph. A failed save is only logged and the call still
        // returns its count.
        graph_ = std::make_shared<const gossip::NetworkGraph>(std::move(next));
        changed_.notify_all();
    }
    unsaved_ = true;
    if (auto saved = save_unsaved(false); !saved)
        log_("network graph: could not store gossip: " + saved.error().message);
    return changed;
}

Result<void> NodeGraph::save_if_due() {
    std::lock_guard refreshing(refresh_mutex_);
    return save_unsaved(false);
}

Result<void> NodeGraph::save_now() {
    std::lock_guard refreshing(refresh_mutex_);
    return save_unsaved(true);
}

Result<void> NodeGraph::save_unsaved(bool now_due) {
    if (!unsaved_) return {};
    const auto now = clock_();
    // Due on the first save, after the interval, or when the clock went back: last saved at 1000
    // and now 990 saves at once.
    const bool due = now_due || !saved_at_ || now < *saved_at_ ||
                     now - *saved_at_ >= static_cast<std::uint32_t>(SAVE_INTERVAL.count());
    if (!due) return {};
    auto saved = save(*graph());
    if (!saved) saved_at_ = now;  // tried again an interval later, not on every batch
    return saved;
}

// Callers hold refresh_mutex_ and pass the current graph or one built from it, so gossip applied
// earlier is included and unsaved_ can be cleared.
Result<void> NodeGraph::save(const gossip::NetworkGraph& graph) {
    if (auto saved = store_.save_network_graph(graph); !saved) return saved;
    unsaved_ = false;
    saved_at_ = clock_();
    return {};
}

Result<std::size_t> NodeGraph::remove_closed(std::span<const std::uint64_t> short_channel_ids) {
    std::lock_guard refreshing(refresh_mutex_);
    auto next = *graph();
    std::size_t removed = 0;
    // Counts just the ids actually removed: three ids of which two were in the graph give 2, and
    // none gives 0 without a write.
    for (const auto scid : short_channel_ids) removed += next.remove_closed_channel(scid) ? 1 : 0;
    if (removed == 0) return removed;
    if (auto saved = save(next); !saved) return std::unexpected(saved.error());
    log_("network graph: " + std::to_string(removed) + " closed channels removed");
    std::lock_guard lock(mutex_);
    graph_ = std::make_shared<const gossip::NetworkGraph>(std::move(next));
    return removed;
}

std::shared_ptr<const gossip::NetworkGraph> NodeGraph::graph() const {
    std::lock_guard lock(mutex_);
    return graph_;
}

std::shared_ptr<const gossip::NetworkGraph> NodeGraph::wait_for_graph(std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    // Waits only while the graph is empty and a server is set. The result may still be empty,
    // after the limit, a failed first refresh or a stop.
    if (source_ && graph_->channels().empty())
        changed_.wait_for(lock, limit, [this] { return refreshed_ || stopping_; });
    return graph_;
}

std::optional<std::string> NodeGraph::last_error() const {
    std::lock_guard lock(mutex_);
    return last_error_;
}

}  // namespace ln
