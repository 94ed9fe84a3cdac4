// The loop on its own, with services and a pollable of the test's: the
// one deadline rule, turns that do not wait, and a sleeping turn whose
// poll set another turn replaced.
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "loop.h"
#include "manual_time.h"

namespace rt {
namespace {

using resident::Loop;
using resident::TimePoint;

struct Timer : resident::Service {
  std::optional<TimePoint> at;
  bool now_due = false;
  int runs = 0;
  void run(TimePoint) override { ++runs; }
  bool due(TimePoint) const override { return now_due; }
  std::optional<TimePoint> next(TimePoint) const override { return at; }
};

struct Readable : resident::Pollable {
  int fd = eventfd(0, EFD_NONBLOCK);
  int dispatched = 0;
  int seen = 0;
  ~Readable() override { close(fd); }
  void fill(std::vector<pollfd>& fds, std::uint32_t*) override {
    fds.push_back(pollfd{fd, POLLIN, 0});
    index = fds.size() - 1;
  }
  void dispatch(const std::vector<pollfd>& fds, bool) override {
    ++dispatched;
    if (fds[index].revents & POLLIN) ++seen;
  }
  std::size_t index = 0;
};

// Whole milliseconds, rounded up: a deadline a fraction of a millisecond
// away is a 1 ms sleep, never a 0 ms poll that spins.
TEST(Loop, SleepsToTheSoonestDeadlineRoundedUp) {
  ManualTime time;
  Loop loop(time);
  Timer a, b;
  loop.add(a);
  loop.add(b);
  struct Case {
    std::chrono::microseconds a, b;
    std::uint32_t want;
  };
  for (const Case& k : {Case{std::chrono::microseconds(300), std::chrono::microseconds(5000), 1},
                        Case{std::chrono::microseconds(2001), std::chrono::microseconds(9000), 3},
                        Case{std::chrono::microseconds(-50), std::chrono::microseconds(100), 0},
                        Case{std::chrono::seconds(5), std::chrono::seconds(7), 1000}}) {
    a.at = time.now() + k.a;
    b.at = time.now() + k.b;
    EXPECT_EQ(loop.sleep_ms(1000), k.want) << k.a.count() << " us";
  }
  a.at.reset();
  b.at.reset();
  EXPECT_EQ(loop.sleep_ms(1000), 1000u) << "nothing pending: the limit";
  b.now_due = true;
  EXPECT_EQ(loop.sleep_ms(1000), 0u) << "work due now";
}

// A turn with no time-out runs every service, reads the descriptors and
// returns at once; it wakes the turn sleeping meanwhile, which does not
// read the poll set the other turn replaced (the next turn polls afresh).
TEST(Loop, TurnWithoutTimeOutWakesTheSleeperAndLeavesItNothingStale) {
  ManualTime time;
  Loop loop(time);
  Timer t;
  Readable r;
  loop.add(t);
  loop.add(r);
  std::mutex cpu;
  std::unique_lock<std::mutex> held(cpu);
  auto slept = std::chrono::steady_clock::duration::max();
  std::thread sleeper([&] {
    std::unique_lock<std::mutex> g(cpu);
    auto from = std::chrono::steady_clock::now();
    loop.turn(20000u, [&] { g.unlock(); }, [&] { g.lock(); });
    slept = std::chrono::steady_clock::now() - from;
  });
  held.unlock();
  for (;;) {  // until the sleeper is in its poll, without the CPU
    held.lock();
    if (t.runs == 1) break;
    held.unlock();
    std::this_thread::yield();
  }
  loop.turn(std::nullopt, [] {}, [] {});  // under the CPU, as a request would
  EXPECT_EQ(t.runs, 2);
  EXPECT_EQ(r.dispatched, 1);
  held.unlock();
  sleeper.join();
  EXPECT_LT(slept, std::chrono::seconds(10)) << "the sleeper was not woken";
  EXPECT_EQ(r.dispatched, 1) << "the sleeper dispatched a set another turn replaced";

  std::uint64_t one = 1;
  ASSERT_EQ(write(r.fd, &one, sizeof one), 8);
  auto start = std::chrono::steady_clock::now();
  held.lock();
  loop.turn(std::nullopt, [] {}, [] {});
  held.unlock();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "it waited";
  EXPECT_EQ(r.seen, 1) << "the descriptor was read";
}

}  // namespace
}  // namespace rt
