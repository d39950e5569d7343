#include "peer/connection.hpp"

#include "bitcoin/network.hpp"
#include "crypto/random.hpp"
#include "encoding/hex.hpp"

#include <algorithm>

namespace ln::peer {

namespace {

//! Peer-supplied text for a log line: printable ASCII only, bounded.
std::string printable(std::span<const std::uint8_t> data) {
    std::string out;
    for (std::uint8_t c : data.first(std::min<std::size_t>(data.size(), 200)))
        out += (c >= 32 && c < 127) ? static_cast<char>(c) : '?';
    return out;
}

//! Ping sizes we ask for; any small value works, varying it lets a stale pong be told apart.
std::uint16_t random_pong_size() {
    std::uint8_t b = 0;
    crypto::secure_random_bytes(std::span(&b, 1));
    return static_cast<std::uint16_t>(b % 32);
}

}  // namespace

Connection::Connection(asio::ip::tcp::socket socket, const PeerConfig& config, Callbacks callbacks, bool inbound)
    : socket_(std::move(socket)),
      config_(config),
      callbacks_(std::move(callbacks)),
      inbound_(inbound),
      handshake_timer_(socket_.get_executor()),
      ping_timer_(socket_.get_executor()) {
    asio::error_code ec;
    endpoint_ = socket_.remote_endpoint(ec);
}

std::shared_ptr<Connection> Connection::outbound(asio::ip::tcp::socket socket, const PeerConfig& config,
                                                 const transport::StaticKey& node_key,
                                                 const crypto::PublicKey& remote, Callbacks callbacks) {
    auto conn = std::make_shared<Connection>(std::move(socket), config, std::move(callbacks), false);
    conn->remote_key_ = remote;
    conn->initiator_.emplace(node_key, remote);
    return conn;
}

std::shared_ptr<Connection> Connection::inbound(asio::ip::tcp::socket socket, const PeerConfig& config,
                                                const transport::StaticKey& node_key, Callbacks callbacks) {
    auto conn = std::make_shared<Connection>(std::move(socket), config, std::move(callbacks), true);
    conn->responder_.emplace(node_key);
    return conn;
}

void Connection::start() {
    asio::error_code ignored;
    socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
    handshake_timer_.expires_after(config_.handshake_timeout);
    handshake_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (!ec && !self->established_) self->close("handshake timed out");
    });
    if (inbound_) {
        read_act_one();
    } else {
        write_raw(initiator_->act_one());
        read_act_two();
    }
}

void Connection::read_act_one() {
    read_buffer_.resize(transport::ACT_ONE_SIZE);
    asio::async_read(socket_, asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        if (self->closed_) return;
        if (ec) return self->close("connection lost during the handshake");
        auto act_two = self->responder_->read_act_one(self->read_buffer_);
        if (!act_two) return self->close(act_two.error().message);
        self->write_raw(std::move(*act_two));
        self->read_act_three();
    });
}

void Connection::read_act_two() {
    read_buffer_.resize(transport::ACT_TWO_SIZE);
    asio::async_read(socket_, asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        if (self->closed_) return;
        // A responder that cannot read act one hangs up: the usual sign of a wrong node key.
        if (ec) return self->close("peer closed the connection during the handshake (is the node key right?)");
        auto finished = self->initiator_->read_act_two(self->read_buffer_);
        self->initiator_.reset();
        if (!finished) return self->close(finished.error().message);
        self->write_raw(std::move(finished->act_three));
        self->handshake_done(std::move(finished->session));
    });
}

void Connection::read_act_three() {
    read_buffer_.resize(transport::ACT_THREE_SIZE);
    asio::async_read(socket_, asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        if (self->closed_) return;
        if (ec) return self->close("connection lost during the handshake");
        auto session = self->responder_->read_act_three(self->read_buffer_);
        self->responder_.reset();
        if (!session) return self->close(session.error().message);
        self->remote_key_ = session->remote_static();
        self->handshake_done(std::move(*session));
    });
}

void Connection::handshake_done(transport::Session session) {
    session_.emplace(std::move(session));
    wire::Init init;
    init.features = wire::our_init_features().to_bytes();
    init.tlvs.networks = wire::InitTlvs::Networks{{bitcoin::genesis_hash(config_.network)}};
    send(init);
    read_header();
}

void Connection::read_header() {
    read_buffer_.resize(transport::LENGTH_HEADER_SIZE);
    asio::async_read(socket_, asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        if (self->closed_) return;
        if (ec) return self->close(ec == asio::error::eof ? "peer closed the connection" : "connection lost");
        auto length = self->session_->decrypt_length(self->read_buffer_);
        if (!length) return self->close(length.error().message);
        self->read_body(*length);
    });
}

void Connection::read_body(std::size_t length) {
    read_buffer_.resize(length + transport::TAG_SIZE);
    asio::async_read(socket_, asio::buffer(read_buffer_), [self = shared_from_this()](asio::error_code ec, std::size_t) {
        if (self->closed_) return;
        if (ec) return self->close("connection lost in the middle of a message");
        auto body = self->session_->decrypt_body(self->read_buffer_);
        if (!body) return self->close(body.error().message);
        self->handle_message(std::move(*body));
        if (!self->closed_) self->read_header();
    });
}

