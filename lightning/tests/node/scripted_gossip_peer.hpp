// A gossip peer driven by the test, as hostile as the test wants: it connects to a node's gossip
// loop (through the node's router and peer directory, as the peer loop would), sends whatever
// bytes it is told to, and keeps everything the node sends it for the test to read.
#pragma once

#include "gossip_node.hpp"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <mutex>
#include <thread>
#include <vector>

namespace ln::test {

class ScriptedGossipPeer {
public:
    ScriptedGossipPeer(GossipNode& node, std::uint8_t key_fill, bool gossip_queries = true)
        : node_(node),
          id(key_of(key_fill)),
          work_(asio::make_work_guard(io_)),
          thread_([this] { io_.run(); }) {
        peer::PeerConnected event;
        event.node_id = id;
        event.connection = CONNECTION;
        if (gossip_queries) event.negotiated.set_optional(wire::Feature::GossipQueries);
        node_.directory.add(
            event, io_.get_executor(),
            [this](std::vector<std::uint8_t> bytes) {
                std::lock_guard lock(mutex_);
                received_.push_back(std::move(bytes));
            },
            [](std::string) {});
        node_.router.connected(event);
    }
    ~ScriptedGossipPeer() {
        node_.directory.remove(id, CONNECTION);
        work_.reset();
        thread_.join();
    }
    ScriptedGossipPeer(const ScriptedGossipPeer&) = delete;
    ScriptedGossipPeer& operator=(const ScriptedGossipPeer&) = delete;

    //! Sends a whole message (type first) as the peer loop hands it on; `hold` is the
    //! connection's count of what its handlers have yet to take.
    void send(std::vector<std::uint8_t> bytes, peer::MessageRouter::Hold hold = nullptr) {
        peer::PeerMessage message;
        message.node_id = id;
        message.connection = CONNECTION;
        message.type = static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
        message.bytes = std::move(bytes);
        (void)node_.router.dispatch(std::move(message), std::move(hold));
    }
    template <class Message>
    void send_message(const Message& message) {
        send(message.encode().value());
    }

    //! What the node sent so far, of one type.
    std::vector<std::vector<std::uint8_t>> received(std::uint16_t type) const {
        std::lock_guard lock(mutex_);
        std::vector<std::vector<std::uint8_t>> of_type;
        for (const auto& bytes : received_)
            if (bytes.size() >= 2 && ((bytes[0] << 8) | bytes[1]) == type) of_type.push_back(bytes);
        return of_type;
    }
    std::size_t received_count() const {
        std::lock_guard lock(mutex_);
        return received_.size();
    }

    static constexpr peer::ConnectionId CONNECTION = 7;

private:
    GossipNode& node_;

public:
    const crypto::PublicKey id;

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> received_;
};

}  // namespace ln::test
