// The gossip that waits for the gossip loop, counted per peer. The gossip loop may be slow (a
// funding lookup waits on the chain source), and a connection stops reading while its messages
// wait unhandled: were gossip to count there, a peer's flood, or only a slow chain source, would
// pause the channel messages of every connection behind it. Gossip is counted here instead, and
// what comes past a peer's share (or the share of all peers) is dropped: gossip is resent, and
// a sync that loses part of an answer ends by its own deadline.
#pragma once

#include "crypto/secp256k1.hpp"

#include <cstddef>
#include <map>
#include <mutex>

namespace ln::gossip {

class GossipInbox {
public:
    GossipInbox(std::size_t per_peer_bytes, std::size_t total_bytes);

    //! Any thread. What a message of `bytes` counts for (small ones cost the queue more than their size).
    static std::size_t charge_for(std::size_t bytes);
    //! Counts `charge` for the peer if it and all peers stay within their shares; false to drop it.
    bool admit(const crypto::PublicKey& peer, std::size_t charge);
    //! The message was handled (or will never be).
    void release(const crypto::PublicKey& peer, std::size_t charge);
    //! Messages dropped so far.
    std::size_t dropped() const;
    //! Charges held for the peer now.
    std::size_t held(const crypto::PublicKey& peer) const;

private:
    std::size_t per_peer_;
    std::size_t total_limit_;
    mutable std::mutex mutex_;
    std::map<crypto::PublicKey, std::size_t> held_;
    std::size_t total_ = 0;
    std::size_t dropped_ = 0;
};

}  // namespace ln::gossip
