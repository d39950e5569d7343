// Collects what the router reports, from whichever thread, for tests to wait on.
#pragma once

#include "eventually.hpp"
#include "peer/message_router.hpp"

#include <chrono>
#include <mutex>
#include <vector>

namespace ln::test {

class EventLog {
public:
    //! Subscribes to connects and disconnects, run on `executor` (inline when empty).
    void watch(peer::MessageRouter& router, peer::MessageRouter::Executor executor = {}) {
        router.on_connected([this](const peer::PeerConnected& e) { add(connected_, e); }, executor);
        router.on_disconnected([this](const peer::PeerDisconnected& e) { add(disconnected_, e); }, executor);
    }
    void record(const peer::PeerMessage& m) { add(messages_, m); }

    std::vector<peer::PeerConnected> connected() { return copy(connected_); }
    std::vector<peer::PeerDisconnected> disconnected() { return copy(disconnected_); }
    std::vector<peer::PeerMessage> messages() { return copy(messages_); }

    //! Waits until `pred(*this)` holds (true) or 10 s pass (false).
    template <class Pred>
    bool wait(Pred pred) {
        return eventually([&] { return pred(*this); }, std::chrono::seconds(10));
    }

private:
    template <class T>
    void add(std::vector<T>& to, const T& value) {
        std::lock_guard lock(mutex_);
        to.push_back(value);
    }
    template <class T>
    std::vector<T> copy(const std::vector<T>& from) {
        std::lock_guard lock(mutex_);
        return from;
    }

    std::mutex mutex_;
    std::vector<peer::PeerConnected> connected_;
    std::vector<peer::PeerDisconnected> disconnected_;
    std::vector<peer::PeerMessage> messages_;
};

}  // namespace ln::test
