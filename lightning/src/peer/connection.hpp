// One TCP connection to a peer: the BOLT 8 handshake, the exchange of `init`, pings both
// ways, and closing on any protocol violation. Lives on the peer manager's event loop.
#pragma once

#include "peer/peer_config.hpp"
#include "transport/handshake.hpp"
#include "wire/features.hpp"
#include "wire/messages.hpp"

#include <asio.hpp>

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
        //! Called once when an established connection closes.
        std::function<void(Connection&, const std::string& reason)> closed;
        //! Messages beyond the connection's own (init, ping, pong, error, warning).
        std::function<void(Connection&, const wire::Message&)> message;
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
    //! Closes the socket; callbacks see `reason`. Safe to call more than once.
    void close(const std::string& reason);

    bool is_inbound() const { return inbound_; }
    bool is_established() const { return established_; }
    //! Known from the start for outbound connections, after act three for inbound ones.
    const std::optional<crypto::PublicKey>& remote_key() const { return remote_key_; }
    //! The peer's features from its `init`.
    const wire::FeatureBits& remote_features() const { return remote_features_; }
    const asio::ip::tcp::endpoint& remote_endpoint() const { return endpoint_; }

    Connection(asio::ip::tcp::socket socket, const PeerConfig& config, Callbacks callbacks, bool inbound);

private:
    void read_act_one();
    void read_act_two();
    void read_act_three();
    void handshake_done(transport::Session session);
    void read_header();
    void read_body(std::size_t length);
    void handle_message(std::vector<std::uint8_t> bytes);
    void handle_init(const wire::Init& init);
    void schedule_ping();
    void write_raw(std::vector<std::uint8_t> bytes);
    void write_next();
    void log(const std::string& text) const;

    asio::ip::tcp::socket socket_;
    PeerConfig config_;  // a copy: handlers may still run after the manager is gone
    Callbacks callbacks_;
    bool inbound_;
    asio::ip::tcp::endpoint endpoint_;
    std::optional<crypto::PublicKey> remote_key_;
    std::optional<transport::InitiatorHandshake> initiator_;
    std::optional<transport::ResponderHandshake> responder_;
    std::optional<transport::Session> session_;
    std::vector<std::uint8_t> read_buffer_;
    static constexpr std::size_t MAX_QUEUED_BYTES = 4 << 20;
    std::deque<std::vector<std::uint8_t>> write_queue_;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    asio::steady_timer handshake_timer_;
    asio::steady_timer ping_timer_;
    std::optional<std::uint16_t> awaited_pong_;
    bool init_received_ = false;
    bool established_ = false;
    bool closed_ = false;
    wire::FeatureBits remote_features_;
};

}  // namespace ln::peer
