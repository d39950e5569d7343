// The node's peers: listening sockets, outgoing connections, the set of connected peers, and
// the remembered peers that are reconnected at start and after a connection drops. Messages
// go to the router; connected peers are published in the directory. Every method runs on the
// event loop that owns the manager (see PeerService for blocking calls).
#pragma once

#include "lightning/peer_address.hpp"
#include "peer/connection.hpp"
#include "peer/message_router.hpp"
#include "peer/peer_directory.hpp"
#include "peer/peer_config.hpp"
#include "peer/peer_store.hpp"

#include <asio.hpp>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ln::peer {

struct PeerDetails {
    crypto::PublicKey node_id;
    //! The address we dial (remembered peers) or the peer's end of the socket (inbound).
    std::string address;
    bool is_connected = false;
    bool is_persisted = false;
    bool is_inbound = false;
    //! Why the last connection ended or the last attempt failed, in the peer's words when it
    //! gave any; empty while connected.
    std::string last_error;
};

class PeerManager {
public:
    //! `router` and `directory` outlive the manager (they belong to the node, whose handlers
    //! stay registered across restarts).
    PeerManager(asio::io_context& io, PeerConfig config, PeerStore* store, MessageRouter& router,
                PeerDirectory& directory);
    ~PeerManager();
    PeerManager(const PeerManager&) = delete;
    PeerManager& operator=(const PeerManager&) = delete;

    //! Binds every address ("0.0.0.0:9735", "[::]:9735", "127.0.0.1:0") and starts
    //! accepting; fails on the first address that cannot be bound, leaving none bound.
    Result<void> listen(const std::vector<std::string>& addresses);
    //! Loads the remembered peers and starts connecting to them.
    Result<void> start();
    //! Connects (or finds the existing connection) and calls `done` once `init` has been
    //! exchanged or the attempt failed. With `remember` the peer is stored for reconnection.
    void connect(const crypto::PublicKey& node_id, const PeerAddress& address, bool remember,
                 std::function<void(Result<void>)> done);
    //! Closes the connection and forgets the peer, so it is not reconnected.
    Result<void> disconnect(const crypto::PublicKey& node_id);
    std::vector<PeerDetails> list_peers() const;
    //! Closes every connection and listener and stops reconnecting.
    void stop();

    const crypto::PublicKey& node_id() const { return node_id_; }
    std::vector<asio::ip::tcp::endpoint> local_endpoints() const;

private:
    struct Peer {
        std::optional<PeerAddress> address;
        bool persisted = false;
        std::shared_ptr<Connection> connection;  // established only
        std::shared_ptr<asio::steady_timer> reconnect_timer;
        std::chrono::milliseconds backoff{0};
        bool dialing = false;
        std::string last_error;
    };

    void accept_next(asio::ip::tcp::acceptor& acceptor);
    void dial(const crypto::PublicKey& node_id, const PeerAddress& address, std::function<void(Result<void>)> done);
    Connection::Callbacks callbacks(std::function<void(Result<void>)> done,
                                    std::optional<asio::ip::address> inbound_from = std::nullopt);
    //! False when the connection lost a simultaneous-connect tie-break and was closed.
    bool on_established(Connection& conn);
    bool keeps_existing(const Connection& existing, const Connection& arrived) const;
    bool accepts_inbound(const Connection& conn);
    //! Whether an inbound peer the handshake just named fits under max_connected_peers.
    bool has_room_for(const crypto::PublicKey& key) const;
    void publish(Connection& conn);
    void on_closed(Connection& conn, const std::string& reason);
    void schedule_reconnect(const crypto::PublicKey& node_id);
    bool admit_inbound(const asio::ip::address& from);
    void inbound_done(const asio::ip::address& from);
    void log(const std::string& text) const;

    asio::io_context& io_;
    PeerConfig config_;
    transport::StaticKey static_key_;
    crypto::PublicKey node_id_;
    PeerStore* store_;
    MessageRouter& router_;
    PeerDirectory& directory_;
    std::vector<std::unique_ptr<asio::ip::tcp::acceptor>> acceptors_;
    std::map<crypto::PublicKey, Peer> peers_;
    //! Connections still in the handshake, kept so stop() can close them.
    std::set<std::shared_ptr<Connection>> pending_;
    //! Inbound handshakes under way, per remote address, and in all.
    std::map<asio::ip::address, std::size_t> inbound_pending_;
    std::size_t inbound_pending_total_ = 0;
    bool inbound_limit_logged_ = false;
    //! Inbound connections let in by name and not yet established: counted as connected, so a
    //! burst of handshakes finishing together cannot pass the limit.
    std::set<const Connection*> admitted_;
    bool peer_limit_logged_ = false;
    //! Dials still resolving or connecting; stop() cancels them so the loop can wind down.
    struct Dial {
        std::weak_ptr<asio::ip::tcp::resolver> resolver;
        std::weak_ptr<asio::ip::tcp::socket> socket;
        std::weak_ptr<asio::steady_timer> timer;
    };
    std::vector<Dial> dials_;
    bool running_ = false;
    //! Connections and timers hold this weakly: once the manager is gone they call nothing.
    std::shared_ptr<PeerManager*> self_ = std::make_shared<PeerManager*>(this);
};

}  // namespace ln::peer
