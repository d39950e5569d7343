/*
 * Runs one encrypted peer connection: the three-act handshake, the exchange of `init`, then
 * messages, pings and closing. Reads form a chain in which each completion starts the next, since
 * they share one buffer, and writes leave a queue one at a time. Pending operations hold a
 * shared_ptr to the connection and so keep it alive. Closing has two stages: closing_ means that
 * the outcome is settled and the callbacks are told, closed_ that the socket is gone. Between
 * them, queued bytes may still be flushed.
 */
#include "peer/connection.hpp"

#include "bitcoin/network.hpp"
#include "crypto/random.hpp"
#include "encoding/hex.hpp"
#include "peer/address_descriptor.hpp"
#include "peer/peer_features.hpp"

#include <algorithm>

namespace ln::peer {

namespace {

//! Peer-supplied text for a log line or an error: printable ASCII only, bounded.
std::string printable(crypto::ByteView data) {
    // Cuts at 200 bytes and turns everything else into '?', including newlines, so a peer's text
    // stays on one log line.
    std::string out;
    for (std::uint8_t c : data.first(std::min<std::size_t>(data.size(), 200)))
        out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return out;
}

//! Ping sizes we ask for; any small value works, varying it lets a stale pong be told apart.
std::uint16_t random_pong_size() {
    // Gives 0 to 31. Zero is a real size: "no pong awaited" is an empty awaited_pong_, not a zero.
    std::uint8_t b = 0;
    crypto::secure_random_bytes(std::span(&b, 1));
    return static_cast<std::uint16_t>(b % 32);
}

// Pongs cost us what the peer asks for, so they come out of a budget that refills with time:
// a burst of 64 of the largest is answered, a steady flood gets about one a second.
constexpr double PONG_BUDGET_BYTES = 4 << 20;
constexpr double PONG_REFILL_PER_SECOND = 64 << 10;
// A request for 65532 bytes or more asks for no answer.
constexpr std::uint16_t NO_PONG_FROM = 65532;

// Needs at least two bytes, which handle_message checks before calling.
std::uint16_t type_of(crypto::ByteView message) {
    return static_cast<std::uint16_t>(message[0] << 8 | message[1]);
}

}  // namespace

// Starts nothing yet, because the handlers need shared_from_this, which works once a shared_ptr
// owns the object. The callbacks sit behind a shared_ptr so that a running one survives finish()
// dropping the member.
Connection::Connection(asio::ip::tcp::socket socket, const PeerConfig& config, Callbacks callbacks, bool inbound)
    : socket_(std::move(socket)),
      config_(config),
      callbacks_(std::make_shared<const Callbacks>(std::move(callbacks))),
      inbound_(inbound),
      handshake_timer_(socket_.get_executor()),
      ping_timer_(socket_.get_executor()),
      stall_timer_(socket_.get_executor()),
      resume_timer_(socket_.get_executor()),
      pong_budget_(PONG_BUDGET_BYTES),
      pong_budget_at_(std::chrono::steady_clock::now()) {
    asio::error_code ec;
    // Taken now because a closed socket can no longer tell its peer's address. A failure here is
    // not fatal.
    endpoint_ = socket_.remote_endpoint(ec);
}

// The initiator must know the peer's key beforehand, since act one is built for it.
std::shared_ptr<Connection> Connection::outbound(asio::ip::tcp::socket socket, const PeerConfig& config,
                                                 const transport::StaticKey& node_key,
                                                 const crypto::PublicKey& remote, Callbacks callbacks) {
    auto conn = std::make_shared<Connection>(std::move(socket), config, std::move(callbacks), false);
    conn->remote_key_ = remote;
    conn->initiator_.emplace(node_key, remote);
    return conn;
}

// The peer's key stays unknown until act three, so log lines name the IP address until then.
std::shared_ptr<Connection> Connection::inbound(asio::ip::tcp::socket socket, const PeerConfig& config,
                                                const transport::StaticKey& node_key, Callbacks callbacks) {
    auto conn = std::make_shared<Connection>(std::move(socket), config, std::move(callbacks), true);
    conn->responder_.emplace(node_key);
    return conn;
}

// To be called once, after outbound() or inbound(). The timer covers the time up to the peer's
// accepted `init`, not just the three acts.
void Connection::start() {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    handshake_timer_.expires_after(config_.handshake_timeout);
    handshake_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        // A cancelled wait arrives with an error. The flags cover a timer that had already fired
        // when the connection was established or closed.
        if (!ec && !self->established_ && !self->closing_) self->close("handshake timed out");
    });
    if (inbound_) {
        read_act_one();
    } else {
        write_raw(initiator_->act_one());
        read_act_two();
    }
}

