// Where the peer manager keeps the peers it connected to, so it can reconnect after a restart.
// The node's store provides the lasting implementation; tests use one in memory.
#pragma once

#include "crypto/secp256k1.hpp"
#include "lightning/peer_address.hpp"
#include "lightning/result.hpp"

#include <vector>

namespace ln::peer {

struct StoredPeer {
    crypto::PublicKey node_id;
    PeerAddress address;
};

class PeerStore {
public:
    virtual ~PeerStore() = default;
    virtual Result<std::vector<StoredPeer>> load_peers() = 0;
    //! Adds the peer or updates its address.
    virtual Result<void> save_peer(const StoredPeer& peer) = 0;
    //! Forgets the peer; forgetting an unknown peer is not an error.
    virtual Result<void> remove_peer(const crypto::PublicKey& node_id) = 0;
};

}  // namespace ln::peer
