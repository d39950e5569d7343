// One TCP connection to a peer: the BOLT 8 handshake, the exchange of `init`, pings both
// ways, and closing on any protocol violation, telling the peer why in a `warning` first.
// Every other message goes to the `message` callback with its raw bytes. Lives on the peer
// manager's event loop; no method may be called from another thread.
#pragma once

#include "lightning/peer_address.hpp"
#include "peer/peer_config.hpp"
#include "peer/peer_events.hpp"
#include "transport/handshake.hpp"
#include "wire/features.hpp"
#include "wire/messages.hpp"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ln::peer {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    struct Callbacks {
        //! Called once: success after both `init` messages, or the reason the connection
        //! closed before that.
        std::function<void(Connection&, Result<void>)> established;
        //! An inbound connection's peer has proved its key; false closes the connection before
        //! our `init` goes out.
        std::function<bool(Connection&)> identified;
        //! Called once when an established connection closes.
        std::function<void(Connection&, const std::string& reason)> closed;
        //! Every message after `init` except ping and pong, type first. An error ends the
        //! connection with that text sent to the peer as a `warning`. Without this callback
        //! unknown even types end the connection and odd ones are dropped. `hold` is to be kept
        //! until the message has been handled: reading pauses while too much is held.
        std::function<Result<void>(Connection&, std::vector<std::uint8_t> message, std::shared_ptr<void> hold)>
            message;
    };

    //! We called `remote`; the handshake proves its key.
    static std::shared_ptr<Connection> outbound(asio::ip::tcp::socket socket, const PeerConfig& config,
                                                const transport::StaticKey& node_key,
                                                const crypto::PublicKey& remote, Callbacks callbacks);
    //! The peer called us; its key is learnt in act three.
    static std::shared_ptr<Connection> inbound(asio::ip::tcp::socket socket, const PeerConfig& config,
                                               const transport::StaticKey& node_key, Callbacks callbacks);

    void start();
    void send(const wire::Message& message);
    //! A whole encoded message, type first. Dropped once the connection is closing.
    void send_bytes(std::vector<std::uint8_t> message);
    //! Closes the socket now, dropping anything queued; callbacks see `reason`. Safe to call
    //! more than once.
    void close(const std::string& reason);
    //! Callbacks see `reason` now; the socket closes once what is queued has been sent (or
    //! the flush time limit passed). Nothing more is read or sent.
    void close_after_flush(const std::string& reason);
    //! Tells the peer why in a `warning` (all channels: the connection is what fails, not a
    //! channel), then closes after flushing. Before the handshake ends there is no one to tell.
    void refuse(const std::string& why);

    bool is_inbound() const { return inbound_; }
    bool is_established() const { return established_; }
    bool is_closed() const { return closed_; }
    ConnectionId id() const { return id_; }
    void set_id(ConnectionId id) { id_ = id; }
    std::chrono::steady_clock::time_point established_at() const { return established_at_; }
    //! Known from the start for outbound connections, after act three for inbound ones.
    const std::optional<crypto::PublicKey>& remote_key() const { return remote_key_; }
    //! The peer's features from its `init`.
    const wire::FeatureBits& remote_features() const { return remote_features_; }
    //! What this connection may use (BOLT 1's negotiated features).
    const wire::FeatureBits& negotiated_features() const { return negotiated_; }
    //! The peer's `remote_addr`, when it sent a valid one.
    const std::optional<PeerAddress>& address_seen_by_peer() const { return seen_as_; }
    const asio::ip::tcp::endpoint& remote_endpoint() const { return endpoint_; }

    Connection(asio::ip::tcp::socket socket, const PeerConfig& config, Callbacks callbacks, bool inbound);

private:
    void read_act_one();
    void read_act_two();
    void read_act_three();
    void handshake_done(transport::Session session);
    void read_header();
    //! read_header(), or a pause while the handlers are behind.
    void read_next();
    void read_body(std::size_t length);
    void handle_message(std::vector<std::uint8_t> bytes);
    void handle_before_init(std::uint16_t type, crypto::ByteView payload);
    void handle_init(const wire::Init& init);
    void answer_ping(const wire::Ping& ping);
    void note_peer_text(const char* what, crypto::ByteView data);
    void schedule_ping();
    void write_raw(std::vector<std::uint8_t> bytes);
    void write_next();
    void watch_for_stall();
    void linger();
    void drain();
    //! Every read's handler starts here; true when the connection is closing and the read's
    //! bytes no longer matter.
    bool read_done();
    void finish(const std::string& reason);
    void close_socket();
    void log(const std::string& text) const;

    asio::ip::tcp::socket socket_;
    PeerConfig config_;  // a copy: handlers may still run after the manager is gone
    //! Shared so that a call in progress keeps them alive when the connection closes under it.
    std::shared_ptr<const Callbacks> callbacks_;
    bool inbound_;
    ConnectionId id_ = 0;
    asio::ip::tcp::endpoint endpoint_;
    std::optional<crypto::PublicKey> remote_key_;
    std::optional<transport::InitiatorHandshake> initiator_;
    std::optional<transport::ResponderHandshake> responder_;
    std::optional<transport::Session> session_;
    std::vector<std::uint8_t> read_buffer_;
    //! A hard ceiling on memory per connection; the stall timer is what closes a slow reader.
    static constexpr std::size_t MAX_QUEUED_BYTES = 16 << 20;
    std::deque<std::vector<std::uint8_t>> write_queue_;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    asio::steady_timer handshake_timer_;
    asio::steady_timer ping_timer_;
    asio::steady_timer stall_timer_;
    asio::steady_timer resume_timer_;
    //! Bytes of messages handed up whose handlers have not yet run, updated from the handlers'
    //! threads; past MAX_HELD_BYTES no more is read until they catch up, so a flood cannot
    //! pile up in a handler's queue behind a loop that is busy with the chain.
    std::shared_ptr<std::atomic<std::size_t>> held_bytes_ = std::make_shared<std::atomic<std::size_t>>(0);
    static constexpr std::size_t MAX_HELD_BYTES = 4 << 20;
    bool paused_ = false;
    std::optional<std::uint16_t> awaited_pong_;
    //! Bytes of large pongs we may still send; refills with time (see answer_ping).
    double pong_budget_;
    std::chrono::steady_clock::time_point pong_budget_at_;
    bool pong_limit_logged_ = false;
    //! The last `error` or `warning` text the peer sent, to explain why it then hung up.
    std::string peer_said_;
    bool init_received_ = false;
    bool established_ = false;
    std::chrono::steady_clock::time_point established_at_{};
    bool closing_ = false;  // callbacks done; only flushing remains
    bool closed_ = false;   // socket closed
    bool lingering_ = false;  // sent all, shut our side, waiting for the peer to hang up
    bool read_pending_ = false;
    wire::FeatureBits remote_features_;
    wire::FeatureBits negotiated_;
    std::optional<PeerAddress> seen_as_;
};

}  // namespace ln::peer
