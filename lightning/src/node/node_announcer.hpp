// The node's side of announcing its public channels: signs with the node key for the channels,
// and hands each finished channel_announcement to the gossip loop with our channel_update for
// it and our node_announcement (the alias from the node's settings, no address).
#pragma once

#include "channel/channel_announcer.hpp"
#include "gossip/own_announcement.hpp"
#include "node/node_gossip.hpp"

#include <functional>
#include <optional>
#include <string>

namespace ln {

class NodeAnnouncer final : public channel::ChannelAnnouncer {
public:
    using Clock = std::function<std::uint32_t()>;
    using Log = std::function<void(std::string_view)>;

    NodeAnnouncer(crypto::PrivateKey node_key, std::optional<std::string> alias,
                  NodeGossip& gossip, Log log, Clock clock);

    const crypto::PublicKey& node_id() const override { return node_id_; }
    crypto::CompactSignature sign_with_node_key(const crypto::Bytes32& digest) const override;
    void announced(const channel::ChannelState& state, std::vector<std::uint8_t> announcement,
                   std::vector<std::uint8_t> our_update) override;
    void closed(std::uint64_t short_channel_id) override { gossip_.forget_closed(short_channel_id); }

private:
    crypto::PrivateKey node_key_;
    crypto::PublicKey node_id_;
    std::optional<std::string> alias_;
    NodeGossip& gossip_;
    Log log_;
    Clock clock_;
};

}  // namespace ln
