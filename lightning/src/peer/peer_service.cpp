/*
 * Runs the peer manager on a dedicated event-loop thread and turns calls from other threads into
 * tasks on that loop. start() brings up the loop first and then builds the manager in a posted
 * task; later uses of manager_ are posted too, so it needs no lock. A joinable thread_ is what
 * marks the service as running.
 */
#include "peer/peer_service.hpp"

namespace ln::peer {

PeerService::PeerService(PeerConfig config, PeerStore* store)
    : config_(std::move(config)), node_id_(config_.node_key.public_key()), store_(store) {}

PeerService::~PeerService() { stop(); }

Result<void> PeerService::start(const std::vector<std::string>& listen_addresses) {
    if (thread_.joinable()) return fail("peers are already running");
    // After a stop, run() would return at once until restart() clears the stopped state; the work
    // guard then keeps it from returning while nothing is queued.
    io_.restart();
    work_.emplace(io_.get_executor());
    thread_ = std::thread([this] { io_.run(); });
    auto started = call([this, &listen_addresses]() -> Result<void> {
        manager_ = std::make_unique<PeerManager>(io_, config_, store_, router_, directory_);
        if (auto ok = manager_->listen(listen_addresses); !ok) return ok;
        return manager_->start();
    });
    if (!started) stop();
    return started;
}

void PeerService::stop() {
    if (!thread_.joinable()) return;
    // The manager closes and is destroyed on its own loop, while that loop still runs: call()
    // waits for its task, which needs the loop alive.
    call([this] {
        if (manager_) manager_->stop();
        manager_.reset();
    });
    work_.reset();
    io_.stop();
    thread_.join();
}

Result<void> PeerService::connect(const crypto::PublicKey& node_id, const PeerAddress& address) {
    if (!thread_.joinable()) return fail("the node is not running");
    // Shared, because the callback may still fire after this call has timed out and returned.
    auto promise = std::make_shared<std::promise<Result<void>>>();
    auto result = promise->get_future();
    asio::post(io_, [this, node_id, address, promise] {
        if (!manager_) return promise->set_value(fail("the node is not running"));
        manager_->connect(node_id, address, true, [promise](Result<void> r) { promise->set_value(std::move(r)); });
    });
    // The connect and handshake timers bound the wait; the margin covers a loop that is busy.
    auto limit = config_.connect_timeout + config_.handshake_timeout + std::chrono::seconds(5);
    if (result.wait_for(limit) != std::future_status::ready) return fail("connecting timed out");
    return result.get();
}

Result<void> PeerService::disconnect(const crypto::PublicKey& node_id) {
    if (!thread_.joinable()) return fail("the node is not running");
    return call([this, &node_id]() -> Result<void> { return manager_->disconnect(node_id); });
}

std::vector<PeerDetails> PeerService::list_peers() {
    if (!thread_.joinable()) return {};
    return call([this] { return manager_->list_peers(); });
}

std::vector<asio::ip::tcp::endpoint> PeerService::local_endpoints() {
    if (!thread_.joinable()) return {};
    return call([this] { return manager_->local_endpoints(); });
}

}  // namespace ln::peer
