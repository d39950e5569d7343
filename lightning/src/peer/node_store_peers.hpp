// The remembered peers kept in the node's SQLite store, through a connection of their own: the
// peer loop and the wallet's loop each use their own (a connection serves one thread at a time).
#pragma once

#include "peer/peer_store.hpp"
#include "store/node_store.hpp"

#include <utility>

namespace ln::peer {

class NodeStorePeers : public PeerStore {
public:
    explicit NodeStorePeers(store::NodeStore store) : store_(std::move(store)) {}

    //! A row that no longer reads as a key and an address is reported, not skipped silently.
    Result<std::vector<StoredPeer>> load_peers() override;
    Result<void> save_peer(const StoredPeer& peer) override;
    Result<void> remove_peer(const crypto::PublicKey& node_id) override;

private:
    store::NodeStore store_;
};

}  // namespace ln::peer