// async_read completes when the buffer is full, so the resize decides how many bytes belong to
// this act.
void Connection::read_act_one() {
    read_buffer_.resize(transport::ACT_ONE_SIZE);
    read_pending_ = true;
    asio::async_read(socket_, asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        // Each handler of the chain calls read_done first: it clears read_pending_ and, if the
        // connection is closing, ends the chain here.
        if (self->read_done()) return;
        if (ec) return self->close("connection lost during the handshake");
        auto act_two = self->responder_->read_act_one(self->read_buffer_);
        if (!act_two) return self->close(act_two.error().message);
        self->write_raw(std::move(*act_two));
        self->read_act_three();
    });
}

void Connection::read_act_two() {
    read_buffer_.resize(transport::ACT_TWO_SIZE);
    read_pending_ = true;
    asio::async_read(socket_, asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        if (self->read_done()) return;
        // A responder that cannot read act one hangs up: the usual sign of a wrong node key.
        if (ec) return self->close("peer closed the connection during the handshake (is the node key right?)");
        auto finished = self->initiator_->read_act_two(self->read_buffer_);
        // The handshake state is dropped whether act two was good or not, as no later step uses
        // it.
        self->initiator_.reset();
        if (!finished) return self->close(finished.error().message);
        self->write_raw(std::move(finished->act_three));
        self->handshake_done(std::move(finished->session));
    });
}

void Connection::read_act_three() {
    read_buffer_.resize(transport::ACT_THREE_SIZE);
    read_pending_ = true;
    asio::async_read(socket_, asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        if (self->read_done()) return;
        if (ec) return self->close("connection lost during the handshake");
        auto session = self->responder_->read_act_three(self->read_buffer_);
        self->responder_.reset();
        if (!session) return self->close(session.error().message);
        // Set before `identified` runs, so the callback can decide by the peer's key.
        self->remote_key_ = session->remote_static();
        // The local copy keeps the callbacks alive even if this one closes the connection, which
        // clears callbacks_.
        if (auto callbacks = self->callbacks_; callbacks && callbacks->identified && !callbacks->identified(*self))
            return self->close("refused once the handshake named the peer");
        self->handshake_done(std::move(*session));
    });
}

void Connection::handshake_done(transport::Session session) {
    // The session has to be in place before the send below, because send() drops messages without
    // one.
    session_.emplace(std::move(session));
    wire::Init init;
    init.features = wire::our_init_features().to_bytes();
    // Naming our chain lets a peer on another one hang up, the same test handle_init makes on the
    // peer's list.
    init.tlvs.networks = wire::InitTlvs::Networks{{bitcoin::genesis_hash(config_.network)}};
    // Tells a peer behind NAT the address it reaches us from (only ever a public one).
    if (inbound_) {
        if (auto descriptor = remote_addr_for(endpoint_)) init.tlvs.remote_addr = wire::InitTlvs::RemoteAddr{*descriptor};
    }
    send(init);
    read_header();
}

// A message takes two reads, the encrypted length and then the body. They must be decrypted in the
// order they arrive, since the cipher's nonce advances with each.
void Connection::read_header() {
    read_buffer_.resize(transport::LENGTH_HEADER_SIZE);
    read_pending_ = true;
    asio::async_read(socket_, asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        if (self->read_done()) return;
        if (ec == asio::error::eof || ec == asio::error::connection_reset) {
            std::string reason = "peer closed the connection";
            // Keeps the peer's last words in the reason, as in "peer closed the connection after
            // sending error: ...".
            if (!self->peer_said_.empty()) reason += " after sending " + self->peer_said_;
            return self->close(reason);
        }
        if (ec) return self->close("connection lost");
        auto length = self->session_->decrypt_length(self->read_buffer_);
        if (!length) return self->close(length.error().message);
        self->read_body(*length);
    });
}

void Connection::read_body(std::size_t length) {
    // The authentication tag follows the body and is not part of the announced length.
    read_buffer_.resize(length + transport::TAG_SIZE);
    read_pending_ = true;
    asio::async_read(socket_, asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        if (self->read_done()) return;
        if (ec) return self->close("connection lost in the middle of a message");
        auto body = self->session_->decrypt_body(self->read_buffer_);
        if (!body) return self->close(body.error().message);
        self->handle_message(std::move(*body));
        // Handling may have started a close. Draining the socket then belongs to linger(), and a
        // second read here would use the same buffer.
        if (!self->closing_) self->read_next();
    });
}

