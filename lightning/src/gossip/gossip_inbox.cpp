/*
 * Keeps one sum of charges per peer and one over all peers, changed together under one mutex, so
 * total_ equals the sum of held_. Each admitted charge must come back through release with the
 * same amount, or the peer's share stays used up.
 */
#include "gossip/gossip_inbox.hpp"

#include <algorithm>

namespace ln::gossip {

GossipInbox::GossipInbox(std::size_t per_peer_bytes, std::size_t total_bytes)
    : per_peer_(per_peer_bytes), total_limit_(total_bytes) {}

std::size_t GossipInbox::charge_for(std::size_t bytes) { return std::max<std::size_t>(bytes, 256); }

bool GossipInbox::admit(const crypto::PublicKey& peer, std::size_t charge) {
    std::lock_guard lock(mutex_);
    auto& held = held_[peer];
    if (held + charge > per_peer_ || total_ + charge > total_limit_) {
        // The operator[] above made an entry for an unknown peer; a refusal must not leave it
        // behind at zero.
        if (held == 0) held_.erase(peer);
        ++dropped_;
        return false;
    }
    held += charge;
    total_ += charge;
    return true;
}

void GossipInbox::release(const crypto::PublicKey& peer, std::size_t charge) {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(peer);
    if (it == held_.end()) return;
    // Taking no more than is held keeps both unsigned counters from wrapping below zero.
    const auto taken = std::min(charge, it->second);
    it->second -= taken;
    total_ -= taken;
    if (it->second == 0) held_.erase(it);
}

std::size_t GossipInbox::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::size_t GossipInbox::held(const crypto::PublicKey& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = held_.find(peer);
    return it == held_.end() ? 0 : it->second;
}

}  // namespace ln::gossip
