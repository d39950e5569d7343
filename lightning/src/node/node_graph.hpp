// The node's network graph: loaded from the store when the node is built and, when a Rapid
// Gossip Sync server is set, refreshed from it on a thread of its own (at start, then hourly).
// Each refresh fetches and applies on the side, writes the graph and its timestamp in one store
// write, then swaps it in; readers hold the graph they got for as long as they need it. Gossip
// from peers comes in small batches, often: it is swapped in at once and written at most once
// per SAVE_INTERVAL (and when the graph stops), since each write is the whole graph.
#pragma once

#include "crypto/hash.hpp"
#include "gossip/network_graph.hpp"
#include "node/rgs_sync.hpp"
#include "lightning/result.hpp"
#include "store/node_store.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace ln {

class NodeGraph {
public:
    using Log = std::function<void(std::string_view)>;
    //! Unix time now (a test may set the clock).
    using Clock = std::function<std::uint32_t()>;

    static constexpr std::chrono::seconds REFRESH_INTERVAL{3600};
    static constexpr std::chrono::seconds RETRY_INTERVAL{600};
    //! Gossip taken from peers reaches the store at most this often.
    static constexpr std::chrono::seconds SAVE_INTERVAL{60};

    //! Opens a store connection of its own in `storage_dir` and loads the graph kept there; a
    //! damaged one is logged and the node starts with an empty graph. Fails when the store
    //! cannot be opened.
    static Result<std::unique_ptr<NodeGraph>> open(const std::filesystem::path& storage_dir,
                                                   std::optional<std::string> rgs_url,
                                                   const crypto::Bytes32& chain_hash, Log log, Clock clock);
    ~NodeGraph();
    NodeGraph(const NodeGraph&) = delete;
    NodeGraph& operator=(const NodeGraph&) = delete;

    //! Starts refreshing from the RGS server (nothing without one). Stopping cancels a fetch in
    //! progress, waits for the refresh to end and stores gossip not yet stored.
    void start();
    void stop();

    std::shared_ptr<const gossip::NetworkGraph> graph() const;
    //! The graph, waiting up to `limit` for a first refresh when an RGS server is set and the
    //! graph is still empty.
    std::shared_ptr<const gossip::NetworkGraph> wait_for_graph(std::chrono::milliseconds limit) const;

    //! One refresh: fetch what changed since the last snapshot, apply it, prune, store, swap in.
    //! On any failure the graph stays as it was.
    Result<void> refresh();

    //! Drops what went stale by now (BOLT 7's two weeks) and stores the result, for the times
    //! the server has nothing new; a graph with nothing stale is left alone.
    Result<void> prune();

    //! Gossip checked by the node's gossip loop: applied on the side and swapped in, stored when
    //! the last write is SAVE_INTERVAL old (else by a later save_if_due). Returns how many
    //! entries changed the graph; on a failure to apply the graph stays as it was. A failed
    //! write keeps the graph swapped in and is tried again by the next save.
    Result<std::size_t> apply_gossip(const gossip::GossipBatch& batch);
    //! Stores gossip taken since the last write, if that write is SAVE_INTERVAL old.
    Result<void> save_if_due();
    //! Stores gossip taken since the last write now.
    Result<void> save_now();

    //! Forgets channels whose funding output was spent, and stores the result; returns how
    //! many the graph held.
    Result<std::size_t> remove_closed(std::span<const std::uint64_t> short_channel_ids);

    //! Why the last refresh failed, until one succeeds.
    std::optional<std::string> last_error() const;

private:
    NodeGraph(store::NodeStore store, std::unique_ptr<gossip::RgsSource> source, Log log, Clock clock)
        : store_(std::move(store)),
          source_(std::move(source)),
          log_(std::move(log)),
          clock_(std::move(clock)) {}
    void run();
    //! With refresh_mutex_ held: stores the graph if it has unsaved gossip (and, unless `now_due`,
    //! the last write is SAVE_INTERVAL old).
    Result<void> save_unsaved(bool now_due);
    //! With refresh_mutex_ held: stores `graph` as the whole graph.
    Result<void> save(const gossip::NetworkGraph& graph);

    store::NodeStore store_;
    std::unique_ptr<gossip::RgsSource> source_;  // none without a server
    Log log_;
    Clock clock_;

    //! One refresh at a time: each builds on the graph the previous one left.
    std::mutex refresh_mutex_;
    // Under refresh_mutex_: gossip swapped in but not stored, and when the store was last written.
    bool unsaved_ = false;
    std::optional<std::uint32_t> saved_at_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const gossip::NetworkGraph> graph_ = std::make_shared<gossip::NetworkGraph>();
    std::optional<std::string> last_error_;
    bool refreshed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ln