// Back-pressure: while handlers hold more than MAX_HELD_BYTES no read is started, so TCP slows the
// peer down. The level is looked at again every 20 ms, and the log line appears once per pause.
void Connection::read_next() {
    if (held_bytes_->load() <= MAX_HELD_BYTES) {
        paused_ = false;
        return read_header();
    }
    if (!std::exchange(paused_, true)) log("handlers are behind; reading paused");
    resume_timer_.expires_after(std::chrono::milliseconds(20));
    resume_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && !self->closing_) self->read_next();
    });
}

// Pings and pongs end here. Errors and warnings are noted and then passed to the message callback
// like other types, so their owner can act on them.
void Connection::handle_message(std::vector<std::uint8_t> bytes) {
    if (bytes.size() < 2) return refuse("message shorter than its type");
    const std::uint16_t type = type_of(bytes);
    const crypto::ByteView payload = crypto::ByteView(bytes).subspan(2);
    if (!init_received_) return handle_before_init(type, payload);
    switch (type) {
        case wire::Init::TYPE:
            return refuse("init sent twice");
        case wire::Ping::TYPE: {
            auto ping = wire::Ping::decode(payload);
            if (!ping) return refuse("invalid ping: " + ping.error().message);
            return answer_ping(*ping);
        }
        case wire::Pong::TYPE: {
            auto pong = wire::Pong::decode(payload);
            if (!pong) return refuse("invalid pong: " + pong.error().message);
            // A pong of another size is ignored without closing, and the awaited one stays due.
            if (awaited_pong_ && pong->ignored.size() == *awaited_pong_) awaited_pong_.reset();
            return;
        }
        case wire::ErrorMessage::TYPE: {
            auto error = wire::ErrorMessage::decode(payload);
            if (!error) return refuse("invalid error message: " + error.error().message);
            note_peer_text("error", error->data);
            break;
        }
        case wire::WarningMessage::TYPE: {
            auto warning = wire::WarningMessage::decode(payload);
            if (!warning) return refuse("invalid warning message: " + warning.error().message);
            note_peer_text("warning", warning->data);
            break;
        }
        default:
            break;
    }
    if (auto callbacks = callbacks_; callbacks && callbacks->message) {
        // Small messages cost their handler's queue more than their size.
        const std::size_t charge = std::max<std::size_t>(bytes.size(), 256);
        *held_bytes_ += charge;
        // Holds no object: its deleter gives the charge back when the handler drops the last copy.
        // It shares ownership of the counter rather than of the connection, so it may outlive the
        // connection.
        std::shared_ptr<void> hold(nullptr, [held = held_bytes_, charge](void*) { *held -= charge; });
        if (auto routed = callbacks->message(*this, std::move(bytes), std::move(hold)); !routed)
            refuse(routed.error().message);
    } else if (type % 2 == 0) {
        // Without a message callback, odd types pass in silence and even ones are refused, after
        // the Lightning rule that an even type must be understood.
        refuse("unknown message type " + std::to_string(type));
    }
}

// Until the peer's `init` arrives, only three types have a meaning; any other ends the connection.
void Connection::handle_before_init(std::uint16_t type, crypto::ByteView payload) {
    switch (type) {
        case wire::Init::TYPE: {
            auto init = wire::Init::decode(payload);
            if (!init) return refuse("invalid init: " + init.error().message);
            return handle_init(*init);
        }
        case wire::ErrorMessage::TYPE: {
            // The peer refuses us instead of sending `init`: its words are the reason.
            auto error = wire::ErrorMessage::decode(payload);
            if (!error) return refuse("invalid error message: " + error.error().message);
            // Closes directly, without a warning in return, since the peer has already given up.
            return close("peer sent error: " + printable(error->data));
        }
        case wire::WarningMessage::TYPE: {
            auto warning = wire::WarningMessage::decode(payload);
            if (!warning) return refuse("invalid warning message: " + warning.error().message);
            // A warning does not end the wait for `init`, and the handshake timer keeps running.
            return note_peer_text("warning", warning->data);
        }
        default:
            return refuse("expected init as the first message, got message type " + std::to_string(type));
    }
}

