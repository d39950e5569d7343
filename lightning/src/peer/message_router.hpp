// Hands each message a peer sends to the handler registered for its type, and tells
// subscribers when peers connect and disconnect. Handlers register from any thread; each comes
// with the executor it runs on, so work that touches the store or the chain stays off the
// peer loop, which only decodes and posts.
#pragma once

#include "lightning/result.hpp"
#include "peer/peer_events.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace ln::peer {

class MessageRouter {
public:
    //! Where a handler runs. Empty: inline on the peer loop (only for handlers that never wait).
    //! Handlers sharing one single-threaded executor see events in the order they happened:
    //! a peer's PeerConnected, then its messages, then its PeerDisconnected.
    using Executor = asio::any_io_executor;
    using Handler = std::function<void(const PeerMessage&)>;

    //! Messages of `type` go to `handler` (replacing an earlier one). A registered even type no
    //! longer ends the connection. Types the connection answers itself (init 16, ping 18,
    //! pong 19) never reach the router; `error` (17) and `warning` (1) do, after being logged.
    void on(std::uint16_t type, Handler handler, Executor executor = {});

    //! As above, decoded with `T::decode` (a generated message struct) on the peer loop first:
    //! a message that does not decode ends the connection with a warning naming the problem,
    //! and the handler only ever sees messages that decoded.
    template <class T>
    void on(std::function<void(const PeerMessage&, const T&)> handler, Executor executor = {}) {
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        install(T::TYPE, [shared, executor](PeerMessage&& message, Hold hold) -> Result<void> {
            auto decoded = T::decode(message.payload());
            if (!decoded)
                return fail("invalid message of type " + std::to_string(T::TYPE) + ": " +
                            decoded.error().message);
            run(executor, [shared, hold = std::move(hold), message = std::move(message),
                           value = std::move(*decoded)] { (*shared)(message, value); });
            return {};
        });
    }

    //! Stops routing `type`; an even type ends the connection again.
    void remove(std::uint16_t type);

    //! Odd types nobody registered (say `onion_message`, 513) come here before being dropped.
    void on_unknown_odd(Handler handler, Executor executor = {});
    //! Every subscriber is told; subscriptions last as long as the router.
    void on_connected(std::function<void(const PeerConnected&)> handler, Executor executor = {});
    void on_disconnected(std::function<void(const PeerDisconnected&)> handler, Executor executor = {});

    // Called by the peer manager on the peer loop.

    //! Kept alive until the message's handler has run (released at once when none runs): the
    //! connection counts what its handlers have yet to take and stops reading past a limit.
    using Hold = std::shared_ptr<void>;

    //! Routes one message; an error is why the connection must end (an unknown even type, a
    //! message that does not decode), in words fit to send the peer.
    Result<void> dispatch(PeerMessage message, Hold hold = nullptr) const;
    void connected(const PeerConnected& event) const;
    void disconnected(const PeerDisconnected& event) const;

private:
    using Route = std::function<Result<void>(PeerMessage&&, Hold)>;

    template <class F>
    static void run(const Executor& executor, F f) {
        if (executor) {
            asio::post(executor, std::move(f));
        } else {
            f();
        }
    }
    void install(std::uint16_t type, Route route);
    static Route plain_route(Handler handler, Executor executor);

    mutable std::mutex mutex_;
    std::map<std::uint16_t, std::shared_ptr<const Route>> routes_;
    std::shared_ptr<const Route> unknown_odd_;
    std::vector<std::function<void(const PeerConnected&)>> connected_;
    std::vector<std::function<void(const PeerDisconnected&)>> disconnected_;
};

}  // namespace ln::peer
