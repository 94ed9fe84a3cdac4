// A clock for the stack's own timers that moves only when the test moves
// it, so timer behaviour is tested without waiting on the wall clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>

#include "deadline.h"
#include "fixture.h"
#include "parts.h"
#include "resident/stack.h"

namespace rt {

class ManualTime : public resident::TimeSource {
 public:
  ManualTime() : t_(resident::Clock::now().time_since_epoch().count()) {}
  resident::TimePoint now() const override {
    return resident::TimePoint(resident::Clock::duration(t_.load()));
  }
  // Moves the clock and has the stack's loop look at its deadlines.
  void advance(resident::Clock::duration d, resident::Stack* stack) {
    t_.fetch_add(d.count());
    if (stack != nullptr) resident::time_moved(*stack);
  }

 private:
  std::atomic<resident::Clock::rep> t_;
};

// A stack whose own timers go by a ManualTime.
struct ClockedTest : StackTest {
  void SetUp() override {
    StackTest::SetUp();
    parts_.time = &time_;
  }
  void advance(ms d) { time_.advance(d, stack_.get()); }
  ManualTime time_;
};

}  // namespace rt
