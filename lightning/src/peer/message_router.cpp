/*
 * Routes are closures that carry both a handler and the executor it runs on, so dispatching is a
 * lookup by type followed by one call. The same mutex guards the route table and both subscriber
 * lists, and is held just long enough to change or copy them. Handlers run after it is released,
 * so one that runs inline may register or remove routes without deadlocking.
 */
#include "peer/message_router.hpp"

namespace ln::peer {

MessageRouter::Route MessageRouter::plain_route(Handler handler, Executor executor) {
    // Each posted task holds a reference to the handler, so replacing or removing the route leaves
    // tasks already queued with a live handler.
    auto shared = std::make_shared<Handler>(std::move(handler));
    return [shared, executor](PeerMessage&& message, Hold hold) -> Result<void> {
        // The task owns `hold`, which is released when the task is destroyed after the handler
        // returns, not when dispatch returns.
        run(executor, [shared, hold = std::move(hold), message = std::move(message)] { (*shared)(message); });
        return {};
    };
}

void MessageRouter::install(std::uint16_t type, Route route) {
    std::lock_guard lock(mutex_);
    routes_[type] = std::make_shared<const Route>(std::move(route));
}

void MessageRouter::on(std::uint16_t type, Handler handler, Executor executor) {
    install(type, plain_route(std::move(handler), std::move(executor)));
}

void MessageRouter::remove(std::uint16_t type) {
    std::lock_guard lock(mutex_);
    routes_.erase(type);
}

void MessageRouter::on_unknown_odd(Handler handler, Executor executor) {
    auto route = std::make_shared<const Route>(plain_route(std::move(handler), std::move(executor)));
    std::lock_guard lock(mutex_);
    unknown_odd_ = std::move(route);
}

void MessageRouter::on_connected(std::function<void(const PeerConnected&)> handler, Executor executor) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    std::lock_guard lock(mutex_);
    connected_.push_back([shared, executor](const PeerConnected& event) {
        // The event is copied into the task because the caller's reference may be gone by the time
        // a posted task runs.
        run(executor, [shared, event] { (*shared)(event); });
    });
}

void MessageRouter::on_disconnected(std::function<void(const PeerDisconnected&)> handler, Executor executor) {
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    std::lock_guard lock(mutex_);
    disconnected_.push_back([shared, executor](const PeerDisconnected& event) {
        run(executor, [shared, event] { (*shared)(event); });
    });
}

Result<void> MessageRouter::dispatch(PeerMessage message, Hold hold) const {
    std::shared_ptr<const Route> route;
    {
        std::lock_guard lock(mutex_);
        if (auto it = routes_.find(message.type); it != routes_.end()) {
            // Sharing ownership keeps this route alive if another thread replaces it before the
            // call below. A registered type wins over the catch-all: 513 reaches `unknown_odd_`
            // only when it has no route of its own.
            route = it->second;
        } else if (message.type % 2 == 1) {
            route = unknown_odd_;
        }
    }
    if (route) return (*route)(std::move(message), std::move(hold));
    // It's ok to be odd: an unknown odd message is dropped, an unknown even one is fatal.
    if (message.type % 2 == 1) return {};
    return fail("unknown message type " + std::to_string(message.type));
}

void MessageRouter::connected(const PeerConnected& event) const {
    std::vector<std::function<void(const PeerConnected&)>> subscribers;
    {
        std::lock_guard lock(mutex_);
        // Iterating over a copy means a subscriber added during the notification first hears of
        // the next event.
        subscribers = connected_;
    }
    for (const auto& notify : subscribers) notify(event);
}

void MessageRouter::disconnected(const PeerDisconnected& event) const {
    std::vector<std::function<void(const PeerDisconnected&)>> subscribers;
    {
        std::lock_guard lock(mutex_);
        subscribers = disconnected_;
    }
    for (const auto& notify : subscribers) notify(event);
}

}  // namespace ln::peer
