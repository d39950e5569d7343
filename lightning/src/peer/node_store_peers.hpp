// The remembered peers kept in the node's SQLite store.
#pragma once

#include "peer/peer_store.hpp"
#include "store/node_store.hpp"

namespace ln::peer {

class NodeStorePeers : public PeerStore {
public:
    explicit NodeStorePeers(store::NodeStore& store) : store_(store) {}

    //! A row that no longer reads as a key and an address is reported, not skipped silently.
    Result<std::vector<StoredPeer>> load_peers() override;
    Result<void> save_peer(const StoredPeer& peer) override;
    Result<void> remove_peer(const crypto::PublicKey& node_id) override;

private:
    store::NodeStore& store_;
};

}  // namespace ln::peer