void Connection::handle_init(const wire::Init& init) {
    init_received_ = true;
    // Features may be set in either field, so both are merged before the check.
    remote_features_ = wire::FeatureBits::from_bytes(init.globalfeatures) | wire::FeatureBits::from_bytes(init.features);
    const auto ours = wire::our_init_features();
    if (auto ok = wire::check_peer_features(remote_features_, ours); !ok) return refuse(ok.error().message);
    // A peer that names no networks is accepted; one that does must include ours.
    if (init.tlvs.networks) {
        auto chain = bitcoin::genesis_hash(config_.network);
        if (std::ranges::find(init.tlvs.networks->chains, chain) == init.tlvs.networks->chains.end())
            return refuse("peer is not on " + std::string(network_name(config_.network)));
    }
    if (init.tlvs.remote_addr) {
        // Only ever informative: a bad one is noted and otherwise ignored.
        auto seen = decode_address_descriptor(init.tlvs.remote_addr->data);
        if (seen) {
            seen_as_ = *seen;
            log("sees this node as " + seen->to_string());
        } else {
            log("sent an invalid remote_addr: " + seen.error().message);
        }
    }
    negotiated_ = peer::negotiated_features(ours, remote_features_);
    // From here on finish() reports through `closed`. Before this point a failure goes to
    // `established` with the error, so the owner learns the outcome in both cases.
    established_ = true;
    established_at_ = std::chrono::steady_clock::now();
    // Also frees the timer, which close_after_flush uses again for its own limit.
    handshake_timer_.cancel();
    schedule_ping();
    if (auto callbacks = callbacks_; callbacks && callbacks->established) callbacks->established(*this, {});
}

// A token bucket refilled by elapsed time up to its cap. From a full 4194304 bytes, a ping asking
// for 65531 leaves 4128773, and half a second later 32768 are back.
void Connection::answer_ping(const wire::Ping& ping) {
    if (ping.num_pong_bytes >= NO_PONG_FROM) return;
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - pong_budget_at_).count();
    pong_budget_ = std::min(PONG_BUDGET_BYTES, pong_budget_ + elapsed * PONG_REFILL_PER_SECOND);
    pong_budget_at_ = now;
    if (pong_budget_ < ping.num_pong_bytes) {
        // Over budget the ping just goes unanswered, and this is logged once per connection.
        if (!std::exchange(pong_limit_logged_, true)) log("asks for pongs faster than we answer them; some go unanswered");
        return;
    }
    pong_budget_ -= ping.num_pong_bytes;
    send(wire::Pong{.ignored = std::vector<std::uint8_t>(ping.num_pong_bytes)});
}

void Connection::note_peer_text(const char* what, crypto::ByteView data) {
    // Each new text replaces the previous one, so a close reason quotes the latest.
    peer_said_ = std::string(what) + ": " + printable(data);
    log("peer sent " + peer_said_);
}

// The interval is also the deadline for the pong: with 30 seconds, a ping sent at one tick must be
// answered by the next. Each tick arms the one after it.
void Connection::schedule_ping() {
    ping_timer_.expires_after(config_.ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || self->closing_) return;
        // While reading is paused the pong may be waiting unread: not the peer's fault.
        if (self->paused_) return self->schedule_ping();
        if (self->awaited_pong_) return self->close("peer did not answer ping");
        auto size = random_pong_size();
        self->awaited_pong_ = size;
        self->send(wire::Ping{.num_pong_bytes = size, .ignored = {}});
        self->schedule_ping();
    });
}

void Connection::send(const wire::Message& message) {
    // Messages sent while closing or before the handshake is done are dropped without an error to
    // the caller.
    if (closing_ || !session_) return;
    auto bytes = wire::encode_message(message);
    if (!bytes) return log("cannot encode a message: " + bytes.error().message);
    send_bytes(std::move(*bytes));
}

void Connection::send_bytes(std::vector<std::uint8_t> message) {
    if (closing_ || !session_) return;
    // Encrypting advances the session's nonce, so frames must leave in the order they were
    // encrypted. The first-in, first-out queue keeps that order.
    auto frame = session_->encrypt_message(message);
    if (!frame) return log("cannot send a message: " + frame.error().message);
    write_raw(std::move(*frame));
}

// Handshake acts come here directly, and messages after encryption. The byte count includes the
// write in flight, so a peer that stops reading hits the limit.
void Connection::write_raw(std::vector<std::uint8_t> bytes) {
    queued_bytes_ += bytes.size();
    if (queued_bytes_ > MAX_QUEUED_BYTES) return close("peer is not reading what we send (send queue full)");
    write_queue_.push_back(std::move(bytes));
    if (!writing_) write_next();
}

