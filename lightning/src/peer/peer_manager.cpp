/*
 * Accepts, dials and keeps connections to peers, holding at most one current connection per node
 * id. Inbound sockets come through accept_next() and outbound ones through dial(); both wait in
 * pending_ until the handshake's result reaches the callbacks built by callbacks(), and
 * on_established() then settles duplicates and publishes the winner to the directory and the
 * router. on_closed() undoes that and, for a remembered peer, starts the reconnect timer, which
 * leads back to dial(). The shared state has no lock, so calls and handlers must run on the same
 * loop. Handlers hold a weak pointer to self_ and check it before they use the manager.
 */
#include "peer/peer_manager.hpp"

#include "crypto/random.hpp"
#include "encoding/hex.hpp"

#include <algorithm>
#include <charconv>

namespace ln::peer {

namespace {

using asio::ip::tcp;

// Gives the whole key in hex; nothing is cut off.
std::string short_id(const crypto::PublicKey& key) { return hex::encode(key.bytes()); }

//! `delay` stretched by a random 0 to 50 %, so two nodes that lost each other at the same
//! moment do not keep dialling each other at the same moment.
std::chrono::milliseconds jittered(std::chrono::milliseconds delay) {
    std::uint32_t r = 0;
    crypto::secure_random_bytes(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
    // A delay of 2000 ms has a spread of 1000, so the result lies between 2000 and 3000 ms, both
    // included. Below 2 ms the spread is 0 and the delay comes back unchanged.
    const auto spread = delay.count() / 2;
    return delay + std::chrono::milliseconds(spread > 0 ? r % (spread + 1) : 0);
}

//! "IPv4:port" or "[IPv6]:port"; port 0 asks the system for a free port.
Result<tcp::endpoint> parse_listen_address(std::string_view text) {
    // The last colon separates the port, because an IPv6 host has colons of its own: "[::1]:80"
    // splits into "[::1]" and "80", and the brackets then come off.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("listening address '" + std::string(text) + "' has no port");
    std::string host(text.substr(0, colon));
    auto port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // from_chars stops at the first character it cannot use, so "80x" is caught by comparing
    // `end`; "70000" parses but fails the range check.
    if (port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535)
        return fail("listening address '" + std::string(text) + "' has an invalid port");
    asio::error_code bad;
    auto address = asio::ip::make_address(host, bad);
    if (bad) return fail("listening address '" + std::string(text) + "' is not an IP address with a port");
    return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

}  // namespace

// Members are initialised in the order they are declared, so config_ must be declared before
// static_key_, and static_key_ before node_id_. `store` may be null; nothing is then loaded or
// saved.
PeerManager::PeerManager(asio::io_context& io, PeerConfig config, PeerStore* store, MessageRouter& router,
                         PeerDirectory& directory)
    : io_(io),
      config_(std::move(config)),
      static_key_(config_.node_key),
      node_id_(static_key_.public_key),
      store_(store),
      router_(router),
      directory_(directory) {}

PeerManager::~PeerManager() { stop(); }

Result<void> PeerManager::listen(const std::vector<std::string>& addresses) {
    // All or nothing: the sockets stay in this local list until every address is bound, so a
    // failure on a later address closes the earlier ones before any of them has accepted a
    // connection.
    std::vector<std::unique_ptr<tcp::acceptor>> bound;
    for (const auto& text : addresses) {
        auto endpoint = parse_listen_address(text);
        if (!endpoint) return std::unexpected(endpoint.error());
        auto acceptor = std::make_unique<tcp::acceptor>(io_);
        asio::error_code ec;
        acceptor->open(endpoint->protocol(), ec);
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        // IPv6 sockets take only IPv6, so "0.0.0.0" and "[::]" can be bound side by side.
        if (!ec && endpoint->protocol() == tcp::v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
        if (!ec) acceptor->bind(*endpoint, ec);
        if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
        if (ec) return fail("cannot listen on " + text + ": " + ec.message());
        bound.push_back(std::move(acceptor));
    }
    for (auto& acceptor : bound) {
        // The accept handler keeps a reference to the acceptor, which stays valid while acceptors_
        // grows because the vector holds pointers.
        accept_next(*acceptor);
        acceptors_.push_back(std::move(acceptor));
    }
    return {};
}

// Reports the ports really bound, which is how a caller learns the one the system chose for port
// 0.
std::vector<tcp::endpoint> PeerManager::local_endpoints() const {
    std::vector<tcp::endpoint> out;
    for (const auto& acceptor : acceptors_) {
        asio::error_code ec;
        auto endpoint = acceptor->local_endpoint(ec);
        if (!ec) out.push_back(endpoint);
    }
    return out;
}

void PeerManager::accept_next(tcp::acceptor& acceptor) {
    acceptor.async_accept([weak = std::weak_ptr(self_), &acceptor](asio::error_code ec, tcp::socket socket) {
        auto alive = weak.lock();
        if (!alive || ec == asio::error::operation_aborted) return;
        PeerManager& self = **alive;
        // Returning here does not accept again, so start() must have run before the loop handles
        // the first accept. The check also comes before any use of `acceptor`, which stop()
        // destroys.
        if (!self.running_) return;
        if (ec) {
            // Out of descriptors or a similar passing failure: try again shortly, without spinning.
            self.log("accept failed: " + ec.message());
            auto timer = std::make_shared<asio::steady_timer>(self.io_, std::chrono::milliseconds(200));
            timer->async_wait([weak, &acceptor, timer](const asio::error_code& wait_ec) {
                if (auto again = weak.lock(); again && !wait_ec && (*again)->running_) (*again)->accept_next(acceptor);
            });
            return;
        }
        asio::error_code no_endpoint;
        auto from = socket.remote_endpoint(no_endpoint).address();
        // A socket whose remote end can no longer be read is dropped without being counted.
        // admit_inbound() takes a handshake slot when it returns true, and the established
        // callback gives it back through inbound_done().
        if (no_endpoint || !self.admit_inbound(from)) {
            asio::error_code ignored;
            socket.close(ignored);
            return self.accept_next(acceptor);
        }
        auto conn = Connection::inbound(std::move(socket), self.config_, self.static_key_, self.callbacks(nullptr, from));
        // Goes into pending_ before start(), because the established callback erases it from there
        // and stop() looks there for connections still in the handshake.
        self.pending_.insert(conn);
        conn->start();
        self.accept_next(acceptor);
    });
}

Result<void> PeerManager::start() {
    // Set before any dialling, since dial() and schedule_reconnect() both give up while it is
    // false.
    running_ = true;
    if (!store_) return {};
    auto stored = store_->load_peers();
    if (!stored) return fail("cannot load remembered peers: " + stored.error().message);
    for (const auto& peer : *stored) {
        auto& entry = peers_[peer.node_id];
        entry.address = peer.address;
        entry.persisted = true;
        if (entry.connection || entry.dialing) continue;
        entry.dialing = true;
        // Remembered peers are dialled at once; only a failure brings in the back-off, whose first
        // wait is reconnect_delay.
        dial(peer.node_id, peer.address, [this, weak = std::weak_ptr(self_), id = peer.node_id](Result<void> result) {
            if (!weak.lock()) return;
            if (!result) schedule_reconnect(id);
        });
    }
    return {};
}

void PeerManager::connect(const crypto::PublicKey& node_id, const PeerAddress& address, bool remember,
                          std::function<void(Result<void>)> done) {
    if (!running_) return done(fail("the node is not running"));
    if (address.kind == PeerAddress::Kind::TorV3)
        return done(fail("cannot connect to " + address.to_string() + ": Tor is not supported"));
    if (node_id == node_id_) return done(fail("cannot connect to this node itself"));
    // Runs for a new connection and for one that already exists. A failed save is reported as an
    // error although the connection stays up and the entry stays marked as remembered in memory.
    auto finish = [this, weak = std::weak_ptr(self_), node_id, address, remember,
                   done = std::move(done)](Result<void> result) {
        if (!weak.lock()) return done(fail("the node stopped"));
        if (result && remember) {
            auto& entry = peers_[node_id];
            entry.address = address;
            entry.persisted = true;
            if (store_) {
                if (auto saved = store_->save_peer({node_id, address}); !saved)
                    return done(fail("connected, but cannot remember the peer: " + saved.error().message));
            }
        }
        done(std::move(result));
    };
    auto it = peers_.find(node_id);
    // Already connected counts as success, but still goes through `finish`, so that `remember`
    // takes effect for a peer that had called us.
    if (it != peers_.end() && it->second.connection) return finish({});
    peers_[node_id].dialing = true;
    dial(node_id, address, std::move(finish));
}

void PeerManager::dial(const crypto::PublicKey& node_id, const PeerAddress& address,
                       std::function<void(Result<void>)> done) {
    auto where = address.to_string();
    // Used for every failure while the manager is alive. An entry that is neither connected nor
    // remembered is erased, so a failed first dial leaves nothing behind in peers_.
    auto failed = [this, node_id, where, done](const std::string& why) {
        auto it = peers_.find(node_id);
        if (it != peers_.end()) {
            it->second.dialing = false;
            // The peer dialled us meanwhile (and may have won the tie-break): we are connected.
            if (it->second.connection) return done({});
            it->second.last_error = why;
            if (!it->second.persisted) peers_.erase(it);
        }
        done(fail("cannot connect to " + where + ": " + why));
    };
    auto resolver = std::make_shared<tcp::resolver>(io_);
    auto socket = std::make_shared<tcp::socket>(io_);
    // One time limit covers resolving and connecting together. It is cancelled once the TCP
    // connection is up, and does not cover the handshake that follows.
    auto timer = std::make_shared<asio::steady_timer>(io_, config_.connect_timeout);
    auto timed_out = std::make_shared<bool>(false);
    // dials_ holds weak pointers, so that stop() can cancel what is under way; the pending
    // handlers own the objects. Finished dials are swept out whenever a new one starts.
    std::erase_if(dials_, [](const Dial& d) { return d.timer.expired(); });
    dials_.push_back({resolver, socket, timer});
    // Cancelling makes the pending operation end with an error that does not say why; the shared
    // flag lets its handler report "timed out" instead.
    timer->async_wait([resolver, socket, timed_out](const asio::error_code& ec) {
        if (ec) return;
        *timed_out = true;
        resolver->cancel();
        asio::error_code ignored;
        socket->close(ignored);
    });
    resolver->async_resolve(
        address.host, std::to_string(address.port),
        [this, weak = std::weak_ptr(self_), resolver, socket, timer, timed_out, node_id, where, failed,
         done](asio::error_code ec, tcp::resolver::results_type results) {
            // A manager gone while the dial was under way still answers the caller.
            if (!weak.lock()) return done(fail("cannot connect to " + where + ": the node stopped"));
            if (ec) {
                timer->cancel();
                return failed(*timed_out ? "timed out" : "cannot resolve the host (" + ec.message() + ")");
            }
            asio::async_connect(
                *socket, results,
                [this, weak, socket, timer, timed_out, node_id, where, failed, done](asio::error_code ec2,
                                                                                      const tcp::endpoint&) {
                    // `failed` reaches peers_ through `this`, so once the manager is gone only
                    // `done` may be called.
                    if (!weak.lock()) return done(fail("cannot connect to " + where + ": the node stopped"));
                    timer->cancel();
                    if (ec2) return failed(*timed_out ? "timed out" : ec2.message());
                    if (!running_) return failed("the node stopped");
                    // The dial is not finished when TCP connects: `done` waits for the handshake's
                    // result, and a handshake error goes through `failed`, which clears `dialing`
                    // like any earlier failure.
                    auto conn = Connection::outbound(std::move(*socket), config_, static_key_, node_id,
                                                     callbacks([failed, done](Result<void> result) {
                                                         if (result) return done({});
                                                         failed(result.error().message);
                                                     }));
                    pending_.insert(conn);
                    conn->start();
                });
        });
}

Connection::Callbacks PeerManager::callbacks(std::function<void(Result<void>)> done,
                                             std::optional<asio::ip::address> inbound_from) {
    Connection::Callbacks cb;
    auto weak = std::weak_ptr(self_);
    // The connection leaves pending_ and admitted_ before on_established() enters it in peers_, so
    // it is not counted twice against the peer limit. The handshake slot is given back on success
    // and on failure alike.
    cb.established = [weak, done = std::move(done), inbound_from](Connection& conn, Result<void> result) {
        auto alive = weak.lock();
        if (!alive) {
            if (done) done(fail("the node stopped"));
            return;
        }
        PeerManager& self = **alive;
        self.pending_.erase(conn.shared_from_this());
        self.admitted_.erase(&conn);
        if (inbound_from) self.inbound_done(*inbound_from);
        // The returned bool is dropped on purpose of the result: a dial whose connection loses the
        // tie-break still reports success, since the peer is connected through the other one.
        if (result) self.on_established(conn);
        if (done) done(std::move(result));
    };
    // Asked once the peer's key is known; false turns the connection away, which is also the
    // answer when the manager is gone.
    cb.identified = [weak](Connection& conn) {
        auto alive = weak.lock();
        return alive && (*alive)->accepts_inbound(conn);
    };
    cb.closed = [weak](Connection& conn, const std::string& reason) {
        if (auto alive = weak.lock()) (*alive)->on_closed(conn, reason);
    };
    cb.message = [weak](Connection& conn, std::vector<std::uint8_t> bytes, std::shared_ptr<void> hold) -> Result<void> {
        auto alive = weak.lock();
        if (!alive) return {};
        // Needs at least two bytes. Braces evaluate from left to right, so the type is read before
        // `bytes` is moved from; the high byte comes first, and 0x01 0x02 gives 258.
        PeerMessage message{*conn.remote_key(), conn.id(), static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]),
                            std::move(bytes)};
        return (*alive)->router_.dispatch(std::move(message), std::move(hold));
    };
    return cb;
}

bool PeerManager::keeps_existing(const Connection& existing, const Connection& arrived) const {
    // Two connections of opposite directions that came up within a handshake's time of each
    // other are the two halves of a simultaneous connect: both nodes keep the one the lower
    // node id initiated, so both keep the same one. Otherwise the older one is presumed dead
    // (the peer restarted, or a NAT forgot us) and the newer one wins.
    const bool simultaneous = existing.is_inbound() != arrived.is_inbound() &&
                              arrived.established_at() - existing.established_at() < config_.handshake_timeout;
    if (!simultaneous) return false;
    const bool we_are_lower = node_id_ < *arrived.remote_key();
    const bool existing_is_ours = !existing.is_inbound();
    // Say we have the lower id, our outbound connection is up and the peer's call arrives 3 s
    // later, within a 10 s handshake_timeout: both flags are true and ours stays. On the peer's
    // side, if its own outbound came first, the flags differ, so our call replaces it and both
    // ends hold the same connection.
    return existing_is_ours == we_are_lower;
}

bool PeerManager::accepts_inbound(const Connection& conn) {
    const crypto::PublicKey& key = *conn.remote_key();
    // While we are dialling a peer with a higher node id, our connection is the one both sides
    // will keep: refusing its call before `init` spares it publishing a connection we would
    // close a moment later. If our dial fails, its next call gets in.
    auto it = peers_.find(key);
    if (it != peers_.end() && it->second.dialing && !it->second.connection && node_id_ < key) {
        log(short_id(key) + " called while we are calling it; keeping ours");
        return false;
    }
    if (!has_room_for(key)) {
        // Logged once, then silent until a current connection closes and on_closed() clears the
        // flag; otherwise each refused call would add a line.
        if (!std::exchange(peer_limit_logged_, true))
            log(std::to_string(config_.max_connected_peers) +
                " peers connected; refusing new inbound ones that have no channel with us");
        return false;
    }
    // Reserves a place between this check and on_established(). Without it, several handshakes
    // running at once could each see the last free place and all be let in.
    admitted_.insert(&conn);
    return true;
}

// Known peers pass before any counting. For others, with a limit of 100, 98 connected and 1
// admitted make 99 and leave room for one; the next sees 100 and is refused. Entries without a
// connection, such as peers waiting to be redialled, take no place.
bool PeerManager::has_room_for(const crypto::PublicKey& key) const {
    auto it = peers_.find(key);
    if (it != peers_.end() && (it->second.connection || it->second.persisted)) return true;
    if (config_.is_channel_peer && config_.is_channel_peer(key)) return true;
    const auto connected =
        std::count_if(peers_.begin(), peers_.end(), [](const auto& p) { return p.second.connection != nullptr; });
    return static_cast<std::size_t>(connected) + admitted_.size() < config_.max_connected_peers;
}

bool PeerManager::on_established(Connection& conn) {
    const auto key = *conn.remote_key();
    auto& entry = peers_[key];
    entry.dialing = false;
    entry.last_error.clear();
    if (entry.reconnect_timer) entry.reconnect_timer->cancel();
    // The id must be set before publish(), which copies it into the event and the directory. A
    // duplicate closed below uses up an id too, so ids can have gaps.
    conn.set_id(directory_.next_connection_id());
    auto previous = entry.connection;
    if (previous && keeps_existing(*previous, conn)) {
        log(short_id(key) + " connected twice at once; keeping the connection the lower node id opened");
        // The entry still points at the older connection, so on_closed() ignores this one and no
        // event goes out for a connection that was never published.
        conn.close("duplicate of a simultaneous connection");
        return false;
    }
    // Must come before previous->close(): on_closed() compares the closing connection with this
    // pointer to tell whether it is still the current one.
    entry.connection = conn.shared_from_this();
    if (previous) {
        // Its closed callback will find itself replaced and stay quiet; the event is ours to send.
        directory_.remove(key, previous->id());
        // Sent before publish() below, so the router sees the old connection end before the new
        // one begins.
        router_.disconnected(PeerDisconnected{key, previous->id(), "replaced by a newer connection", true});
        previous->close("replaced by a newer connection");
    }
    publish(conn);
    log(short_id(key) + " connected (" + (conn.is_inbound() ? "inbound" : "outbound") + ")");
    return true;
}

void PeerManager::publish(Connection& conn) {
    PeerConnected event{*conn.remote_key(), conn.id(), conn.is_inbound(), conn.remote_features(),
                        conn.negotiated_features(), conn.address_seen_by_peer()};
    auto weak = std::weak_ptr<Connection>(conn.shared_from_this());
    // The directory is filled before the router hears of the peer, so whoever handles the event
    // can already send to it. The callbacks hold the connection weakly, so a directory entry does
    // not keep a closed one alive.
    directory_.add(
        event, io_.get_executor(),
        [weak](std::vector<std::uint8_t> message) {
            if (auto alive = weak.lock()) alive->send_bytes(std::move(message));
        },
        [weak](std::string reason) {
            if (auto alive = weak.lock()) alive->close_after_flush(reason);
        });
    router_.connected(event);
}

void PeerManager::on_closed(Connection& conn, const std::string& reason) {
    const auto& key = *conn.remote_key();
    auto it = peers_.find(key);
    if (it == peers_.end()) return;
    Peer& entry = it->second;
    // Filters out connections that were replaced or lost the tie-break; whoever closed those has
    // already sent any event that was due.
    if (entry.connection.get() != &conn) return;
    entry.connection.reset();
    entry.last_error = reason;
    peer_limit_logged_ = false;
    directory_.remove(key, conn.id());
    router_.disconnected(PeerDisconnected{key, conn.id(), reason, false});
    // Only a connection that lasted resets the back-off: a peer that takes our `init` and then
    // refuses us is not redialled every few seconds.
    if (std::chrono::steady_clock::now() - conn.established_at() >= config_.stable_connection_time)
        entry.backoff = std::chrono::milliseconds(0);
    log(short_id(key) + " disconnected: " + reason);
    if (entry.persisted && running_) {
        schedule_reconnect(key);
    } else if (!entry.persisted && !entry.dialing) {
        // An entry with a dial under way is kept, because its `dialing` flag is still needed by
        // accepts_inbound() and by the dial's own completion.
        peers_.erase(it);
    }
}

bool PeerManager::admit_inbound(const asio::ip::address& from) {
    // Indexing creates a zero count for a new address, so a refusal because of the total must
    // erase it again, or refused addresses would pile up in the map. With a limit of 4 per
    // address, the fifth handshake from one address is refused while the first four are pending.
    auto& from_address = inbound_pending_[from];
    if (inbound_pending_total_ >= config_.max_pending_handshakes ||
        from_address >= config_.max_pending_handshakes_per_address) {
        if (from_address == 0) inbound_pending_.erase(from);
        if (!std::exchange(inbound_limit_logged_, true))
            log("too many connections in the handshake; closing new ones from " + from.to_string() + " and others");
        return false;
    }
    ++from_address;
    ++inbound_pending_total_;
    return true;
}

void PeerManager::inbound_done(const asio::ip::address& from) {
    auto it = inbound_pending_.find(from);
    if (it == inbound_pending_.end()) return;
    if (--it->second == 0) inbound_pending_.erase(it);
    --inbound_pending_total_;
    // The warning is armed again only when no inbound handshake is left, so hovering around the
    // limit does not repeat it.
    if (inbound_pending_total_ == 0) inbound_limit_logged_ = false;
}

void PeerManager::schedule_reconnect(const crypto::PublicKey& node_id) {
    auto it = peers_.find(node_id);
    if (it == peers_.end() || !it->second.persisted || !running_) return;
    Peer& entry = it->second;
    entry.dialing = false;
    // With the default settings the waits are 2, 4, 8, 16, 32, 64, 128, 256 and then 300 s. The
    // stored value is the one without jitter, so the random part does not build up from one
    // doubling to the next.
    entry.backoff = entry.backoff.count() == 0 ? config_.reconnect_delay
                                               : std::min(entry.backoff * 2, config_.max_reconnect_delay);
    // Replacing the pointer drops the earlier timer, and destroying a timer cancels its wait, so a
    // peer has one reconnect pending at a time.
    entry.reconnect_timer = std::make_shared<asio::steady_timer>(io_, jittered(entry.backoff));
    entry.reconnect_timer->async_wait([this, weak = std::weak_ptr(self_), node_id](const asio::error_code& ec) {
        if (ec || !weak.lock() || !running_) return;
        auto found = peers_.find(node_id);
        // Cancelling cannot recall a handler that is already queued, so the state is checked
        // afresh: the peer may have been forgotten, have called us, or be in a dial started by
        // connect().
        if (found == peers_.end() || !found->second.persisted || found->second.connection || found->second.dialing)
            return;
        found->second.dialing = true;
        // The address is present here because start() and connect() set it whenever they mark an
        // entry as persisted.
        dial(node_id, *found->second.address, [this, weak, node_id](Result<void> result) {
            if (!weak.lock()) return;
            if (!result) {
                log(short_id(node_id) + " reconnect failed: " + result.error().message);
                schedule_reconnect(node_id);
            }
        });
    });
}

Result<void> PeerManager::disconnect(const crypto::PublicKey& node_id) {
    auto it = peers_.find(node_id);
    if (it == peers_.end()) return fail("not connected to peer " + short_id(node_id));
    // Copied out because erasing the entry drops its pointer, and the connection is still needed
    // for the event and the close.
    auto connection = it->second.connection;
    bool persisted = it->second.persisted;
    if (it->second.reconnect_timer) it->second.reconnect_timer->cancel();
    peers_.erase(it);
    if (connection) {
        // Erased first, so the closed callback finds nothing to reconnect; the event is ours.
        const std::string reason = "disconnected by this node";
        directory_.remove(node_id, connection->id());
        router_.disconnected(PeerDisconnected{node_id, connection->id(), reason, false});
        connection->close(reason);
    }
    // Also reached for a remembered peer that is offline, so disconnecting such a peer makes the
    // node forget it and stop redialling.
    if (persisted && store_) {
        if (auto removed = store_->remove_peer(node_id); !removed)
            return fail("disconnected, but cannot forget the peer: " + removed.error().message);
    }
    return {};
}

std::vector<PeerDetails> PeerManager::list_peers() const {
    std::vector<PeerDetails> out;
    for (const auto& [key, entry] : peers_) {
        if (!entry.persisted && !entry.connection) continue;  // a first dial still under way
        PeerDetails details;
        details.node_id = key;
        // The address we dial comes first; a peer known only from its own call is shown by the
        // socket's remote end, with brackets around IPv6 so that the port stays distinct.
        if (entry.address) {
            details.address = entry.address->to_string();
        } else if (entry.connection) {
            const auto& endpoint = entry.connection->remote_endpoint();
            details.address = endpoint.address().is_v6() ? "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port())
                                                         : endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
        }
        details.is_connected = entry.connection != nullptr;
        details.is_persisted = entry.persisted;
        details.is_inbound = entry.connection && entry.connection->is_inbound();
        details.last_error = entry.last_error;
        out.push_back(std::move(details));
    }
    return out;
}

void PeerManager::stop() {
    // Cleared first, so that connections closed below do not schedule a reconnect from
    // on_closed(). The destructor calls stop() again after an explicit call; acceptors_ and dials_
    // are empty by then.
    running_ = false;
    for (auto& acceptor : acceptors_) {
        asio::error_code ignored;
        acceptor->close(ignored);
    }
    acceptors_.clear();
    for (auto& dial : dials_) {
        asio::error_code ignored;
        if (auto resolver = dial.resolver.lock()) resolver->cancel();
        if (auto socket = dial.socket.lock()) socket->close(ignored);
        if (auto timer = dial.timer.lock()) timer->cancel();
    }
    dials_.clear();
    // Closing goes through a separate list, because the callbacks erase from pending_ and peers_
    // and would disturb a loop over either. The list also keeps each connection alive until its
    // close() has returned.
    std::vector<std::shared_ptr<Connection>> open(pending_.begin(), pending_.end());
    for (auto& [key, entry] : peers_) {
        if (entry.reconnect_timer) entry.reconnect_timer->cancel();
        if (entry.connection) open.push_back(entry.connection);
    }
    for (auto& conn : open) conn->close("node stopping");
    pending_.clear();
    admitted_.clear();
}

void PeerManager::log(const std::string& text) const {
    if (config_.log) config_.log(text);
}

}  // namespace ln::peer
