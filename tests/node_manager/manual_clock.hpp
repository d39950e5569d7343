// A worker clock that moves only when a test moves it.
#pragma once

#include "node_manager/worker_clock.hpp"

#include <chrono>

namespace korvalt::testing {

class ManualClock final : public WorkerClock {
public:
    TimePoint now() const override { return now_; }
    UtcTime utc_now() const override {
        return UTC_ORIGIN + std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch());
    }
    void advance(std::chrono::steady_clock::duration by) { now_ += by; }

    static constexpr UtcTime UTC_ORIGIN = UtcTime(std::chrono::seconds(1'700'000'000));

private:
    TimePoint now_{};
};

}  // namespace korvalt::testing
