// What announcing a public channel needs from the node: a signature by the node key (which
// the channels never hold), and somewhere to hand the finished channel_announcement.
#pragma once

#include "channel/channel_state.hpp"
#include "crypto/secp256k1.hpp"

#include <cstdint>
#include <vector>

namespace ln::channel {

class ChannelAnnouncer {
public:
    virtual ~ChannelAnnouncer() = default;
    virtual const crypto::PublicKey& node_id() const = 0;
    virtual crypto::CompactSignature sign_with_node_key(const crypto::Bytes32& digest) const = 0;
    //! The channel's whole channel_announcement (both ends' signatures in it) and our signed
    //! channel_update for it, once per run of the node: for the graph and the peers, with our
    //! node_announcement.
    virtual void announced(const ChannelState& state, std::vector<std::uint8_t> announcement,
                           std::vector<std::uint8_t> our_update) = 0;
    //! A channel of ours whose funding output is spent (or about to be, by a close we agreed):
    //! it leaves the graph.
    virtual void closed(std::uint64_t short_channel_id) = 0;
};

}  // namespace ln::channel