// Starts one write and is called again by its completion, so two writes cannot mix their bytes on
// the socket.
void Connection::write_next() {
    if (closed_) return;
    if (write_queue_.empty()) {
        writing_ = false;
        stall_timer_.cancel();
        // close_after_flush left this step to the write in progress: the queue is empty now, so
        // our sending side can shut.
        if (closing_) linger();
        return;
    }
    writing_ = true;
    watch_for_stall();
    asio::async_write(socket_, asio::buffer(write_queue_.front()),
                      [self = shared_from_this()](asio::error_code ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec) return self->close("connection lost while sending");
                          // The front entry stays in the queue until now because asio refers to
                          // its memory without copying it.
                          self->queued_bytes_ -= self->write_queue_.front().size();
                          self->write_queue_.pop_front();
                          self->write_next();
                      });
}

void Connection::watch_for_stall() {
    // Restarted by every write that completes: only a queue that stops moving trips it.
    stall_timer_.expires_after(config_.send_stall_timeout);
    // Setting a new expiry cancels the previous wait, whose handler then arrives with an error and
    // returns.
    stall_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || self->closed_ || self->write_queue_.empty()) return;
        self->close("peer is not reading what we send");
    });
}

// For a fault of the peer's: tells it why, then closes once that is sent. Before the session
// exists there is no way to send a warning, so it just closes.
void Connection::refuse(const std::string& why) {
    if (closing_) return;
    if (session_) {
        wire::WarningMessage warning;
        warning.data.assign(why.begin(), why.end());
        // Must come before close_after_flush, which sets closing_ and so makes send() drop
        // everything.
        send(warning);
    }
    close_after_flush(why);
}

void Connection::close_after_flush(const std::string& reason) {
    finish(reason);
    // A callback run by finish() may have closed the socket already.
    if (closed_) return;
    // One limit for sending what is queued and for the peer to take it and hang up.
    handshake_timer_.expires_after(config_.flush_timeout);
    handshake_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec) self->close_socket();
    });
    // With a write in progress, write_next calls linger() once the queue is empty.
    if (!writing_) linger();
}

void Connection::linger() {
    if (lingering_ || closed_) return;
    lingering_ = true;
    // Our end is done; reading on until the peer hangs up keeps a close with unread bytes from
    // resetting the connection, which could destroy the warning before the peer reads it.
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
    // If a read is still pending, its handler reaches read_done, which starts the draining
    // instead.
    if (!read_pending_) drain();
}

// Reads and discards until the peer hangs up or the flush timer closes the socket. async_read_some
// returns with whatever has come, so a few bytes do not leave it waiting for a full buffer.
void Connection::drain() {
    read_buffer_.resize(4096);
    read_pending_ = true;
    socket_.async_read_some(asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        self->read_pending_ = false;
        if (self->closed_) return;
        if (ec) return self->close_socket();
        self->drain();
    });
}

// Returns true when the calling handler must stop. While lingering it also turns the interrupted
// read chain into a drain.
bool Connection::read_done() {
    read_pending_ = false;
    if (!closing_) return false;
    if (lingering_ && !closed_) drain();
    return true;
}

// The abrupt end: whatever is still queued is not sent. close_after_flush is the gentle one.
void Connection::close(const std::string& reason) {
    finish(reason);
    close_socket();
}

// Settles the outcome once; the first reason wins and later calls return at once. The socket is
// left open so that a flush can follow.
void Connection::finish(const std::string& reason) {
    if (closing_) return;
    // Set before the callbacks run, so one that closes the connection again does not get here
    // twice.
    closing_ = true;
    handshake_timer_.cancel();
    ping_timer_.cancel();
    log("closed: " + reason);
    auto self = shared_from_this();  // callbacks may drop the last other reference
    // Taking the callbacks out of the member releases what they captured when this function
    // returns, which breaks a cycle if they hold this connection.
    auto callbacks = std::exchange(callbacks_, nullptr);
    if (!callbacks) return;
    if (!established_) {
        if (callbacks->established) callbacks->established(*this, fail(reason));
    } else if (callbacks->closed) {
        callbacks->closed(*this, reason);
    }
}

// Pending reads and writes complete with an error, and their handlers stop at the flags. The stall
// timer ends here and not in finish(), as it still has to watch the flush.
void Connection::close_socket() {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    handshake_timer_.cancel();
    stall_timer_.cancel();
    resume_timer_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

void Connection::log(const std::string& text) const {
    if (!config_.log) return;
    // The first 8 bytes of the key as 16 hex digits, or the IP address while the key is unknown.
    std::string who = remote_key_ ? hex::encode(remote_key_->bytes()).substr(0, 16) : endpoint_.address().to_string();
    config_.log(who + ": " + text);
}

}  // namespace ln::peer
