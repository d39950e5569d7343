// A hand-driven peer for tests: a blocking socket that can run the handshake with our own
// transport code and then send any bytes, well-formed or not.
#pragma once

#include "peer/peer_store.hpp"
#include "transport/handshake.hpp"
#include "wire/messages.hpp"

#include <asio.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <map>
#include <optional>
#include <mutex>

namespace ln::test {

class RawPeer {
public:
    //! Calls `endpoint`, from `source` when given (another loopback address is another peer).
    explicit RawPeer(const asio::ip::tcp::endpoint& endpoint, std::optional<asio::ip::address> source = std::nullopt)
        : socket_(io_) {
        if (source) {
            socket_.open(endpoint.protocol());
            socket_.bind({*source, 0});
        }
        socket_.connect(endpoint);
        set_read_timeout();
    }

    //! Takes the next connection on `acceptor` (ours dialling a scripted peer).
    explicit RawPeer(asio::ip::tcp::acceptor& acceptor) : socket_(io_) {
        acceptor.accept(socket_);
        set_read_timeout();
    }

    void write(std::span<const std::uint8_t> bytes) {
        asio::error_code ec;
        asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    }

    //! Reads exactly n bytes; nullopt when the other side closed (or the read timed out).
    std::optional<std::vector<std::uint8_t>> read(std::size_t n) {
        std::vector<std::uint8_t> out(n);
        asio::error_code ec;
        asio::read(socket_, asio::buffer(out), ec);
        if (ec) return std::nullopt;
        return out;
    }

    //! Hangs up.
    void close() {
        asio::error_code ignored;
        socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

    //! True once the other side has closed the connection.
    bool closed_by_peer() {
        std::uint8_t byte;
        asio::error_code ec;
        while (true) {
            socket_.read_some(asio::buffer(&byte, 1), ec);
            if (ec == asio::error::eof || ec == asio::error::connection_reset) return true;
            if (ec) return false;  // timed out: still open
        }
    }

    //! Whether the other side closes within `wait` (false: still open, or it sent data).
    bool closed_by_peer_within(std::chrono::milliseconds wait) {
        pollfd fd{socket_.native_handle(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(wait.count())) <= 0) return false;
        std::uint8_t byte;
        auto n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    //! Runs the initiator's side of the handshake against `remote`.
    bool handshake(const crypto::PrivateKey& ours, const crypto::PublicKey& remote) {
        transport::InitiatorHandshake hs(ours, remote);
        write(hs.act_one());
        auto act_two = read(transport::ACT_TWO_SIZE);
        if (!act_two) return false;
        auto done = hs.read_act_two(*act_two);
        if (!done) return false;
        write(done->act_three);
        session_.emplace(std::move(done->session));
        return true;
    }

    //! Runs the responder's side of the handshake; the caller's key is in remote_key().
    bool answer_handshake(const crypto::PrivateKey& ours) {
        transport::ResponderHandshake hs(ours);
        auto act_one = read(transport::ACT_ONE_SIZE);
        if (!act_one) return false;
        auto act_two = hs.read_act_one(*act_one);
        if (!act_two) return false;
        write(*act_two);
        auto act_three = read(transport::ACT_THREE_SIZE);
        if (!act_three) return false;
        auto session = hs.read_act_three(*act_three);
        if (!session) return false;
        session_.emplace(std::move(*session));
        return true;
    }

    void send(const wire::Message& message) { send_raw(wire::encode_message(message).value()); }
    //! A whole message, type first: any type, any payload.
    void send_raw(std::span<const std::uint8_t> message) { write(session_->encrypt_message(message).value()); }

    std::optional<std::vector<std::uint8_t>> receive_raw() {
        auto header = read(transport::LENGTH_HEADER_SIZE);
        if (!header) return std::nullopt;
        auto length = session_->decrypt_length(*header);
        if (!length) return std::nullopt;
        auto body = read(*length + transport::TAG_SIZE);
        if (!body) return std::nullopt;
        auto plain = session_->decrypt_body(*body);
        if (!plain) return std::nullopt;
        return *plain;
    }

    std::optional<wire::Message> receive() {
        auto plain = receive_raw();
        if (!plain) return std::nullopt;
        auto message = wire::decode_message(*plain);
        if (!message) return std::nullopt;
        return *message;
    }

    //! The next message of type T, answering pings on the way; nullopt if the connection ends.
    template <class T>
    std::optional<T> receive_until() {
        while (auto message = receive()) {
            if (auto* wanted = std::get_if<T>(&*message)) return *wanted;
            if (auto* ping = std::get_if<wire::Ping>(&*message))
                send(wire::Pong{.ignored = std::vector<std::uint8_t>(ping->num_pong_bytes)});
        }
        return std::nullopt;
    }

    //! Handshake, then our `init` for theirs (returned).
    std::optional<wire::Init> connect_with_init(const crypto::PrivateKey& ours, const crypto::PublicKey& remote,
                                                const wire::Init& init) {
        if (!handshake(ours, remote)) return std::nullopt;
        auto theirs = receive_until<wire::Init>();
        send(init);
        return theirs;
    }

    transport::Session& session() { return *session_; }

private:
    void set_read_timeout() {
        timeval tv{5, 0};  // a broken peer under test must not hang the suite
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
    std::optional<transport::Session> session_;
};

class MemoryPeerStore : public peer::PeerStore {
public:
    Result<std::vector<peer::StoredPeer>> load_peers() override {
        std::lock_guard lock(mutex_);
        std::vector<peer::StoredPeer> out;
        for (const auto& [key, peer] : peers_) out.push_back(peer);
        return out;
    }
    Result<void> save_peer(const peer::StoredPeer& peer) override {
        std::lock_guard lock(mutex_);
        peers_.insert_or_assign(peer.node_id, peer);
        return {};
    }
    Result<void> remove_peer(const crypto::PublicKey& node_id) override {
        std::lock_guard lock(mutex_);
        peers_.erase(node_id);
        return {};
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return peers_.size();
    }

private:
    std::mutex mutex_;
    std::map<crypto::PublicKey, peer::StoredPeer> peers_;
};

}  // namespace ln::test
