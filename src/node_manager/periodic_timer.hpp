// A repeating timer on a fixed schedule counted from its creation. It is due at once when
// created; ticks missed while nobody looked collapse into one, and the schedule carries on
// at whole periods from the creation time.
#pragma once

#include "node_manager/worker_clock.hpp"

namespace korvalt {

class PeriodicTimer {
public:
    using TimePoint = WorkerClock::TimePoint;
    using Duration = TimePoint::duration;

    PeriodicTimer(TimePoint created, Duration period) : origin_(created), period_(period), next_(created) {}

    bool due(TimePoint now) const { return now >= next_; }
    TimePoint next_tick() const { return next_; }

    //! Takes the tick that is due and moves on to the first scheduled tick after `now`.
    void fire(TimePoint now) {
        if (now < origin_) return;
        next_ = origin_ + period_ * ((now - origin_) / period_ + 1);
    }

private:
    TimePoint origin_;
    Duration period_;
    TimePoint next_;
};

}  // namespace korvalt
