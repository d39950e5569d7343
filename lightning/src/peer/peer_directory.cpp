/*
 * Looks peers up under one mutex and posts the work to the peer's own loop, so a caller on another
 * thread gets its answer without touching the connection. add() stores two callbacks per node id;
 * send() and close() find them through lookup() and post one of them, while find() and connected()
 * hand out copies. Queued therefore means posted, not written to the socket.
 */
#include "peer/peer_directory.hpp"

#include "transport/cipher.hpp"

#include <asio/post.hpp>

namespace ln::peer {

// The caller must hold mutex_ for as long as it uses the returned pointer, which points into
// peers_. If connection 7 was replaced by 8, asking for 7 gives ConnectionGone, while asking for
// no particular connection finds 8.
const PeerDirectory::Entry* PeerDirectory::lookup(const crypto::PublicKey& node_id,
                                                  std::optional<ConnectionId> connection,
                                                  SendResult& why) const {
    auto it = peers_.find(node_id);
    if (it == peers_.end()) {
        why = connection ? SendResult::ConnectionGone : SendResult::NotConnected;
        return nullptr;
    }
    if (connection && it->second.peer.connection != *connection) {
        why = SendResult::ConnectionGone;
        return nullptr;
    }
    why = SendResult::Queued;
    return &it->second;
}

SendResult PeerDirectory::send(const crypto::PublicKey& node_id, std::vector<std::uint8_t> message,
                               std::optional<ConnectionId> connection) const {
    if (message.size() < 2 || message.size() > transport::MAX_MESSAGE_SIZE) return SendResult::Malformed;
    std::lock_guard lock(mutex_);
    SendResult result;
    const Entry* entry = lookup(node_id, connection, result);
    // Posted under the lock: the entry cannot be removed, nor the loop stopped, in between.
    if (entry) {
        asio::post(entry->loop, [deliver = entry->deliver, message = std::move(message)]() mutable {
            (*deliver)(std::move(message));
        });
    }
    return result;
}

SendResult PeerDirectory::close(const crypto::PublicKey& node_id, std::optional<ConnectionId> connection,
                                std::string reason) const {
    std::lock_guard lock(mutex_);
    SendResult result;
    const Entry* entry = lookup(node_id, connection, result);
    if (entry) {
        // The handler takes its own share of the callback, so it can still run after remove() or
        // add() has dropped the entry.
        asio::post(entry->loop, [close = entry->close, reason = std::move(reason)]() mutable {
            (*close)(std::move(reason));
        });
    }
    return result;
}

std::optional<PeerConnected> PeerDirectory::find(const crypto::PublicKey& node_id) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(node_id);
    if (it == peers_.end()) return std::nullopt;
    return it->second.peer;
}

std::vector<PeerConnected> PeerDirectory::connected() const {
    std::lock_guard lock(mutex_);
    std::vector<PeerConnected> out;
    for (const auto& [key, entry] : peers_) out.push_back(entry.peer);
    return out;
}

void PeerDirectory::add(const PeerConnected& peer, asio::any_io_executor loop,
                        std::function<void(std::vector<std::uint8_t>)> deliver,
                        std::function<void(std::string)> close) {
    std::lock_guard lock(mutex_);
    peers_.insert_or_assign(peer.node_id, Entry{peer, std::move(loop),
                                                std::make_shared<const decltype(deliver)>(std::move(deliver)),
                                                std::make_shared<const decltype(close)>(std::move(close))});
}

void PeerDirectory::remove(const crypto::PublicKey& node_id, ConnectionId connection) {
    std::lock_guard lock(mutex_);
    // A late remove for connection 7 must not take out the entry that connection 8 has since put
    // under the same node id.
    if (auto it = peers_.find(node_id); it != peers_.end() && it->second.peer.connection == connection)
        peers_.erase(it);
}

}  // namespace ln::peer
