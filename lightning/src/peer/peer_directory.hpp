// The peers connected right now, readable from any thread, and the one way code off the peer
// loop sends to them: send() checks the peer is there and posts the bytes to the peer loop,
// never waiting for it.
#pragma once

#include "peer/peer_events.hpp"

#include <asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace ln::peer {

enum class SendResult {
    Queued,          //! on its way to the peer loop, which sends it unless the connection ends first
    NotConnected,    //! no connection to that peer
    ConnectionGone,  //! the connection asked for has ended (the peer may be connected again)
    Malformed,       //! not a message: shorter than its type or longer than 65535 bytes
};

class PeerDirectory {
public:
    //! Any thread. `message` is a whole message, type first (what the generated `encode`
    //! returns). With `connection`, only that connection will do: a reply meant for a
    //! connection that has ended must not reach its successor.
    SendResult send(const crypto::PublicKey& node_id, std::vector<std::uint8_t> message,
                    std::optional<ConnectionId> connection = std::nullopt) const;

    //! Any thread. Closes the connection once everything sent before this call has gone out
    //! (say an `error` that fails a channel); `reason` is what the disconnect event reports.
    SendResult close(const crypto::PublicKey& node_id, std::optional<ConnectionId> connection,
                     std::string reason) const;

    //! Any thread: the peer's current connection, with its negotiated features.
    std::optional<PeerConnected> find(const crypto::PublicKey& node_id) const;
    std::vector<PeerConnected> connected() const;

    // Called by the peer manager on the peer loop.

    ConnectionId next_connection_id() { return ++last_id_; }
    //! Both run on `loop`, on the connection if it still exists: `deliver` writes one message,
    //! `close` closes it after what is queued.
    void add(const PeerConnected& peer, asio::any_io_executor loop,
             std::function<void(std::vector<std::uint8_t>)> deliver, std::function<void(std::string)> close);
    //! Removes the entry only if it is still this connection's.
    void remove(const crypto::PublicKey& node_id, ConnectionId connection);

private:
    struct Entry {
        PeerConnected peer;
        asio::any_io_executor loop;
        std::shared_ptr<const std::function<void(std::vector<std::uint8_t>)>> deliver;
        std::shared_ptr<const std::function<void(std::string)>> close;
    };
    //! The entry for a send or close, or why there is none.
    const Entry* lookup(const crypto::PublicKey& node_id, std::optional<ConnectionId> connection,
                        SendResult& why) const;

    mutable std::mutex mutex_;
    std::map<crypto::PublicKey, Entry> peers_;
    std::atomic<ConnectionId> last_id_{0};
};

}  // namespace ln::peer
