#include "peer/peer_directory.hpp"

#include <asio/post.hpp>

namespace ln::peer {

SendResult PeerDirectory::send(const crypto::PublicKey& node_id, std::vector<std::uint8_t> message,
                               std::optional<ConnectionId> connection) const {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(node_id);
    if (it == peers_.end()) return connection ? SendResult::ConnectionGone : SendResult::NotConnected;
    if (connection && it->second.peer.connection != *connection) return SendResult::ConnectionGone;
    // Posted under the lock: the entry cannot be removed, nor the loop stopped, in between.
    asio::post(it->second.loop, [deliver = it->second.deliver, message = std::move(message)]() mutable {
        (*deliver)(std::move(message));
    });
    return SendResult::Queued;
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
                        std::function<void(std::vector<std::uint8_t>)> deliver) {
    std::lock_guard lock(mutex_);
    peers_.insert_or_assign(
        peer.node_id,
        Entry{peer, std::move(loop), std::make_shared<const decltype(deliver)>(std::move(deliver))});
}

void PeerDirectory::remove(const crypto::PublicKey& node_id, ConnectionId connection) {
    std::lock_guard lock(mutex_);
    if (auto it = peers_.find(node_id); it != peers_.end() && it->second.peer.connection == connection)
        peers_.erase(it);
}

}  // namespace ln::peer
