// Gossip between the node and its peers, on a loop of its own (the peer loop only decodes and
// counts; the funding lookups here wait on the chain source). Without a Rapid Gossip Sync server
// the graph is learnt from peers that offer gossip_queries: on connecting we send a
// gossip_timestamp_filter and a query_channel_range, then query_short_channel_ids in batches for
// what we lack, each batch no larger than the funding lookups we may make. What peers send is
// rate limited per peer (answers to our own queries only within what we asked and a deadline of
// ours), checked (signatures, chain, funding output on the chain, unspent) and gathered; each
// flush swaps it into the graph and relays what it brought to the peers whose filter asks for
// it. Peers' queries and filters are answered from the signed messages we hold, paced by a byte
// budget per peer.
#pragma once

#include "bitcoin/script.hpp"
#include "crypto/hash.hpp"
#include "gossip/funding_cache.hpp"
#include "gossip/gossip_inbox.hpp"
#include "gossip/network_graph.hpp"
#include "gossip/rate_limiter.hpp"
#include "gossip/short_ids.hpp"
#include "lightning/result.hpp"
#include "node/node_graph.hpp"
#include "peer/message_router.hpp"
#include "peer/peer_directory.hpp"
#include "wire/messages.hpp"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

namespace ln {

//! The output a short channel id points at, as the chain shows it.
struct FundingOutput {
    bitcoin::Script script_pubkey;
    std::uint64_t value_sats = 0;
    bool spent = false;
};

namespace chain {
class EsploraClient;
}

class NodeGossip {
public:
    using Log = std::function<void(std::string_view)>;
    using Clock = std::function<std::uint32_t()>;
    //! Finds the output at a short channel id (block at height → transaction at index → output)
    //! and whether it is spent. Called on the gossip loop; it may wait on the network.
    using FundingLookup = std::function<Result<FundingOutput>(std::uint64_t short_channel_id)>;

    struct Settings {
        crypto::Bytes32 chain_hash{};
        //! Learn the graph from peers (no RGS server is set).
        bool sync_from_peers = true;
        gossip::RateLimits limits{};
        //! Short channel ids per query_short_channel_ids.
        std::size_t query_batch = 500;
        std::chrono::milliseconds flush_interval{500};
        //! Funding lookups (each a few requests to the chain source) per second and at once, for
        //! one peer's announcements and for all peers'. A batch of our queries asks no more ids
        //! than may be looked up; an announcement past the budget is dropped.
        double peer_lookups_per_second = 10;
        double peer_lookup_burst = 50;
        double lookups_per_second = 20;
        double lookup_burst = 100;
        //! What we send one peer in answer to its queries and its filter, per second and at most
        //! ahead; the rest waits for the budget to refill.
        double reply_bytes_per_second = 256 * 1024;
        double reply_burst_bytes = 512 * 1024;
        //! Gossip waiting for this loop, per peer and in all; more is dropped.
        std::size_t inbox_bytes_per_peer = std::size_t{1} << 20;
        std::size_t inbox_bytes = std::size_t{8} << 20;
        //! How long a peer has to answer our query_channel_range in full, and each of our
        //! query_short_channel_ids; past it the sync with that peer ends.
        std::chrono::milliseconds range_sync_time{std::chrono::minutes(2)};
        std::chrono::milliseconds query_reply_time{std::chrono::minutes(2)};
        //! Short channel ids one peer's range replies may list.
        std::size_t max_range_ids = gossip::MAX_RANGE_IDS;
    };

    NodeGossip(Settings settings, NodeGraph& graph, peer::PeerDirectory& peers, FundingLookup lookup, Log log,
               Clock clock);
    ~NodeGossip();
    NodeGossip(const NodeGossip&) = delete;
    NodeGossip& operator=(const NodeGossip&) = delete;

    //! Also told of the channel_updates a peer sends within its allowance and not dated far
    //! ahead of our clock (on the gossip loop): a private channel's peer sends its policy to us
    //! alone.
    using UpdateListener = std::function<void(const peer::PeerMessage&, const wire::ChannelUpdate&)>;
    //! Registers the gossip messages and peer events on `router`. Messages are counted into the
    //! gossip inbox on the peer loop and handled on the gossip loop; they never hold the
    //! connection's read budget.
    void attach(peer::MessageRouter& router, UpdateListener also_updates = nullptr);
    void start();
    //! Flushes what was gathered, then ends the loop.
    void stop();

    //! A message of ours (a channel_announcement of our channel, our channel_update or
    //! node_announcement), already signed: checked like a peer's, taken into the graph with the
    //! next flush and relayed. `funding_sats` is the channel's capacity for an announcement.
    void announce_own(std::vector<std::uint8_t> message, std::uint64_t funding_sats = 0);

    //! A channel whose funding output is spent (one of ours that closed): out of the graph.
    void forget_closed(std::uint64_t short_channel_id);

