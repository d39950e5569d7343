/*
 * Runs the node's gossip on one thread of its own: it checks what peers announce, gathers it in
 * batch_, and on a timer writes the batch to the graph and relays it to peers whose filter covers
 * it. Messages enter through attach(), are counted into a bounded inbox and posted to io_, where
 * on_message() sorts our peers' answers from unrequested traffic. The same loop drives our own
 * sync with each peer and pays out replies within a byte budget. The maps and peer states have no
 * lock: once start() has run, they are touched only from that loop, so outside calls post their
 * work to it.
 */
#include "node/node_gossip.hpp"

#include "encoding/hex.hpp"
#include "gossip/gossip_checks.hpp"
#include "gossip/gossip_entries.hpp"

#include <asio/post.hpp>

#include <algorithm>
#include <deque>
#include <future>
#include <limits>
#include <set>

namespace ln {
namespace {

// How many channels each hourly upkeep looks at for a spent funding output.
constexpr std::size_t SPENT_CHECKS_PER_UPKEEP = 200;
constexpr std::chrono::minutes UPKEEP_INTERVAL{60};
// Lookups remembered at most (the oldest go first), and how long one the chain source could not
// answer is remembered (a replayed announcement must not cost its requests again at once).
constexpr std::size_t FUNDING_CACHE_LIMIT = 200'000;
constexpr std::chrono::minutes FAILED_LOOKUP_KEPT_FOR{10};
// What one id of our query_short_channel_ids may bring: its announcement, both updates and both
// nodes' announcements. Beyond that the peer's answer is held to its allowance like the rest.
constexpr std::size_t MESSAGES_PER_ASKED_ID = 5;
// Entries a filter's answer looks through per call: a filter that matches little must not hold
// the loop for the whole graph each time the peer sends it again. The rest waits for a tick.
constexpr std::size_t FILTER_SCAN_PER_CALL = 5'000;

using SteadyClock = std::chrono::steady_clock;

// Limits the number of items alone: the second pair of limits is set so high that it does not
// bind.
gossip::RateLimits count_only(double per_second, double burst) {
    constexpr double unlimited = std::numeric_limits<double>::max();
    return {per_second, burst, unlimited, unlimited};
}

// Skips the two type bytes at the front, so callers pass at least two bytes. A message that does
// not decode gives an empty result, which callers drop without a log line.
template <class T>
std::optional<T> decode_as(const std::vector<std::uint8_t>& bytes) {
    auto decoded = T::decode(crypto::ByteView(bytes).subspan(2));
    if (!decoded) return std::nullopt;
    return std::optional<T>{std::move(*decoded)};
}

std::string hex_id(const crypto::PublicKey& key) { return hex::encode(key.bytes()); }

// The end is exclusive, and a range of 0 matches nothing. The sum is taken in 64 bits:
// 4,000,000,000 plus 1,000,000,000 would wrap to 705,032,704 in 32 bits and shut out every
// timestamp that should match.
bool in_filter(std::uint32_t timestamp, std::uint32_t first, std::uint32_t range) {
    return timestamp >= first && std::uint64_t{timestamp} < std::uint64_t{first} + range;
}

//! What may go to a peer now: refills with time up to a burst; a message goes while the budget
//! is above zero (so one larger than the burst still goes, and the budget owes it after).
class ByteBudget {
public:
    // The budget starts full, so a new peer can be sent a whole burst at once.
    ByteBudget(double per_second, double burst, SteadyClock::time_point now)
        : per_second_(per_second), burst_(burst), bytes_(burst), at_(now) {}
    // With 1,000 bytes per second and a burst of 5,000, a message of 8,000 bytes sent from a full
    // budget leaves -3,000, and the budget opens again just after three seconds.
    bool open(SteadyClock::time_point now) {
        if (now > at_) {
            bytes_ =
                std::min(burst_, bytes_ + std::chrono::duration<double>(now - at_).count() * per_second_);
            at_ = now;
        }
        return bytes_ > 0;
    }
    void spend(std::size_t bytes) { bytes_ -= static_cast<double>(bytes); }

private:
    double per_second_;
    double burst_;
    double bytes_;
    SteadyClock::time_point at_;
};

//! Our answers to one peer, sent as its reply budget allows, in this order.
struct Answers {
    //! The replies to its query_channel_range.
    std::deque<std::vector<std::uint8_t>> range_replies;
    //! Its query_short_channel_ids: each id once, with all it asked of it, then the end.
    std::deque<std::pair<std::uint64_t, std::uint64_t>> ids;
    // Nodes already staged within the current id answer, so a node with many channels in it is
    // announced once.
    std::set<gossip::NodeId> nodes_sent;
    // Set from the moment a query is accepted until its end is staged, which also marks the answer
    // as still open when no ids are left.
    std::optional<std::vector<std::uint8_t>> ids_end;
    //! Its gossip_timestamp_filter: what we hold in it, channel by channel, then node by node.
    std::optional<std::uint64_t> filter_channels_from;
    // Stays empty until the channel pass has run out, then serves as the cursor of the node pass.
    std::optional<gossip::NodeId> filter_nodes_from;
    //! Messages of the item at hand, ready to go.
    std::deque<std::vector<std::uint8_t>> staged;
};

}  // namespace

// All we keep about one connection. It is replaced as a whole when the node connects again, so no
// query or answer carries over to the new connection.
struct NodeGossip::PeerState {
    PeerState(peer::ConnectionId id, const Settings& settings, SteadyClock::time_point now)
        : connection(id),
          limiter(settings.limits, now),
          lookups(count_only(settings.peer_lookups_per_second, settings.peer_lookup_burst), now),
          reply_budget(settings.reply_bytes_per_second, settings.reply_burst_bytes, now) {}

