/*
 * Translates between the store's rows, which hold key bytes and address text, and the peer code's
 * parsed types. Loading validates each row again, while store errors pass through unchanged.
 */
#include "peer/node_store_peers.hpp"

namespace ln::peer {

Result<std::vector<StoredPeer>> NodeStorePeers::load_peers() {
    auto rows = store_.load_peers();
    if (!rows) return std::unexpected(rows.error());
    std::vector<StoredPeer> peers;
    for (const auto& row : *rows) {
        auto key = crypto::PublicKey::parse(row.node_id);
        // One bad row fails the whole load, so callers get the full list or an error, never a
        // partial list.
        if (!key) return fail("the node store holds a damaged peer key");
        auto address = parse_peer_address(row.address);
        if (!address) return fail("the node store holds a damaged peer address: " + address.error().message);
        peers.push_back({*key, *address});
    }
    return peers;
}

Result<void> NodeStorePeers::save_peer(const StoredPeer& peer) {
    const auto& key = peer.node_id.bytes();
    // The text form puts IPv6 hosts in brackets, which parse_peer_address needs to read the row
    // back.
    return store_.save_peer({std::vector<std::uint8_t>(key.begin(), key.end()), peer.address.to_string()});
}

Result<void> NodeStorePeers::remove_peer(const crypto::PublicKey& node_id) { return store_.remove_peer(node_id.bytes()); }

}  // namespace ln::peer
