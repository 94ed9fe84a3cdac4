// Time as the stack's own timers see it, and the one rule the loop sleeps
// to a deadline by.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace resident {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Where the stack's timers read the time: the host's steady clock, or a
// test's own (parts.h). lwIP's and slirp's timers keep the host's.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual TimePoint now() const = 0;
};
const TimeSource& host_time();

// The stack's clock, read once for each request or idle interrupt: what
// one of them does happens at one instant, as a handler reads the tick
// count once. Outside one (the network thread's turns, which sleep in
// between) every read is fresh. Used under the PC's CPU lock.
class HeldClock : public TimeSource {
 public:
  explicit HeldClock(const TimeSource& source) : source_(source) {}
  TimePoint now() const override { return held_ ? *held_ : source_.now(); }

  // While one lives, now() is the instant the outermost one began.
  class Hold {
   public:
    explicit Hold(HeldClock& c) : c_(c), outer_(!c.held_) {
      if (outer_) c_.held_ = c_.source_.now();
    }
    ~Hold() {
      if (outer_) c_.held_.reset();
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    HeldClock& c_;
    bool outer_;
  };

 private:
  const TimeSource& source_;
  std::optional<TimePoint> held_;
};

// Whole milliseconds until t, rounded up, never below 0. Rounded down, a
// deadline 0.3 ms away was a 0 ms poll and the loop spun against the
// program for the CPU.
inline std::int64_t ms_until(TimePoint now, TimePoint t) {
  auto d = std::chrono::ceil<std::chrono::milliseconds>(t - now).count();
  return d < 0 ? 0 : d;
}

// The earliest of the deadlines offered to it.
class Soonest {
 public:
  void consider(TimePoint t) {
    if (!at_ || t < *at_) at_ = t;
  }
  void consider(const std::optional<TimePoint>& t) {
    if (t) consider(*t);
  }
  const std::optional<TimePoint>& at() const { return at_; }

 private:
  std::optional<TimePoint> at_;
};

}  // namespace resident