    peer::ConnectionId connection = 0;
    // Holds messages we did not ask for; what solicited() accepts does not draw on it.
    gossip::RateLimiter limiter;
    // Funding lookups this peer may cause, drawn on beside the shared lookup_budget_.
    gossip::RateLimiter lookups;
    // Present only while our query_channel_range to the peer is open.
    std::optional<gossip::ChannelRangeQuery> range;
    SteadyClock::time_point range_deadline{};
    // Ids still to be asked for, with the lowest at the back so that taking one is a pop_back().
    std::vector<std::uint64_t> to_query;
    bool query_in_flight = false;
    SteadyClock::time_point query_deadline{};
    //! The ids of our open query whose announcement has not come: their lookups are paid for.
    std::set<std::uint64_t> asked;
    //! Messages the open query may still bring past the allowance.
    std::size_t solicited_left = 0;
    //! The peer's gossip_timestamp_filter: first timestamp and range.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> filter;
    Answers answers;
    ByteBudget reply_budget;
};

// A channel whose announcement passed the checks. The raw bytes are kept because the signatures
// cover them, so they can be passed on unchanged. An entry in updates is empty until that
// direction has its timestamp set; the two are written together.
struct NodeGossip::HeldChannel {
    std::vector<std::uint8_t> announcement;
    crypto::PublicKey node_1;
    crypto::PublicKey node_2;
    std::array<std::vector<std::uint8_t>, 2> updates;
    std::array<std::optional<std::uint32_t>, 2> update_timestamps;
};

NodeGossip::NodeGossip(Settings settings, NodeGraph& graph, peer::PeerDirectory& peers, FundingLookup lookup,
                       Log log, Clock clock)
    : settings_(settings),
      inbox_(std::make_shared<gossip::GossipInbox>(settings.inbox_bytes_per_peer, settings.inbox_bytes)),
      graph_(graph),
      peers_(peers),
      lookup_(std::move(lookup)),
      log_(std::move(log)),
      clock_(std::move(clock)),
      funding_cache_(FUNDING_CACHE_LIMIT, FAILED_LOOKUP_KEPT_FOR),
      lookup_budget_(count_only(settings.lookups_per_second, settings.lookup_burst), SteadyClock::now()) {}

// The handlers on the loop use this object's members, so the thread has to end before any of them
// is destroyed.
NodeGossip::~NodeGossip() { stop(); }

// Registers handlers that hold a plain pointer to this object, which must therefore outlive their
// use by the router. Connection events run on io_; the message handlers only count and post, and
// the work follows in on_message().
void NodeGossip::attach(peer::MessageRouter& router, UpdateListener also_updates) {
    also_updates_ = std::move(also_updates);
    const auto executor = io_.get_executor();
    router.on_connected([this](const peer::PeerConnected& e) { on_connected(e); }, executor);
    router.on_disconnected([this](const peer::PeerDisconnected& e) { on_disconnected(e); }, executor);
    // Decoded on the peer loop first (a message that does not decode ends the connection), then
    // counted into the inbox there (the connection's own budget is free again at once) and
    // handled here from the bytes, which the signatures cover.
    auto admit = [this, inbox = inbox_](const peer::PeerMessage& m) {
        const auto charge = gossip::GossipInbox::charge_for(m.bytes.size());
        // A message the inbox has no room for is dropped here, before it takes a place in the
        // loop's queue.
        if (!inbox->admit(m.node_id, charge)) return;
        // Released when handled, or when the loop ends with it still queued.
        std::shared_ptr<void> counted(
            nullptr, [inbox, node = m.node_id, charge](void*) { inbox->release(node, charge); });
        // The handler carries counted only for its destructor: a shared_ptr runs its deleter even
        // for a null pointer. The deleter shares ownership of the inbox, so a handler destroyed
        // unrun, late in this object's teardown, can still release its charge.
        asio::post(io_, [this, m, counted = std::move(counted)] { on_message(m); });
    };
    router.on<wire::ChannelAnnouncement>(
        [admit](const peer::PeerMessage& m, const wire::ChannelAnnouncement&) { admit(m); });
    router.on<wire::ChannelUpdate>(
        [admit](const peer::PeerMessage& m, const wire::ChannelUpdate&) { admit(m); });
    router.on<wire::NodeAnnouncement>(
        [admit](const peer::PeerMessage& m, const wire::NodeAnnouncement&) { admit(m); });
    router.on<wire::ReplyChannelRange>(
        [admit](const peer::PeerMessage& m, const wire::ReplyChannelRange&) { admit(m); });
    router.on<wire::ReplyShortChannelIdsEnd>(
        [admit](const peer::PeerMessage& m, const wire::ReplyShortChannelIdsEnd&) { admit(m); });
    router.on<wire::GossipTimestampFilter>(
        [admit](const peer::PeerMessage& m, const wire::GossipTimestampFilter&) { admit(m); });
    router.on<wire::QueryChannelRange>(
        [admit](const peer::PeerMessage& m, const wire::QueryChannelRange&) { admit(m); });
    router.on<wire::QueryShortChannelIds>(
        [admit](const peer::PeerMessage& m, const wire::QueryShortChannelIds&) { admit(m); });
}

// A second call while the thread runs does nothing.
void NodeGossip::start() {
    if (thread_.joinable()) return;
    // After a stop() the context stays in its stopped state, and run() would return at once
    // without this.
    io_.restart();
    // Keeps run() from returning while the queue is empty; stop() lets go of it. It must exist
    // before the timer's handler runs, which takes its absence as the sign to end.
    work_.emplace(asio::make_work_guard(io_));
    next_upkeep_ = std::chrono::steady_clock::now() + UPKEEP_INTERVAL;
    schedule_flush();
    thread_ = std::thread([this] { io_.run(); });
}

// Ends the loop after a last flush and save, and returns once the thread is gone. It must not be
// called from the loop itself, which would wait for its own end.
void NodeGossip::stop() {
    if (!thread_.joinable()) return;
    asio::post(io_, [this] {
        flush_timer_.cancel();
        flush();
        if (auto saved = graph_.save_now(); !saved)
            log_("gossip: could not store the graph: " + saved.error().message);
        work_.reset();
    });
    thread_.join();
}

// Runs f on the loop and waits for it, or runs it right here when there is no thread to race with.
// Calling it from the loop would block for good, as the posted work could not get its turn.
void NodeGossip::run_sync(std::function<void()> f) {
    if (!thread_.joinable()) {
        f();
        return;
    }
    std::promise<void> done;
    // Capturing by reference works because the caller's frame stays until set_value() has been
    // reached.
    asio::post(io_, [&] {
        f();
        done.set_value();
    });
    done.get_future().wait();
}

void NodeGossip::flush_now() {
    run_sync([this] { flush(); });
}

// Flushes first so that pruning and the removal of spent channels also cover what was still
// gathered.
void NodeGossip::upkeep_now() {
    run_sync([this] {
        flush();
        upkeep();
    });
}

void NodeGossip::forget_closed(std::uint64_t short_channel_id) {
    asio::post(io_, [this, short_channel_id] {
        flush();  // an announcement still gathered goes in first, so it goes out with the rest
        held_.erase(short_channel_id);
        // With the capacity still cached, a replayed announcement would be taken back without a
        // look at the spent output.
        funding_cache_.forget(short_channel_id);
        const std::uint64_t ids[] = {short_channel_id};
        if (auto removed = graph_.remove_closed(ids); !removed)
            log_("gossip: could not remove a closed channel: " + removed.error().message);
    });
}

// Takes our own message through the same checks as a peer's, but with no sender and no budget. A
// funding_sats other than 0 stands in for the funding lookup.
void NodeGossip::announce_own(std::vector<std::uint8_t> message, std::uint64_t funding_sats) {
    asio::post(io_, [this, message = std::move(message), funding_sats] {
        if (message.size() < 2) return;
        // The type is the first two bytes, high byte first: 01 02 gives 258, a channel_update.
        take(message, static_cast<std::uint16_t>((message[0] << 8) | message[1]), nullptr, nullptr,
             funding_sats);
    });
}

// Arms the timer for one tick; the handler arms it again at its end, so ticks never overlap,
// however long one takes.
void NodeGossip::schedule_flush() {
    flush_timer_.expires_after(settings_.flush_interval);
    flush_timer_.async_wait([this](const asio::error_code& error) {
        // A cancelled wait arrives with an error. One that had already expired when stop()
        // cancelled it arrives without, and is caught by the missing work guard.
        if (error || !work_) return;
        flush();
        if (auto saved = graph_.save_if_due(); !saved)
            log_("gossip: could not store the graph: " + saved.error().message);
        // Comes round on every tick, which is what resumes queries and answers that ran out of
        // budget.
        tend_peers();
        if (std::chrono::steady_clock::now() >= next_upkeep_) {
            upkeep();
            next_upkeep_ = std::chrono::steady_clock::now() + UPKEEP_INTERVAL;
        }
        schedule_flush();
    });
}

// Sets up fresh state for the connection and, when syncing is on and the peer offers gossip
// queries, opens the sync. Without that the state is still kept, since the peer may send a filter
// or queries of its own.
void NodeGossip::on_connected(const peer::PeerConnected& event) {
    auto& peer =
        peer_states_
            .insert_or_assign(event.node_id, PeerState(event.connection, settings_, SteadyClock::now()))
            .first->second;
    if (!settings_.sync_from_peers || !event.negotiated.offers(wire::Feature::GossipQueries)) return;
    // What changed since the newest update we hold comes as it happens; what we lack is asked for.
    wire::GossipTimestampFilter filter;
    filter.chain_hash = settings_.chain_hash;
    // Never from ahead of our clock: an update dated ahead would have us miss what comes until then.
    const auto newest = std::min(graph_.graph()->newest_update(), clock_());
    // If the newest update is dated 1,000 and the clock says 5,000, we ask from 1,000; if it is
    // dated 9,000, from 5,000. A newest of 0 falls back to the clock as well.
    filter.first_timestamp = newest != 0 ? newest : clock_();
    // The largest range, so the filter has in effect no upper end.
    filter.timestamp_range = 0xFFFFFFFF;
    send(event.node_id, event.connection, filter.encode());
    // Asks for the channels of every block, while max_range_ids is handed along as the bound on
    // the list.
    peer.range.emplace(settings_.chain_hash, 0, 0xFFFFFFFF, settings_.max_range_ids);
    peer.range_deadline = SteadyClock::now() + settings_.range_sync_time;
    send(event.node_id, event.connection, peer.range->query().encode());
}

void NodeGossip::on_disconnected(const peer::PeerDisconnected& event) {
    const auto it = peer_states_.find(event.node_id);
    // A node may have connected again before the old connection's end is handled; comparing the
    // connection keeps the new state from being erased.
    if (it != peer_states_.end() && it->second.connection == event.connection) peer_states_.erase(it);
}

// Entry point for each admitted message. State that has timed out is cleared first, so an answer
// that comes too late is no longer treated as one we asked for.
void NodeGossip::on_message(const peer::PeerMessage& message) {
    auto it = peer_states_.find(message.node_id);
    if (it == peer_states_.end() || it->second.connection != message.connection) return;  // gone since
    PeerState& peer = it->second;
    const auto now = SteadyClock::now();
    expire(message.node_id, peer, now);
    // What we asked for comes in as fast as the peer sends it, within what we asked; the rest is
    // held to the allowance.
    if (!solicited(peer, message.type) && !peer.limiter.allow(message.bytes.size(), now)) {
        if (peer.limiter.take_drop_notice())
            log_("gossip: " + hex_id(message.node_id) + " sends more than its allowance; the excess is dropped");
        return;
    }
    switch (message.type) {
        case wire::ReplyChannelRange::TYPE:
            if (auto reply = decode_as<wire::ReplyChannelRange>(message.bytes)) on_channel_range(peer, message, *reply);
            return;
        case wire::ReplyShortChannelIdsEnd::TYPE:
            // An end without an open query, for instance after expire() gave up on it, must not
            // start a batch.
            if (!peer.query_in_flight) return;
            peer.query_in_flight = false;
            // Announcements from here on are no longer covered by this query, so their lookups are
            // charged like any other.
            peer.asked.clear();
            peer.solicited_left = 0;
            query_next_batch(message.node_id, peer);
            return;
        case wire::GossipTimestampFilter::TYPE:
            if (auto filter = decode_as<wire::GossipTimestampFilter>(message.bytes);
                filter && filter->chain_hash == settings_.chain_hash) {
                // Kept after the stored messages have gone out, as relay() goes by it for new
                // ones. A filter for another chain leaves the present one standing.
                peer.filter.emplace(filter->first_timestamp, filter->timestamp_range);
                // What we hold in the filter goes out paced; a new filter starts it over.
                peer.answers.filter_channels_from = 0;
                // The node pass starts only when the channel pass is through, and stage_next()
                // sets this cursor then.
                peer.answers.filter_nodes_from.reset();
                drain(message.node_id, peer);
            }
            return;
        case wire::QueryChannelRange::TYPE:
            if (auto query = decode_as<wire::QueryChannelRange>(message.bytes))
                answer_channel_range(message, peer, *query);
            return;
        case wire::QueryShortChannelIds::TYPE:
            if (auto query = decode_as<wire::QueryShortChannelIds>(message.bytes))
                answer_short_channel_ids(message, peer, *query);
            return;
        case wire::ChannelUpdate::TYPE:
            // Told ahead of take(), so the listener also hears of updates for channels that are
            // not in held_.
            tell_update_listener(message);
            [[fallthrough]];
        default:
            take(message.bytes, message.type, &message.node_id, &peer, 0);
    }
}

// Tells whether a message answers an open query of ours, and uses up one of the messages that
// query may bring. It changes the count, so it is called once per message.
bool NodeGossip::solicited(PeerState& peer, std::uint16_t type) {
    if (type == wire::ReplyChannelRange::TYPE) return peer.range.has_value();
    const bool answer = type == wire::ChannelAnnouncement::TYPE || type == wire::ChannelUpdate::TYPE ||
                        type == wire::NodeAnnouncement::TYPE || type == wire::ReplyShortChannelIdsEnd::TYPE;
    if (!answer || !peer.query_in_flight || peer.solicited_left == 0) return false;
    --peer.solicited_left;
    return true;
}

// Gives up on queries past their deadline. An unanswered id query also drops the ids not yet asked
// for, so query_next_batch() finds nothing more to send to this peer until it connects again.
void NodeGossip::expire(const crypto::PublicKey& node_id, PeerState& peer, SteadyClock::time_point now) {
    if (peer.range && now >= peer.range_deadline) {
        log_("gossip: " + hex_id(node_id) + " did not list its channels in time; the sync with it ends");
        peer.range.reset();
    }
    if (peer.query_in_flight && now >= peer.query_deadline) {
        log_("gossip: " + hex_id(node_id) + " did not answer our query in time; the sync with it ends");
        peer.query_in_flight = false;
        peer.asked.clear();
        peer.solicited_left = 0;
        peer.to_query.clear();
    }
}

void NodeGossip::tell_update_listener(const peer::PeerMessage& message) {
    if (!also_updates_) return;
    auto update = decode_as<wire::ChannelUpdate>(message.bytes);
    if (!update) return;
    // A policy dated far ahead would stand until then against every honest update after it.
    const auto now = clock_();
    // The order of the two tests matters: the difference is taken only once the timestamp is known
    // to be the larger.
    if (update->timestamp > now && update->timestamp - now > gossip::MAX_UPDATE_CLOCK_AHEAD_SECONDS) return;
    also_updates_(message, *update);
}

// Common path for peers' messages and our own. For our own, from and peer are null; for a peer's,
// funding_sats is 0, which means the capacity is not known yet.
void NodeGossip::take(const std::vector<std::uint8_t>& bytes, std::uint16_t type,
                      const crypto::PublicKey* from, PeerState* peer, std::uint64_t funding_sats) {
    switch (type) {
        case wire::ChannelAnnouncement::TYPE:
            if (auto a = decode_as<wire::ChannelAnnouncement>(bytes))
                take_announcement(bytes, *a, from, peer, funding_sats);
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

// Checks run from cheap to costly: a channel already held ends here, then the message is checked
// on its own, and only then may a request go to the chain source.
void NodeGossip::take_announcement(const std::vector<std::uint8_t>& bytes, const wire::ChannelAnnouncement& a,
                                   const crypto::PublicKey* from, PeerState* peer,
                                   std::uint64_t funding_sats) {
    if (held_.contains(a.short_channel_id)) return;
    if (auto checked = gossip::check_channel_announcement(bytes, a, settings_.chain_hash); !checked)
        return log_rejected(checked.error().message);
    Result<std::uint64_t> capacity = funding_sats;
    if (funding_sats == 0) capacity = funding_capacity(a, peer);
    if (!capacity) return log_rejected(capacity.error().message);
    HeldChannel held;
    held.announcement = bytes;
    held.node_1 = a.node_id_1;
    held.node_2 = a.node_id_2;
    held_.emplace(a.short_channel_id, std::move(held));
    // take_node() hands this to its check, so a node's announcement can be judged by whether one
    // of its channels was taken before.
    announced_nodes_[a.node_id_1.bytes()] = true;
    announced_nodes_[a.node_id_2.bytes()] = true;
    batch_.channels.push_back(gossip::channel_entry(a, *capacity, clock_()));
    // The message has no timestamp of its own, so the time of arrival is what peers' filters are
    // compared with. The sender is noted so that relay() does not send it back.
    to_relay_.push_back({bytes, clock_(), from ? std::optional(*from) : std::nullopt});
}

// Takes a policy for a channel we hold, if it is newer than what we have. Updates that come ahead
// of their announcement are dropped, not kept for later.
void NodeGossip::take_update(const std::vector<std::uint8_t>& bytes, const wire::ChannelUpdate& u) {
    const auto it = held_.find(u.short_channel_id);
    if (it == held_.end()) return;  // not a channel announced to us
    auto& held = it->second;
    // Masked down to an index into the two-entry arrays, one for each side of the channel.
    const std::size_t direction = u.channel_flags & gossip::UPDATE_DIRECTION;
    // The later of two timestamps counts, the one held here and the one in the graph: with 100
    // held and 150 in the graph, the update is measured against 150.
    auto held_timestamp = held.update_timestamps[direction];
    if (const auto graph = graph_.graph(); auto index = graph->find_channel(u.short_channel_id)) {
        const auto& policy = graph->channels()[*index].policies[direction];
        if (policy && (!held_timestamp || policy->last_update > *held_timestamp)) held_timestamp = policy->last_update;
    }
    auto fresh = gossip::check_channel_update(bytes, u, settings_.chain_hash,
                                              {held.node_1, held.node_2, held_timestamp}, clock_());
    if (!fresh) return log_rejected(fresh.error().message);
    // An update that is merely not newer is normal in gossip, so it ends here without being
    // counted as rejected.
    if (*fresh != gossip::Freshness::Newer) return;
    held.updates[direction] = bytes;
    held.update_timestamps[direction] = u.timestamp;
    batch_.updates.push_back(gossip::update_entry(u));
    to_relay_.push_back({bytes, u.timestamp, std::nullopt});
}

// Follows the same pattern as take_update(), with the timestamp of the last announcement taken
// from node_timestamps_.
void NodeGossip::take_node(const std::vector<std::uint8_t>& bytes, const wire::NodeAnnouncement& n) {
    const auto id = n.node_id.bytes();
    std::optional<std::uint32_t> held;
    if (auto it = node_timestamps_.find(id); it != node_timestamps_.end()) held = it->second;
    auto fresh = gossip::check_node_announcement(bytes, n, announced_nodes_.contains(id), held, clock_());
    if (!fresh) return log_rejected(fresh.error().message);
    if (*fresh != gossip::Freshness::Newer) return;
    node_announcements_[id] = bytes;
    // Written together with the bytes: the filter's answer looks up the date here before it sends
    // the announcement.
    node_timestamps_[id] = n.timestamp;
    batch_.nodes.push_back(gossip::node_entry(n));
    to_relay_.push_back({bytes, n.timestamp, std::nullopt});
}

// Finds the channel's capacity from the cache or by a lookup, and decides who pays for that
// lookup. The lookup runs on the loop, so other gossip waits until it returns.
Result<std::uint64_t> NodeGossip::funding_capacity(const wire::ChannelAnnouncement& a, PeerState* peer) {
    const auto now = SteadyClock::now();
    if (auto kept = funding_cache_.find(a.short_channel_id, now)) return *kept;
    // Paid for when we asked for it; anything else comes out of the peer's and everyone's budget.
    const bool paid = peer && peer->asked.erase(a.short_channel_id) > 0;
    if (peer && !paid) {
        // Both budgets are looked at before either is drawn on, so a refusal costs nothing. It is
        // not cached either, and the announcement can succeed when it comes again.
        if (peer->lookups.available(now) == 0 || lookup_budget_.available(now) == 0)
            return fail("channel_announcement past the funding lookups we make per second; dropped");
        peer->lookups.take(1);
        lookup_budget_.take(1);
    }
    auto output = lookup_(a.short_channel_id);
    // Two failures are told apart here: an output that does not pass the check is a verdict on the
    // channel, while a failed lookup says nothing about it.
    Result<std::uint64_t> capacity = output ? gossip::check_funding_output(a, output->script_pubkey,
                                                                           output->value_sats, output->spent)
                                            : Result<std::uint64_t>(std::unexpected(output.error()));
    // A verdict is kept; a lookup the chain source could not answer is kept for a while.
    funding_cache_.keep(a.short_channel_id, capacity, output.has_value(), now);
    return capacity;
}

// Collects the peer's replies until its list is complete, then turns the ids we do not hold into
// the work list for query_next_batch().
void NodeGossip::on_channel_range(PeerState& peer, const peer::PeerMessage& message,
                                  const wire::ReplyChannelRange& reply) {
    if (!peer.range) return;
    // A reply that does not fit the open query ends the sync; with range reset, later replies are
    // no longer solicited.
    if (auto taken = peer.range->take(reply); !taken) {
        log_("gossip: " + hex_id(message.node_id) + ": " + taken.error().message);
        peer.range.reset();
        return;
    }
    if (!peer.range->done()) return;
    for (const auto id : peer.range->ids())
        if (!held_.contains(id)) peer.to_query.push_back(id);
    log_("gossip: " + hex_id(message.node_id) + " knows " + std::to_string(peer.range->ids().size()) +
         " channels, " + std::to_string(peer.to_query.size()) + " new to us");
    // Reset only now, as the ids and their count above are read from it.
    peer.range.reset();
    std::reverse(peer.to_query.begin(), peer.to_query.end());  // taken from the back, lowest first
    query_next_batch(message.node_id, peer);
}

// Sends the next query for unknown channels, one at a time per peer. It is called when the list is
// complete, when an answer ends and on every tick, so returning early only puts the work off.
void NodeGossip::query_next_batch(const crypto::PublicKey& node_id, PeerState& peer) {
    if (peer.query_in_flight) return;
    while (!peer.to_query.empty() && held_.contains(peer.to_query.back())) peer.to_query.pop_back();
    if (peer.to_query.empty()) return;
    // No more ids than we may look up now: what we ask for, we can check. The rest waits a tick.
    const auto now = SteadyClock::now();
    // With a batch of 100, 40 ids left, 25 lookups for the peer and 60 for everyone, 25 ids are
    // asked for.
    const std::size_t most = std::min({settings_.query_batch, peer.to_query.size(),
                                       peer.lookups.available(now), lookup_budget_.available(now)});
    if (most == 0) return;
    std::vector<std::uint64_t> ids;
    while (!peer.to_query.empty() && ids.size() < most) {
        // Another peer may have brought the channel since the list was made; it is taken off the
        // list without using a place in the batch.
        if (!held_.contains(peer.to_query.back())) ids.push_back(peer.to_query.back());
        peer.to_query.pop_back();
    }
    // Paid here in advance; funding_capacity() recognises these ids by peer.asked and does not
    // charge them again.
    peer.lookups.take(ids.size());
    lookup_budget_.take(ids.size());
    wire::QueryShortChannelIds query;
    query.chain_hash = settings_.chain_hash;
    query.encoded_short_ids = gossip::encode_short_ids(ids);
    peer.asked = std::set<std::uint64_t>(ids.begin(), ids.end());
    // Three ids allow 3 * 5 + 1 = 16 messages, the last one being the end of the answer.
    peer.solicited_left = ids.size() * MESSAGES_PER_ASKED_ID + 1;
    peer.query_in_flight = true;
    // If the query could not be sent, this deadline is also what frees the peer's state.
    peer.query_deadline = now + settings_.query_reply_time;
    send(node_id, peer.connection, query.encode());
}

// Lists the channels we hold for a peer. The replies are queued whole and leave through drain() as
// the budget allows.
void NodeGossip::answer_channel_range(const peer::PeerMessage& message, PeerState& peer,
                                      const wire::QueryChannelRange& query) {
    // One answer at a time: a peer asking again before it read the last gets nothing more.
    if (!peer.answers.range_replies.empty()) return;
    std::vector<std::uint64_t> known;
    known.reserve(held_.size());
    for (const auto& [scid, held] : held_) known.push_back(scid);
    auto replies = gossip::channel_range_replies(query, known, settings_.chain_hash);
    if (!replies) return log_("gossip: could not answer a query_channel_range: " + replies.error().message);
    for (auto& reply : *replies) peer.answers.range_replies.push_back(std::move(reply));
    drain(message.node_id, peer);
}

// Queues what a peer asked for by id. An end message closes the answer even when the query cannot
// be read or is for another chain; full_information is then 0 and no channel is queued.
void NodeGossip::answer_short_channel_ids(const peer::PeerMessage& message, PeerState& peer,
                                          const wire::QueryShortChannelIds& query) {
    auto& answers = peer.answers;
    // A peer waits for our end before it asks again; one that does not gets nothing more.
    if (!answers.ids.empty() || answers.ids_end) {
        log_("gossip: " + hex_id(message.node_id) + " queried again before our answer ended; ignored");
        return;
    }
    wire::ReplyShortChannelIdsEnd end;
    end.chain_hash = query.chain_hash;
    end.full_information = query.chain_hash == settings_.chain_hash ? 1 : 0;
    auto ids = gossip::decode_short_ids(query.encoded_short_ids);
    if (!ids) {
        log_("gossip: " + hex_id(message.node_id) + ": " + ids.error().message);
        end.full_information = 0;
    }
    std::vector<std::uint64_t> flags;
    // Skipped once the answer is known to be incomplete, so flags stays empty then and is not
    // indexed below.
    if (ids && end.full_information) {
        auto read = gossip::query_flags(query, ids->size());
        if (!read) {
            log_("gossip: " + hex_id(message.node_id) + ": " + read.error().message);
            end.full_information = 0;
        } else {
            flags = std::move(*read);
        }
    }
    if (ids && end.full_information) {
        // Each id once, with everything asked of it wherever it was listed.
        std::map<std::uint64_t, std::size_t> position;
        for (std::size_t i = 0; i < ids->size(); ++i) {
            // The position is the slot the id is about to fill, which holds because answers.ids is
            // empty on entry. Ids 7, 9, 7 with flags 1, 2, 4 become 7 with 5 and 9 with 2.
            const auto [at, fresh] = position.try_emplace((*ids)[i], answers.ids.size());
            if (fresh)
                answers.ids.emplace_back((*ids)[i], flags[i]);
            else
                answers.ids[at->second].second |= flags[i];
        }
    }
    // Starts this answer with no node counted as already sent.
    answers.nodes_sent.clear();
    auto encoded = end.encode();
    if (!encoded) return log_("gossip: could not encode a message: " + encoded.error().message);
    answers.ids_end = std::move(*encoded);
    drain(message.node_id, peer);
}

// Puts the next item's messages into staged and returns true, or returns false when there is
// nothing to send now. Range replies go first, then the ids asked for and their end, and the
// filter's backlog last. It is called with staged empty, which its tests for a find rely on.
bool NodeGossip::stage_next(PeerState& peer) {
    auto& answers = peer.answers;
    auto& staged = answers.staged;
    if (!answers.range_replies.empty()) {
        staged.push_back(std::move(answers.range_replies.front()));
        answers.range_replies.pop_front();
        return true;
    }
    auto stage_node = [&](const crypto::PublicKey& node) {
        const auto found = node_announcements_.find(node.bytes());
        // Found is tested first, so a node is marked as sent only if there was an announcement to
        // stage.
        if (found != node_announcements_.end() && answers.nodes_sent.insert(node.bytes()).second)
            staged.push_back(found->second);
    };
    while (!answers.ids.empty()) {
        const auto [id, flag] = answers.ids.front();
        answers.ids.pop_front();
        const auto it = held_.find(id);
        // The channel may have been closed between the query and its turn here; the answer goes on
        // without it.
        if (it == held_.end()) continue;
        const auto& held = it->second;
        if (flag & gossip::QUERY_ANNOUNCEMENT) staged.push_back(held.announcement);
        if ((flag & gossip::QUERY_UPDATE_1) && !held.updates[0].empty()) staged.push_back(held.updates[0]);
        if ((flag & gossip::QUERY_UPDATE_2) && !held.updates[1].empty()) staged.push_back(held.updates[1]);
        if (flag & gossip::QUERY_NODE_1) stage_node(held.node_1);
        if (flag & gossip::QUERY_NODE_2) stage_node(held.node_2);
        // An id that brought nothing, such as one asked only for updates we lack, leads straight
        // to the next.
        if (!staged.empty()) return true;
    }
    // Reached only with ids empty, which keeps the end behind everything it closes.
    if (answers.ids_end) {
        staged.push_back(std::move(*answers.ids_end));
        answers.ids_end.reset();
        answers.nodes_sent.clear();
        return true;
    }
    if (!peer.filter) return false;
    const auto [first, range] = *peer.filter;
    // Shared by both passes below, so the limit holds for the call as a whole.
    std::size_t looked = 0;
    while (answers.filter_channels_from && looked++ < FILTER_SCAN_PER_CALL) {
        // The cursor is an id and not an iterator, since channels come and go in held_ between
        // calls.
        auto it = held_.lower_bound(*answers.filter_channels_from);
        if (it == held_.end()) {
            answers.filter_channels_from.reset();
            answers.filter_nodes_from = gossip::NodeId{};
            break;
        }
        answers.filter_channels_from = it->first + 1;
        if (it->first == std::numeric_limits<std::uint64_t>::max()) answers.filter_channels_from.reset();
        const auto& held = it->second;
        bool announced = false;
        for (std::size_t d = 0; d < 2; ++d) {
            if (!held.update_timestamps[d] || !in_filter(*held.update_timestamps[d], first, range)) continue;
            // The announcement goes once and ahead of the channel's updates: a receiver like
            // take_update() drops updates for a channel it does not know. A channel with no update
            // in the filter is left out.
            if (!announced) staged.push_back(held.announcement);
            announced = true;
            staged.push_back(held.updates[d]);
        }
        if (!staged.empty()) return true;
    }
    while (answers.filter_nodes_from && looked++ < FILTER_SCAN_PER_CALL) {
        auto it = node_announcements_.lower_bound(*answers.filter_nodes_from);
        if (it == node_announcements_.end()) {
            answers.filter_nodes_from.reset();
            break;
        }
        // The next node id after this one: the id plus one, carried through its bytes.
        auto next = it->first;
        bool carried = true;
        // Adds one from the last byte on: an id ending in 01 FF becomes 02 00, as FF turns to 00
        // and carries into the byte before.
        for (auto byte = next.rbegin(); carried && byte != next.rend(); ++byte) carried = ++*byte == 0;
        // A carry left over means every byte was FF, so no id can follow and the pass is over.
        answers.filter_nodes_from = carried ? std::nullopt : std::optional(next);
        if (const auto dated = node_timestamps_.find(it->first);
            dated != node_timestamps_.end() && in_filter(dated->second, first, range)) {
            staged.push_back(it->second);
            return true;
        }
    }
    // Either all is sent or the scan limit was reached; in the second case the cursors stay where
    // they are for the next call.
    return false;
}

// Sends staged messages while the peer's reply budget is open. Whatever is left stays queued in
// peer.answers, and tend_peers() comes back to it on the next tick.
void NodeGossip::drain(const crypto::PublicKey& node_id, PeerState& peer) {
    const auto now = SteadyClock::now();
    while (peer.reply_budget.open(now)) {
        if (peer.answers.staged.empty() && !stage_next(peer)) return;
        auto bytes = std::move(peer.answers.staged.front());
        peer.answers.staged.pop_front();
        // Charged before the bytes are moved away, while their size can still be read.
        peer.reply_budget.spend(bytes.size());
        (void)peers_.send(node_id, std::move(bytes), peer.connection);
    }
}

// Timeouts come first, so a query that has just expired is cleared before the next batch is
// considered.
void NodeGossip::tend_peers() {
    const auto now = SteadyClock::now();
    for (auto& [node_id, peer] : peer_states_) {
        expire(node_id, peer, now);
        query_next_batch(node_id, peer);
        drain(node_id, peer);
    }
}

// Applies the gathered gossip to the graph in one step and only then relays it. Each entry put
// into batch_ has its message in to_relay_, so an empty batch means there is nothing to relay
// either.
void NodeGossip::flush() {
    if (batch_.empty()) return;
    auto applied = graph_.apply_gossip(batch_);
    batch_ = {};
    if (!applied) {
        // What the graph did not take is not passed on to others.
        to_relay_.clear();
        return log_("gossip: could not take gossip into the graph: " + applied.error().message);
    }
    // In the graph: now it may go on to the peers that asked for new gossip.
    for (const auto& relayed : to_relay_) relay(relayed.bytes, relayed.timestamp, relayed.from ? &*relayed.from : nullptr);
    to_relay_.clear();
}

// Sends one new message to every peer whose filter covers its timestamp, except its sender. A peer
// that has sent no filter gets nothing, and these messages are not charged to the reply budget.
void NodeGossip::relay(const std::vector<std::uint8_t>& bytes, std::uint32_t timestamp, const crypto::PublicKey* from) {
    for (const auto& [node_id, peer] : peer_states_) {
        if (!peer.filter || (from && *from == node_id)) continue;
        if (!in_filter(timestamp, peer.filter->first, peer.filter->second)) continue;
        (void)peers_.send(node_id, bytes, peer.connection);
    }
}

// Prunes the graph and checks a slice of the held channels for spent funding outputs. The lookups
// go to the source directly, because a cached capacity would not show a later spend.
void NodeGossip::upkeep() {
    (void)graph_.prune();
    std::vector<std::uint64_t> spent;
    // Resumes behind the last id looked at, which works even if that channel has been erased
    // since.
    auto it = held_.upper_bound(spent_cursor_);
    // Never more than the channels held, so none is looked at twice in a run and an empty map is
    // not entered. With 450 channels, the third run takes the last 50 and then the first 150.
    const std::size_t slice = std::min(SPENT_CHECKS_PER_UPKEEP, held_.size());
    for (std::size_t looked = 0; looked < slice; ++looked) {
        if (it == held_.end()) it = held_.begin();
        auto output = lookup_(it->first);
        // A failed lookup is no sign of a spend, so the channel stays.
        if (output && output->spent) spent.push_back(it->first);
        spent_cursor_ = it->first;
        ++it;
    }
    // Erased only after the walk, as erasing the entry an iterator stands on would invalidate it.
    for (const auto scid : spent) {
        held_.erase(scid);
        funding_cache_.forget(scid);
    }
    if (!spent.empty()) {
        if (auto removed = graph_.remove_closed(spent); !removed)
            log_("gossip: could not remove closed channels: " + removed.error().message);
    }
}

// Takes the encoder's result as it is, so callers need not check it; a failure is logged and
// nothing is sent.
void NodeGossip::send(const crypto::PublicKey& node_id, peer::ConnectionId connection,
                      Result<std::vector<std::uint8_t>> bytes) {
    if (!bytes) return log_("gossip: could not encode a message: " + bytes.error().message);
    (void)peers_.send(node_id, std::move(*bytes), connection);
}

void NodeGossip::log_rejected(const std::string& what) {
    // One line for the first few, then one per thousand: a peer's bad gossip must not flood the log.
    ++rejected_;
    // Lines appear for rejections 1 to 10, then for 1,000, 2,000 and so on, each with the running
    // count.
    if (rejected_ <= 10 || rejected_ % 1000 == 0)
        log_("gossip: ignored (" + std::to_string(rejected_) + " so far): " + what);
}

}  // namespace ln