void Connection::handle_message(std::vector<std::uint8_t> bytes) {
    auto message = wire::decode_message(bytes);
    if (!message) return close("invalid message: " + message.error().message);
    if (!init_received_) {
        if (auto* init = std::get_if<wire::Init>(&*message)) return handle_init(*init);
        return close("first message was not init");
    }
    std::visit(
        [this](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, wire::Init>) {
                close("peer sent init twice");
            } else if constexpr (std::is_same_v<T, wire::Ping>) {
                // A request for 65532 bytes or more asks for no answer.
                if (m.num_pong_bytes < 65532) send(wire::Pong{.ignored = std::vector<std::uint8_t>(m.num_pong_bytes)});
            } else if constexpr (std::is_same_v<T, wire::Pong>) {
                if (awaited_pong_ && m.ignored.size() == *awaited_pong_) awaited_pong_.reset();
            } else if constexpr (std::is_same_v<T, wire::ErrorMessage>) {
                log("peer sent error: " + printable(m.data));
            } else if constexpr (std::is_same_v<T, wire::WarningMessage>) {
                log("peer sent warning: " + printable(m.data));
            } else if constexpr (std::is_same_v<T, wire::UnknownMessage>) {
                // It's ok to be odd: unknown odd messages are ignored, unknown even ones are fatal.
                if (m.type % 2 == 0) close("peer sent unknown even message type " + std::to_string(m.type));
            } else {
                if (callbacks_.message) callbacks_.message(*this, wire::Message(m));
            }
        },
        *message);
}

void Connection::handle_init(const wire::Init& init) {
    init_received_ = true;
    remote_features_ = wire::FeatureBits::from_bytes(init.globalfeatures) | wire::FeatureBits::from_bytes(init.features);
    if (auto ok = wire::check_peer_features(remote_features_, wire::our_init_features()); !ok)
        return close(ok.error().message);
    if (init.tlvs.networks) {
        auto ours = bitcoin::genesis_hash(config_.network);
        if (std::ranges::find(init.tlvs.networks->chains, ours) == init.tlvs.networks->chains.end())
            return close(std::string("peer is not on ") + std::string(network_name(config_.network)));
    }
    established_ = true;
    handshake_timer_.cancel();
    schedule_ping();
    if (callbacks_.established) callbacks_.established(*this, {});
}

void Connection::schedule_ping() {
    ping_timer_.expires_after(config_.ping_interval);
    ping_timer_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
        if (ec || self->closed_) return;
        if (self->awaited_pong_) return self->close("peer did not answer ping");
        auto size = random_pong_size();
        self->awaited_pong_ = size;
        self->send(wire::Ping{.num_pong_bytes = size, .ignored = {}});
        self->schedule_ping();
    });
}

void Connection::send(const wire::Message& message) {
    if (closed_ || !session_) return;
    auto bytes = wire::encode_message(message);
    if (!bytes) return close("cannot encode message: " + bytes.error().message);
    auto frame = session_->encrypt_message(*bytes);
    if (!frame) return close(frame.error().message);
    write_raw(std::move(*frame));
}

void Connection::write_raw(std::vector<std::uint8_t> bytes) {
    // A peer that keeps asking (pings) but never reads would otherwise grow this queue forever.
    queued_bytes_ += bytes.size();
    if (queued_bytes_ > MAX_QUEUED_BYTES) return close("peer is not reading what we send");
    write_queue_.push_back(std::move(bytes));
    if (!writing_) write_next();
}

void Connection::write_next() {
    if (write_queue_.empty() || closed_) {
        writing_ = false;
        return;
    }
    writing_ = true;
    asio::async_write(socket_, asio::buffer(write_queue_.front()),
                      [self = shared_from_this()](asio::error_code ec, std::size_t) {
                          if (self->closed_) return;
                          if (ec) return self->close("connection lost while sending");
                          self->queued_bytes_ -= self->write_queue_.front().size();
                          self->write_queue_.pop_front();
                          self->write_next();
                      });
}

void Connection::close(const std::string& reason) {
    if (closed_) return;
    closed_ = true;
    asio::error_code ignored;
    handshake_timer_.cancel();
    ping_timer_.cancel();
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    log("closed: " + reason);
    auto self = shared_from_this();  // callbacks may drop the last other reference
    if (!established_) {
        if (callbacks_.established) callbacks_.established(*this, fail(reason));
    } else if (callbacks_.closed) {
        callbacks_.closed(*this, reason);
    }
    callbacks_ = {};
}

void Connection::log(const std::string& text) const {
    if (!config_.log) return;
    std::string who = remote_key_ ? hex::encode(remote_key_->bytes()).substr(0, 16) : endpoint_.address().to_string();
    config_.log(who + ": " + text);
}

}  // namespace ln::peer
