// Waiting for what settles asynchronously (connections, reconnections) in the peer tests.
#pragma once

#include <chrono>
#include <thread>

namespace ln::test {

//! Polls `pred` until it holds (true) or `limit` has passed (false).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

}  // namespace ln::test
