// The node's network graph: loaded from the store when the node is built and, when a Rapid
// Gossip Sync server is set, refreshed from it on a thread of its own (at start, then hourly).
// Each refresh fetches and applies on the side, writes the graph and its timestamp in one store
// write, then swaps it in; readers hold the graph they got for as long as they need it.
#pragma once

#include "crypto/hash.hpp"
#include "gossip/network_graph.hpp"
#include "gossip/rgs_sync.hpp"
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
    //! progress and waits for the refresh to end.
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

    //! Gossip checked by the node's gossip loop: applied on the side, stored (graph and
    //! timestamp in one write), then swapped in. Returns how many entries changed the graph;
    //! on a failure the graph stays as it was.
    Result<std::size_t> apply_gossip(const gossip::GossipBatch& batch);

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

    store::NodeStore store_;
    std::unique_ptr<gossip::RgsSource> source_;  // none without a server
    Log log_;
    Clock clock_;

    //! One refresh at a time: each builds on the graph the previous one left.
    std::mutex refresh_mutex_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::shared_ptr<const gossip::NetworkGraph> graph_ = std::make_shared<gossip::NetworkGraph>();
    std::optional<std::string> last_error_;
    bool refreshed_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace ln