    //! Runs `f` on the gossip loop and waits for it (tests, and callers that need the state).
    void run_sync(std::function<void()> f);
    //! Applies what was gathered now (tests; the loop does it on its own).
    void flush_now();
    //! The hourly upkeep now (tests): prune, and look for spent fundings.
    void upkeep_now();
    //! Gossip messages dropped because the inbox was full (tests, diagnostics).
    std::size_t inbox_dropped() const { return inbox_->dropped(); }

private:
    struct PeerState;
    struct HeldChannel;

    void on_connected(const peer::PeerConnected& event);
    void on_disconnected(const peer::PeerDisconnected& event);
    void on_message(const peer::PeerMessage& message);
    //! Whether the message answers a query of ours still open (and within what it asked).
    bool solicited(PeerState& peer, std::uint16_t type);
    //! Ends what a peer let run past our deadlines: its range sync, its open query.
    void expire(const crypto::PublicKey& node_id, PeerState& peer, std::chrono::steady_clock::time_point now);
    void tell_update_listener(const peer::PeerMessage& message);
    //! Takes one message; `from` is the peer it came from (none for our own).
    void take(const std::vector<std::uint8_t>& bytes, std::uint16_t type, const crypto::PublicKey* from,
              PeerState* peer, std::uint64_t funding_sats);
    void take_announcement(const std::vector<std::uint8_t>& bytes, const wire::ChannelAnnouncement& a,
                           const crypto::PublicKey* from, PeerState* peer, std::uint64_t funding_sats);
    void take_update(const std::vector<std::uint8_t>& bytes, const wire::ChannelUpdate& u);
    void take_node(const std::vector<std::uint8_t>& bytes, const wire::NodeAnnouncement& n);
    void on_channel_range(PeerState& peer, const peer::PeerMessage& message, const wire::ReplyChannelRange& reply);
    void query_next_batch(const crypto::PublicKey& node_id, PeerState& peer);
    void answer_channel_range(const peer::PeerMessage& message, PeerState& peer,
                              const wire::QueryChannelRange& query);
    void answer_short_channel_ids(const peer::PeerMessage& message, PeerState& peer,
                                  const wire::QueryShortChannelIds& query);
    //! The channel's capacity from its funding output; a lookup for a peer's announcement comes
    //! out of the lookup budgets unless the peer answers our query for it.
    Result<std::uint64_t> funding_capacity(const wire::ChannelAnnouncement& a, PeerState* peer);
    void flush();
    void schedule_flush();
    void relay(const std::vector<std::uint8_t>& bytes, std::uint32_t timestamp, const crypto::PublicKey* from);
    void send(const crypto::PublicKey& node_id, peer::ConnectionId connection, Result<std::vector<std::uint8_t>> bytes);
    void log_rejected(const std::string& what);
    //! Sends what the peer's answers hold, as far as its reply budget goes.
    void drain(const crypto::PublicKey& node_id, PeerState& peer);
    //! The next messages of the peer's answers, in order; false when nothing is left.
    bool stage_next(PeerState& peer);
    //! The tick's work for every peer: deadlines, paced queries and answers.
    void tend_peers();
    //! Hourly: prunes stale entries, and looks at a slice of the channels for spent fundings.
    void upkeep();

    Settings settings_;
    std::shared_ptr<gossip::GossipInbox> inbox_;
    UpdateListener also_updates_;
    NodeGraph& graph_;
    peer::PeerDirectory& peers_;
    FundingLookup lookup_;
    Log log_;
    Clock clock_;

    asio::io_context io_;
    asio::steady_timer flush_timer_{io_};
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;

    // Everything below lives on the gossip loop.
    std::map<crypto::PublicKey, PeerState> peer_states_;
    //! The signed messages of the channels we know from gossip, by short channel id.
    std::map<std::uint64_t, HeldChannel> held_;
    std::map<gossip::NodeId, std::vector<std::uint8_t>> node_announcements_;
    std::map<gossip::NodeId, std::uint32_t> node_timestamps_;
    //! Funding lookups already made: the capacity, or why the output does not qualify.
    gossip::FundingCache funding_cache_;
    //! Funding lookups for all peers' announcements.
    gossip::RateLimiter lookup_budget_;
    gossip::GossipBatch batch_;
    //! Nodes with a channel we know from gossip (a node_announcement is taken only for them).
    std::map<gossip::NodeId, bool> announced_nodes_;
    struct Relayed {
        std::vector<std::uint8_t> bytes;
        std::uint32_t timestamp = 0;
        std::optional<crypto::PublicKey> from;
    };
    //! The accepted messages of the batch, relayed once it is stored.
    std::vector<Relayed> to_relay_;
    //! Where the periodic look for spent fundings goes on from.
    std::uint64_t spent_cursor_ = 0;
    std::chrono::steady_clock::time_point next_upkeep_{};
    std::size_t rejected_ = 0;
};

//! The funding lookup through an Esplora server of its own (the gossip loop's, not the wallet's):
//! the block at the height, its transaction at the index, the output, and its outspend.
NodeGossip::FundingLookup esplora_funding_lookup(std::shared_ptr<chain::EsploraClient> esplora);

}  // namespace ln
