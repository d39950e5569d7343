// The peer manager on its own event-loop thread, with blocking calls for callers on other
// threads (the node facade, the headless driver, tests). Each call posts to the loop and waits.
#pragma once

#include "peer/peer_manager.hpp"

#include <asio.hpp>

#include <future>
#include <memory>
#include <thread>

namespace ln::peer {

class PeerService {
public:
    PeerService(PeerConfig config, PeerStore* store);
    ~PeerService();
    PeerService(const PeerService&) = delete;
    PeerService& operator=(const PeerService&) = delete;

    //! Starts the loop, binds the listeners and begins reconnecting remembered peers.
    Result<void> start(const std::vector<std::string>& listen_addresses);
    //! Closes every connection and listener and ends the loop. Start may be called again.
    void stop();
    bool is_running() const { return thread_.joinable(); }

    //! Waits until `init` has been exchanged or the attempt failed; the peer is remembered.
    Result<void> connect(const crypto::PublicKey& node_id, const PeerAddress& address);
    Result<void> disconnect(const crypto::PublicKey& node_id);
    std::vector<PeerDetails> list_peers();
    std::vector<asio::ip::tcp::endpoint> local_endpoints();
    const crypto::PublicKey& node_id() const { return node_id_; }
    //! Register handlers here (any thread, before or after start); they last across restarts.
    MessageRouter& router() { return router_; }
    //! Connected peers and thread-safe sending.
    PeerDirectory& directory() { return directory_; }

private:
    //! Runs `f` on the loop and returns its result.
    template <class F>
    auto call(F f) -> decltype(f()) {
        // Wrapped in a lambda: asio treats a bare packaged_task as a completion token.
        auto task = std::make_shared<std::packaged_task<decltype(f())()>>(std::move(f));
        auto result = task->get_future();
        asio::post(io_, [task] { (*task)(); });
        return result.get();
    }

    PeerConfig config_;
    crypto::PublicKey node_id_;
    PeerStore* store_;
    MessageRouter router_;
    PeerDirectory directory_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::unique_ptr<PeerManager> manager_;
};

}  // namespace ln::peer
