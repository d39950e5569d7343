/*
 * Takes in gossip from peers and from our own node, checks it, puts it into the network graph and
 * passes it on. Once started, the handlers, the timer and the posted calls run on one thread,
 * which is what keeps the maps consistent without a lock. A message passes on_message() and take()
 * into batch_ and to_relay_; flush() applies the batch to the graph, then relays it. A new peer is
 * asked for its channel ids, and those we lack are queried batch by batch. upkeep() removes
 * channels whose funding output is spent.
 */
#include "node_gossip.hpp"

#include "gossip/gossip_checks.hpp"
#include "bitcoin/transaction.hpp"
#include "chain/esplora_client.hpp"
#include "encoding/hex.hpp"
#include "gossip/gossip_entries.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <future>
#include <set>

namespace ln {
namespace {

// How many channels each hourly upkeep looks at for a spent funding output.
constexpr std::size_t SPENT_CHECKS_PER_UPKEEP = 200;
// Tested at flush ticks, so upkeep comes with the first flush past the hour. At 200 channels a
// time, a day covers about 4800.
constexpr std::chrono::minutes UPKEEP_INTERVAL{60};
// Lookups remembered at most; the cache starts over past this.
constexpr std::size_t FUNDING_CACHE_LIMIT = 200'000;
// How long the answers to one query_short_channel_ids may come in unlimited.
constexpr std::chrono::minutes REPLY_TIME{2};

// Skips the two-byte message type, so `bytes` must hold at least those two bytes.
template <class T>
std::optional<T> decode_as(const std::vector<std::uint8_t>& bytes) {
    auto decoded = T::decode(crypto::ByteView(bytes).subspan(2));
    if (!decoded) return std::nullopt;
    return std::optional<T>{std::move(*decoded)};
}

std::string hex_id(const crypto::PublicKey& key) { return hex::encode(key.bytes()); }

// The end is exclusive and summed in 64 bits: first 1,700,000,000 with range 0xFFFFFFFF would wrap
// in 32 bits to 1,699,999,999, and nothing would match. A range of 0 matches nothing.
bool in_filter(std::uint32_t timestamp, std::uint32_t first, std::uint32_t range) {
    return timestamp >= first && std::uint64_t{timestamp} < std::uint64_t{first} + range;
}

}  // namespace

// What we track for one connection of a peer. `range` is set while our query_channel_range is
// open; the ids it brings that we lack go to `to_query`, and one query at a time works them off.
struct NodeGossip::PeerState {
    peer::ConnectionId connection = 0;
    gossip::RateLimiter limiter;
    std::optional<gossip::ChannelRangeQuery> range;
    std::vector<std::uint64_t> to_query;
    bool query_in_flight = false;
    std::chrono::steady_clock::time_point query_sent_at{};
    //! The peer's gossip_timestamp_filter: first timestamp and range.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> filter;
};

// A checked channel with its messages as the signed bytes received, so they can be sent on
// unchanged. `updates` and `update_timestamps` are indexed by direction; an empty update means
// none has come yet. The node keys are what later updates are checked against.
struct NodeGossip::HeldChannel {
    std::vector<std::uint8_t> announcement;
    crypto::PublicKey node_1;
    crypto::PublicKey node_2;
    std::array<std::vector<std::uint8_t>, 2> updates;
    std::array<std::optional<std::uint32_t>, 2> update_timestamps;
};

// Walks from height to block hash, txids, raw transaction and output, then asks whether it is
// spent. The steps run one after another on the calling thread, so gossip waits while a lookup is
// under way. The captured shared_ptr keeps the client alive as long as the lookup.
NodeGossip::FundingLookup esplora_funding_lookup(std::shared_ptr<chain::EsploraClient> esplora) {
    return [esplora](std::uint64_t short_channel_id) -> Result<FundingOutput> {
        const auto where = gossip::ShortChannelId::from(short_channel_id);
        const std::string named = "short channel id " + std::to_string(where.block_height) + "x" +
                                  std::to_string(where.tx_index) + "x" + std::to_string(where.output_index);
        auto block = esplora->block_hash(where.block_height);
        if (!block) return fail(named + ": " + block.error().message);
        auto txids = esplora->block_txids(*block);
        if (!txids) return fail(named + ": " + txids.error().message);
        // Both indices count from zero: 700000x5x1 is the sixth transaction of block 700000 and
        // its second output. They come from the announcement, so each is tested before it is used.
        if (where.tx_index >= txids->size()) return fail(named + ": the block has no such transaction");
        const auto& txid = (*txids)[where.tx_index];
        auto raw = esplora->tx_raw(txid);
        if (!raw) return fail(named + ": " + raw.error().message);
        auto tx = bitcoin::Transaction::parse(*raw);
        if (!tx) return fail(named + ": " + tx.error().message);
        if (where.output_index >= tx->outputs.size()) return fail(named + ": the transaction has no such output");
        auto spend = esplora->outspend(txid, where.output_index);
        if (!spend) return fail(named + ": " + spend.error().message);
        const auto& output = tx->outputs[where.output_index];
        return FundingOutput{output.script_pubkey, output.value, spend->spent};
    };
}

NodeGossip::NodeGossip(Settings settings, NodeGraph& graph, peer::PeerDirectory& peers, FundingLookup lookup,
                       Log log, Clock clock)
    : settings_(settings),
      graph_(graph),
      peers_(peers),
      lookup_(std::move(lookup)),
      log_(std::move(log)),
      clock_(std::move(clock)) {}

// The thread's handlers use the members, so it has to be joined before they are destroyed.
NodeGossip::~NodeGossip() { stop(); }

// Registers the handlers with our own executor, so they run on the gossip thread once start() has
// been called. They capture a bare `this`, so this object must outlive their last call.
void NodeGossip::attach(peer::MessageRouter& router, UpdateListener also_updates) {
    const auto executor = io_.get_executor();
    router.on_connected([this](const peer::PeerConnected& e) { on_connected(e); }, executor);
    router.on_disconnected([this](const peer::PeerDisconnected& e) { on_disconnected(e); }, executor);
    auto raw = [this](const peer::PeerMessage& m) { on_message(m); };
    // Decoded on the peer loop first (a message that does not decode ends the connection),
    // then handled here from the bytes, which the signatures cover.
    router.on<wire::ChannelAnnouncement>([raw](const peer::PeerMessage& m, const wire::ChannelAnnouncement&) { raw(m); },
                                         executor);
    router.on<wire::ChannelUpdate>(
        [raw, also_updates](const peer::PeerMessage& m, const wire::ChannelUpdate& u) {
            // Called ahead of the rate limit and of take_update(), so the listener also gets
            // updates that are then dropped here, such as those for channels never announced to
            // us.
            if (also_updates) also_updates(m, u);
            raw(m);
        },
        executor);
    router.on<wire::NodeAnnouncement>([raw](const peer::PeerMessage& m, const wire::NodeAnnouncement&) { raw(m); },
                                      executor);
    router.on<wire::ReplyChannelRange>([raw](const peer::PeerMessage& m, const wire::ReplyChannelRange&) { raw(m); },
                                       executor);
    router.on<wire::ReplyShortChannelIdsEnd>(
        [raw](const peer::PeerMessage& m, const wire::ReplyShortChannelIdsEnd&) { raw(m); }, executor);
    router.on<wire::GossipTimestampFilter>(
        [raw](const peer::PeerMessage& m, const wire::GossipTimestampFilter&) { raw(m); }, executor);
    router.on<wire::QueryChannelRange>([raw](const peer::PeerMessage& m, const wire::QueryChannelRange&) { raw(m); },
                                       executor);
    router.on<wire::QueryShortChannelIds>(
        [raw](const peer::PeerMessage& m, const wire::QueryShortChannelIds&) { raw(m); }, executor);
}

void NodeGossip::start() {
    if (thread_.joinable()) return;
    // After a stop() the context stays stopped, and run() would return at once without this. The
    // work guard below keeps run() going while nothing is queued.
    io_.restart();
    work_.emplace(asio::make_work_guard(io_));
    next_upkeep_ = std::chrono::steady_clock::now() + UPKEEP_INTERVAL;
    schedule_flush();
    thread_ = std::thread([this] { io_.run(); });
}

// Posts the last flush behind the handlers already queued, then waits for the thread to end. Must
// be called from another thread, since the gossip thread cannot join itself.
void NodeGossip::stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
        flush_timer_.cancel();
        flush();
        // Lets run() return once the queue is empty. It also stops a timer handler that was queued
        // before the cancel, and so carries no error, from arming the timer again.
        work_.reset();
    });
    thread_.join();
}

