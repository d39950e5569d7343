// The worker's sense of time: a steady clock for its timers and the UTC wall clock for the
// snapshot's times. Behind an interface so that tests can move time by hand.
#pragma once

#include "node_manager/protocol.hpp"

#include <chrono>

namespace korvalt {

class WorkerClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    virtual ~WorkerClock() = default;
    //! Monotonic time for the timers.
    virtual TimePoint now() const = 0;
    //! The current UTC date and time.
    virtual UtcTime utc_now() const = 0;
};

class SystemWorkerClock final : public WorkerClock {
public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    UtcTime utc_now() const override {
        return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    }
};

}  // namespace korvalt
