// What the library's own modules (channels, gossip) reach through an ln::Node and the public
// header keeps to itself: the peer layer's router and directory, and the node's own loop.
#pragma once

#include "lightning/node.hpp"
#include "peer/message_router.hpp"
#include "peer/peer_directory.hpp"

#include <asio/any_io_executor.hpp>

#include <functional>
#include <string_view>

namespace ln {

class NodeInternals {
public:
    explicit NodeInternals(Node& node) : node_(node) {}

    //! Register message handlers and connect/disconnect subscribers here, from any thread;
    //! they stay registered across stop and start.
    peer::MessageRouter& router() const;
    //! Connected peers with their negotiated features, and send(), from any thread.
    peer::PeerDirectory& peers() const;
    //! The node's own loop (store, chain source, wallet): the executor for handlers that write
    //! to the store or ask the chain, so the peer loop never waits for them. Runs between
    //! start and stop; work posted while stopped runs at the next start.
    asio::any_io_executor node_executor() const;
    //! Test drivers only: `step` is called at each point of a channel's life where a crash must
    //! be harmless (see ChannelManager::CrashPoint); a test ends the process there.
    void set_channel_crash_point(std::function<void(std::string_view step)> crash_point) const;

private:
    Node& node_;
};

}  // namespace ln