// Runs `f` on the gossip thread and returns when it is done, or directly when no thread runs.
// Called on the gossip thread itself it would wait forever for a handler that cannot start.
void NodeGossip::run_sync(std::function<void()> f) {
    if (!thread_.joinable()) {
        f();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because the caller stays in this frame until `done` is set.
    asio::post(io_, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

void NodeGossip::flush_now() {
    run_sync([this] { flush(); });
}

void NodeGossip::upkeep_now() {
    run_sync([this] {
        // Batched entries go in first: upkeep() may remove a channel as spent, and a later flush
        // of its entry would put it back.
        flush();
        upkeep();
    });
}

void NodeGossip::forget_closed(std::uint64_t short_channel_id) {
    asio::post(io_, [this, short_channel_id] {
        flush();  // an announcement still gathered goes in first, so it goes out with the rest
        held_.erase(short_channel_id);
        // The cached verdict may date from before the close; without it, a repeated announcement
        // is looked up on chain again.
        funding_cache_.erase(short_channel_id);
        const std::uint64_t ids[] = {short_channel_id};
        if (auto removed = graph_.remove_closed(ids); !removed)
            log_("gossip: could not remove a closed channel: " + removed.error().message);
    });
}

// Queues one of our own messages; calls made from one thread are handled in their order. A
// non-zero `funding_sats` is taken as the capacity and spares the chain lookup.
void NodeGossip::announce_own(std::vector<std::uint8_t> message, std::uint64_t funding_sats) {
    asio::post(io_, [this, message = std::move(message), funding_sats] {
        if (message.size() < 2) return;
        // The type is the first two bytes, high byte first: 0x01 0x00 gives 256, a
        // channel_announcement. With no sender to leave out, it is relayed to each peer whose
        // filter matches.
        take(message, static_cast<std::uint16_t>((message[0] << 8) | message[1]), nullptr, funding_sats);
    });
}

// Arms the timer for one flush; the handler arms it again at its end, so ticks cannot overlap
// however long a flush or upkeep takes.
void NodeGossip::schedule_flush() {
    flush_timer_.expires_after(settings_.flush_interval);
    flush_timer_.async_wait([this](const asio::error_code& error) {
        if (error || !work_) return;
        flush();
        if (std::chrono::steady_clock::now() >= next_upkeep_) {
            upkeep();
            next_upkeep_ = std::chrono::steady_clock::now() + UPKEEP_INTERVAL;
        }
        schedule_flush();
    });
}

void NodeGossip::on_connected(const peer::PeerConnected& event) {
    PeerState state{event.connection, gossip::RateLimiter(settings_.limits, std::chrono::steady_clock::now()), {},
                    {}, false, {}, {}};
    // Replaces what an earlier connection left, so its filter and unfinished queries do not carry
    // over. The state is kept even when we ask for nothing below, because on_message() drops
    // messages from peers without one.
    auto& peer = peer_states_.insert_or_assign(event.node_id, std::move(state)).first->second;
    if (!settings_.sync_from_peers || !event.negotiated.offers(wire::Feature::GossipQueries)) return;
    // What changed since the newest update we hold comes as it happens; what we lack is asked for.
    wire::GossipTimestampFilter filter;
    filter.chain_hash = settings_.chain_hash;
    const auto newest = graph_.graph()->newest_update();
    // With an empty graph the filter starts now rather than at 0: older channels come through the
    // range query, not as a flood of past gossip.
    filter.first_timestamp = newest != 0 ? newest : clock_();
    filter.timestamp_range = 0xFFFFFFFF;
    send(event.node_id, event.connection, filter.encode());
    // Block 0 with the largest count asks for every channel the peer knows. The object stays in
    // the state to collect the replies.
    peer.range.emplace(settings_.chain_hash, 0, 0xFFFFFFFF);
    send(event.node_id, event.connection, peer.range->query().encode());
}

void NodeGossip::on_disconnected(const peer::PeerDisconnected& event) {
    const auto it = peer_states_.find(event.node_id);
    // The disconnect of an old connection may arrive after the peer has connected again, and must
    // not erase the new state.
    if (it != peer_states_.end() && it->second.connection == event.connection) peer_states_.erase(it);
}

// Drops what belongs to an earlier connection, applies the rate limit to what we did not ask for,
// and dispatches by type. Announcements and updates fall through to take().
void NodeGossip::on_message(const peer::PeerMessage& message) {
    auto it = peer_states_.find(message.node_id);
    if (it == peer_states_.end() || it->second.connection != message.connection) return;  // gone since
    PeerState& peer = it->second;
    // Replies to our queries are not limited while they are due: a range reply while our
    // query_channel_range is open, anything while a query_short_channel_ids is (for a while).
    const bool replying = peer.query_in_flight && std::chrono::steady_clock::now() - peer.query_sent_at < REPLY_TIME;
    // The peer's own queries count against its limits even while it answers ours, since they are
    // not replies. If the end of a query never comes, the exemption lapses after REPLY_TIME.
    const bool solicited = (peer.range && message.type == wire::ReplyChannelRange::TYPE) ||
                           (replying && message.type != wire::QueryChannelRange::TYPE &&
                            message.type != wire::QueryShortChannelIds::TYPE);
    // What we asked for comes in as fast as the peer sends it; the rest is held to the limits.
    if (!solicited && !peer.limiter.allow(message.bytes.size(), std::chrono::steady_clock::now())) {
        if (peer.limiter.take_drop_notice())
            log_("gossip: " + hex_id(message.node_id) + " sends more than its allowance; the excess is dropped");
        return;
    }
    switch (message.type) {
        case wire::ReplyChannelRange::TYPE:
            if (auto reply = decode_as<wire::ReplyChannelRange>(message.bytes)) on_channel_range(peer, message, *reply);
            return;
        case wire::ReplyShortChannelIdsEnd::TYPE:
            // The end message frees the slot whatever it says about completeness; ids that brought
            // nothing are not asked for again in this round.
            peer.query_in_flight = false;
            query_next_batch(peer);
            return;
        case wire::GossipTimestampFilter::TYPE:
            if (auto filter = decode_as<wire::GossipTimestampFilter>(message.bytes);
                filter && filter->chain_hash == settings_.chain_hash) {
                // A later filter replaces the earlier one and brings the matching stored gossip
                // again; from then on relay() uses it for new gossip.
                peer.filter.emplace(filter->first_timestamp, filter->timestamp_range);
                send_filtered(message.node_id, peer);
            }
            return;
        case wire::QueryChannelRange::TYPE:
            if (auto query = decode_as<wire::QueryChannelRange>(message.bytes)) answer_channel_range(message, *query);
            return;
        case wire::QueryShortChannelIds::TYPE:
            if (auto query = decode_as<wire::QueryShortChannelIds>(message.bytes))
                answer_short_channel_ids(message, *query);
            return;
        default:
            // The zero capacity makes take_announcement() look up the funding output on chain.
            take(message.bytes, message.type, &message.node_id, 0);
    }
}

// The common way in for peers' messages and our own. `from` is null for our own; a message that
// does not decode, or is of another type, is dropped without a log line.
void NodeGossip::take(const std::vector<std::uint8_t>& bytes, std::uint16_t type, const crypto::PublicKey* from,
                      std::uint64_t funding_sats) {
    switch (type) {
        case wire::ChannelAnnouncement::TYPE:
            if (auto a = decode_as<wire::ChannelAnnouncement>(bytes)) take_announcement(bytes, *a, from, funding_sats);
            return;
        case wire::ChannelUpdate::TYPE:
            if (auto u = decode_as<wire::ChannelUpdate>(bytes)) take_update(bytes, *u);
            return;
        case wire::NodeAnnouncement::TYPE:
            if (auto n = decode_as<wire::NodeAnnouncement>(bytes)) take_node(bytes, *n);
            return;
        default:
            return;
    }
}

void NodeGossip::take_announcement(const std::vector<std::uint8_t>& bytes, const wire::ChannelAnnouncement& a,
                                   const crypto::PublicKey* from, std::uint64_t funding_sats) {
    // The same announcement comes from many peers; the first one counts, and repeats end here
    // before any signature check or lookup.
    if (held_.contains(a.short_channel_id)) return;
    // Checked before the funding lookup, so an announcement that fails here costs no request to
    // the chain source.
    if (auto checked = gossip::check_channel_announcement(bytes, a, settings_.chain_hash); !checked)
        return log_rejected(checked.error().message);
    Result<std::uint64_t> capacity = funding_sats;
    if (funding_sats == 0) capacity = funding_capacity(a);
    if (!capacity) return log_rejected(capacity.error().message);
    HeldChannel held;
    held.announcement = bytes;
    held.node_1 = a.node_id_1;
    held.node_2 = a.node_id_2;
    // Held at once, before the batch reaches the graph, so that updates arriving right behind the
    // announcement find their channel.
    held_.emplace(a.short_channel_id, std::move(held));
    announced_nodes_[a.node_id_1.bytes()] = true;
    announced_nodes_[a.node_id_2.bytes()] = true;
    batch_.channels.push_back(gossip::channel_entry(a, *capacity, clock_()));
    // A channel_announcement carries no timestamp, so its arrival time is what peers' filters are
    // matched against.
    to_relay_.push_back({bytes, clock_(), from ? std::optional(*from) : std::nullopt});
}

void NodeGossip::take_update(const std::vector<std::uint8_t>& bytes, const wire::ChannelUpdate& u) {
    const auto it = held_.find(u.short_channel_id);
    if (it == held_.end()) return;  // not a channel announced to us
    auto& held = it->second;
    const std::size_t direction = u.channel_flags & gossip::UPDATE_DIRECTION;
    // The timestamp to beat is the newer of the one held here and the graph's, which can know an
    // update that never passed through here. With none held and 1,700,000,500 in the graph, an
    // update is measured against the latter.
    auto held_timestamp = held.update_timestamps[direction];
    if (const auto graph = graph_.graph(); auto index = graph->find_channel(u.short_channel_id)) {
        const auto& policy = graph->channels()[*index].policies[direction];
        if (policy && (!held_timestamp || policy->last_update > *held_timestamp)) held_timestamp = policy->last_update;
    }
    auto fresh = gossip::check_channel_update(bytes, u, settings_.chain_hash,
                                              {held.node_1, held.node_2, held_timestamp}, clock_());
    if (!fresh) return log_rejected(fresh.error().message);
    // Repeats and older updates are normal when several peers send the same gossip, so they are
    // not counted as rejected.
    if (*fresh != gossip::Freshness::Newer) return;
    held.updates[direction] = bytes;
    held.update_timestamps[direction] = u.timestamp;
    batch_.updates.push_back(gossip::update_entry(u));
    to_relay_.push_back({bytes, u.timestamp, std::nullopt});
}

void NodeGossip::take_node(const std::vector<std::uint8_t>& bytes, const wire::NodeAnnouncement& n) {
    const auto id = n.node_id.bytes();
    std::optional<std::uint32_t> held;
    if (auto it = node_timestamps_.find(id); it != node_timestamps_.end()) held = it->second;
    // A node counts as announced once a channel we accepted names it; that and the last timestamp
    // taken go into the verdict.
    auto fresh = gossip::check_node_announcement(bytes, n, announced_nodes_.contains(id), held, clock_());
    if (!fresh) return log_rejected(fresh.error().message);
    if (*fresh != gossip::Freshness::Newer) return;
    node_announcements_[id] = bytes;
    node_timestamps_[id] = n.timestamp;
    batch_.nodes.push_back(gossip::node_entry(n));
    to_relay_.push_back({bytes, n.timestamp, std::nullopt});
}

Result<std::uint64_t> NodeGossip::funding_capacity(const wire::ChannelAnnouncement& a) {
    // An entry may be an error as well as a capacity: an announcement that failed against its
    // output fails again without another lookup.
    if (auto it = funding_cache_.find(a.short_channel_id); it != funding_cache_.end()) return it->second;
    auto output = lookup_(a.short_channel_id);
    Result<std::uint64_t> capacity = output ? gossip::check_funding_output(a, output->script_pubkey,
                                                                           output->value_sats, output->spent)
                                            : Result<std::uint64_t>(std::unexpected(output.error()));
    // A lookup the chain source could not answer is tried again next time; a verdict is kept.
    if (output) {
        if (funding_cache_.size() >= FUNDING_CACHE_LIMIT) funding_cache_.clear();
        funding_cache_.emplace(a.short_channel_id, capacity);
    }
    return capacity;
}

void NodeGossip::on_channel_range(PeerState& peer, const peer::PeerMessage& message,
                                  const wire::ReplyChannelRange& reply) {
    if (!peer.range) return;
    // A reply that does not fit ends this range query without using the ids gathered so far;
    // messages from the peer are still taken.
    if (auto taken = peer.range->take(reply); !taken) {
        log_("gossip: " + hex_id(message.node_id) + ": " + taken.error().message);
        peer.range.reset();
        return;
    }
    // The answer may be spread over several replies; nothing is queried until the last is in.
    if (!peer.range->done()) return;
    // Compared with held_, not with the graph: a channel the graph has from elsewhere is still
    // asked for, because take_update() and our answers to peers need its signed announcement.
    for (const auto id : peer.range->ids())
        if (!held_.contains(id)) peer.to_query.push_back(id);
    log_("gossip: " + hex_id(message.node_id) + " knows " + std::to_string(peer.range->ids().size()) +
         " channels, " + std::to_string(peer.to_query.size()) + " new to us");
    peer.range.reset();
    std::reverse(peer.to_query.begin(), peer.to_query.end());  // taken from the back, lowest first
    query_next_batch(peer);
}

void NodeGossip::query_next_batch(PeerState& peer) {
    if (peer.query_in_flight || peer.to_query.empty()) return;
    std::vector<std::uint64_t> ids;
    // With a batch of 500, 1200 ids go out as 500, 500 and 200, each batch sent when the end
    // message of the one before arrives.
    while (!peer.to_query.empty() && ids.size() < settings_.query_batch) {
        ids.push_back(peer.to_query.back());
        peer.to_query.pop_back();
    }
    wire::QueryShortChannelIds query;
    query.chain_hash = settings_.chain_hash;
    query.encoded_short_ids = gossip::encode_short_ids(ids);
    for (const auto& [node_id, state] : peer_states_) {
        // The state does not hold its own node id, so the map entry is found by address.
        if (&state != &peer) continue;
        peer.query_in_flight = true;
        peer.query_sent_at = std::chrono::steady_clock::now();
        send(node_id, state.connection, query.encode());
    }
}

void NodeGossip::answer_channel_range(const peer::PeerMessage& message, const wire::QueryChannelRange& query) {
    std::vector<std::uint64_t> known;
    known.reserve(held_.size());
    // Offers the channels whose signed messages we hold, not the whole graph, since these are the
    // ones answer_short_channel_ids() can serve.
    for (const auto& [scid, held] : held_) known.push_back(scid);
    auto replies = gossip::channel_range_replies(query, known, settings_.chain_hash);
    if (!replies) return log_("gossip: could not answer a query_channel_range: " + replies.error().message);
    for (auto& reply : *replies) send(message.node_id, message.connection, std::move(reply));
}

// Sends the held messages asked for and then the end message. For another chain, or when the ids
// or flags cannot be read, the end goes out alone with full_information 0.
void NodeGossip::answer_short_channel_ids(const peer::PeerMessage& message, const wire::QueryShortChannelIds& query) {
    wire::ReplyShortChannelIdsEnd end;
    end.chain_hash = query.chain_hash;
    end.full_information = query.chain_hash == settings_.chain_hash ? 1 : 0;
    auto ids = gossip::decode_short_ids(query.encoded_short_ids);
    if (!ids) {
        log_("gossip: " + hex_id(message.node_id) + ": " + ids.error().message);
        end.full_information = 0;
    }
    std::vector<std::uint64_t> flags;
    if (ids && end.full_information) {
        // Read against the number of ids, because flags[i] below says what is wanted for ids[i].
        auto read = gossip::query_flags(query, ids->size());
        if (!read) {
            log_("gossip: " + hex_id(message.node_id) + ": " + read.error().message);
            end.full_information = 0;
        } else {
            flags = std::move(*read);
        }
    }
    // A node often has several of the channels asked for; its announcement goes out once per
    // query.
    std::set<gossip::NodeId> nodes_sent;
    auto send_node = [&](const crypto::PublicKey& node) {
        const auto found = node_announcements_.find(node.bytes());
        if (found != node_announcements_.end() && nodes_sent.insert(node.bytes()).second)
            send(message.node_id, message.connection, found->second);
    };
    if (ids && end.full_information) {
        for (std::size_t i = 0; i < ids->size(); ++i) {
            const auto it = held_.find((*ids)[i]);
            if (it == held_.end()) continue;
            const auto flag = flags[i];
            const auto& held = it->second;
            // The announcement goes before the updates and nodes, because a receiver working as we
            // do drops updates for a channel it has not yet seen.
            if (flag & gossip::QUERY_ANNOUNCEMENT) send(message.node_id, message.connection, held.announcement);
            if ((flag & gossip::QUERY_UPDATE_1) && !held.updates[0].empty())
                send(message.node_id, message.connection, held.updates[0]);
            if ((flag & gossip::QUERY_UPDATE_2) && !held.updates[1].empty())
                send(message.node_id, message.connection, held.updates[1]);
            if (flag & gossip::QUERY_NODE_1) send_node(held.node_1);
            if (flag & gossip::QUERY_NODE_2) send_node(held.node_2);
        }
    }
    // Sent last, because it tells the peer that this answer is over and it may query again.
    send(message.node_id, message.connection, end.encode());
}

void NodeGossip::send_filtered(const crypto::PublicKey& node_id, PeerState& peer) {
    if (!peer.filter) return;
    const auto [first, range] = *peer.filter;
    std::set<gossip::NodeId> nodes_sent;
    for (const auto& [scid, held] : held_) {
        bool announced = false;
        // The channel's announcement goes once, ahead of its first matching update. With first
        // 1000 and range 100, updates at 1050 and 1100 send the announcement and the first update.
        // A channel with no matching update is left out.
        for (std::size_t d = 0; d < 2; ++d) {
            if (!held.update_timestamps[d] || !in_filter(*held.update_timestamps[d], first, range)) continue;
            if (!announced) send(node_id, peer.connection, held.announcement);
            announced = true;
            send(node_id, peer.connection, held.updates[d]);
        }
    }
    // Nodes follow the channels, so that the receiver already knows a channel of theirs.
    for (const auto& [id, bytes] : node_announcements_)
        if (in_filter(node_timestamps_[id], first, range)) send(node_id, peer.connection, bytes);
}

void NodeGossip::flush() {
    // Each accepted message is added to batch_ and to_relay_ together, so an empty batch means
    // there is nothing to relay either.
    if (batch_.empty()) return;
    auto applied = graph_.apply_gossip(batch_);
    // Emptied whatever the result, so a batch the graph refuses is not tried again; its messages
    // are then not relayed.
    batch_ = {};
    if (!applied) {
        to_relay_.clear();
        return log_("gossip: could not take gossip into the graph: " + applied.error().message);
    }
    // Stored: now it may go on to the peers that asked for new gossip.
    for (const auto& relayed : to_relay_) relay(relayed.bytes, relayed.timestamp, relayed.from ? &*relayed.from : nullptr);
    to_relay_.clear();
}

void NodeGossip::relay(const std::vector<std::uint8_t>& bytes, std::uint32_t timestamp, const crypto::PublicKey* from) {
    for (const auto& [node_id, peer] : peer_states_) {
        // A peer that has sent no filter has not asked for gossip and gets none; the one that sent
        // us the message does not get it back.
        if (!peer.filter || (from && *from == node_id)) continue;
        if (!in_filter(timestamp, peer.filter->first, peer.filter->second)) continue;
        (void)peers_.send(node_id, bytes, peer.connection);
    }
}

void NodeGossip::upkeep() {
    (void)graph_.prune();
    std::vector<std::uint64_t> spent;
    // Goes on after the last id looked at, wrapping at the end: with 450 held, the third run takes
    // the last 50 and then the first 150. Keeping an id rather than an iterator survives erasures
    // between runs.
    auto it = held_.upper_bound(spent_cursor_);
    // With fewer channels than the limit, each is looked at once; with none, the loop does not run
    // and `it` is never dereferenced.
    const std::size_t slice = std::min(SPENT_CHECKS_PER_UPKEEP, held_.size());
    for (std::size_t looked = 0; looked < slice; ++looked) {
        if (it == held_.end()) it = held_.begin();
        // Goes to the chain source directly, past funding_cache_, because an output found unspent
        // earlier may be spent by now.
        auto output = lookup_(it->first);
        // A failed lookup says nothing about the output, so the channel stays until its next turn.
        if (output && output->spent) spent.push_back(it->first);
        spent_cursor_ = it->first;
        ++it;
    }
    // Erased after the loop, because `it` may still stand on one of these entries while it runs.
    for (const auto scid : spent) {
        held_.erase(scid);
        funding_cache_.erase(scid);
    }
    if (!spent.empty()) {
        if (auto removed = graph_.remove_closed(spent); !removed)
            log_("gossip: could not remove closed channels: " + removed.error().message);
    }
}

// Takes a Result so that callers can pass encode() straight in; a failed encoding is logged here
// and nothing is sent.
void NodeGossip::send(const crypto::PublicKey& node_id, peer::ConnectionId connection,
                      Result<std::vector<std::uint8_t>> bytes) {
    if (!bytes) return log_("gossip: could not encode a message: " + bytes.error().message);
    (void)peers_.send(node_id, std::move(*bytes), connection);
}

void NodeGossip::log_rejected(const std::string& what) {
    // One line for the first few, then one per thousand: a peer's bad gossip must not flood the log.
    ++rejected_;
    // Logs rejections 1 to 10, then 1000, 2000 and so on. The count is shared by all peers.
    if (rejected_ <= 10 || rejected_ % 1000 == 0)
        log_("gossip: ignored (" + std::to_string(rejected_) + " so far): " + what);
}

}  // namespace ln
