// A clock that stands still until a test moves it, and a sleep that only moves that clock; and a
// monotonic clock that ticks at each look, for time limits.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "base/steady_clock.h"

namespace vandrel::testing {

using TimePoint = std::chrono::system_clock::time_point;

// The instant of a local date and time, as the agent's clock would report it.
TimePoint local_time(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                     int millisecond = 0);

class FakeClock {
 public:
  explicit FakeClock(TimePoint start) : now_(start) {}

  TimePoint now() const { return now_; }
  // Time passes: to `t`, or by `d`.
  void set(TimePoint t) { now_ = t; }
  void advance(std::chrono::system_clock::duration d) { now_ += d; }
  // The time of day is set forward (or back, when `d` is negative) without time passing: the
  // steady clock stays where it is.
  void step_wall(std::chrono::system_clock::duration d) {
    now_ += d;
    stepped_ += d;
  }

  std::function<TimePoint()> as_clock() {
    return [this] { return now_; };
  }
  // Time that passes as the clock does, but for its steps.
  std::function<std::chrono::steady_clock::time_point()> as_steady() {
    return [this] { return std::chrono::steady_clock::time_point((now_ - stepped_).time_since_epoch()); };
  }

 private:
  TimePoint now_;
  std::chrono::system_clock::duration stepped_{};
};

// Records every sleep, moves the fake clock by it, and lets a test act at each one (for example
// to end the service loop after a number of passes).
class FakeSleep {
 public:
  explicit FakeSleep(FakeClock& clock) : clock_(clock) {}

  std::function<void(std::chrono::milliseconds)> as_sleep() {
    return [this](std::chrono::milliseconds d) {
      sleeps_.push_back(d);
      clock_.advance(d);
      if (on_sleep) on_sleep(sleeps_.size());
    };
  }

  const std::vector<std::chrono::milliseconds>& sleeps() const { return sleeps_; }
  // Called after each sleep with the number of sleeps so far.
  std::function<void(std::size_t)> on_sleep;

 private:
  FakeClock& clock_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

// A monotonic clock that moves on by `step` each time it is read and never by itself: a time limit
// counted on it passes after a known number of looks, whatever the real time, so that a test sees
// the limit enforced without waiting for it. The clock must outlive what reads it.
class TickingClock {
 public:
  explicit TickingClock(std::chrono::milliseconds step) : step_(step) {}
  // as_steady_now() hands out this object's address.
  TickingClock(const TickingClock&) = delete;
  TickingClock& operator=(const TickingClock&) = delete;

  base::SteadyNow as_steady_now() {
    return [this] {
      now_ += step_;
      return now_;
    };
  }

 private:
  std::chrono::milliseconds step_;
  base::SteadyClock::time_point now_{};
};

}  // namespace vandrel::testing
