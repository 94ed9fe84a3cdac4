// The loop on its own, with services and a pollable of the test's: the
// one deadline rule, turns that do not wait, and a sleeping turn whose
// plan another turn or a request made stale.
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
  a.at = time.now() + std::chrono::milliseconds(3);
  loop.hold(time.now() + std::chrono::milliseconds(7));
  EXPECT_EQ(loop.sleep_ms(1000), 7u) << "a deadline within a caller's hold is the hold's end";
  b.now_due = true;
  EXPECT_EQ(loop.sleep_ms(1000), 0u) << "work due now";
}

// A turn sleeping in its poll on another thread, the test holding the CPU
// (a mutex) as a request would.
class Sleeping {
 public:
  Sleeping(Loop& loop, Timer& t) {
    held_ = std::unique_lock<std::mutex>(cpu_);
    thread_ = std::thread([&] {
      std::unique_lock<std::mutex> g(cpu_);
      loop.turn(20000u, [&] { g.unlock(); }, [&] { g.lock(); });
      done_ = true;
    });
    held_.unlock();
    for (;;) {  // until the sleeper is in its poll, without the CPU
      held_.lock();
      if (t.runs == 1) break;
      held_.unlock();
      std::this_thread::yield();
    }
  }
  ~Sleeping() { finish(); }
  // Lets go of the CPU; true if the sleeper ended within `wait`. A real
  // wait when it must not end: the sleeper is in the kernel's poll, and
  // only time shows that nothing woke it.
  bool ended_within(std::chrono::milliseconds wait) {
    if (held_.owns_lock()) held_.unlock();
    auto end = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard<std::mutex> g(cpu_);
        if (done_) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  void finish() {
    if (held_.owns_lock()) held_.unlock();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex cpu_;
  std::unique_lock<std::mutex> held_;
  std::thread thread_;
  bool done_ = false;
};

// A pollable that may add a descriptor between fills, as slirp does when a
// request opens a host socket without telling anyone.
struct Growing : Readable {
  int extra = -1;
  std::uint64_t opened_or_closed = 0;
  std::uint64_t generation() const override { return opened_or_closed; }
  void fill(std::vector<pollfd>& fds, std::uint32_t* t) override {
    Readable::fill(fds, t);
    if (extra >= 0) fds.push_back(pollfd{extra, POLLIN, 0});
  }
};

// A turn with no time-out runs every service (again after reading the
// descriptors, for what they brought) and returns at once. It wakes the
// turn sleeping meanwhile exactly when that one sleeps on a stale plan: a
// poll set that is no longer the one the pollables fill, a deadline sooner
// than its own, or work due. The woken sleeper does not read the set the
// other turn replaced.
TEST(Loop, TurnWithoutTimeOutWakesTheSleeperOnlyWhenItsPlanIsStale) {
  enum class Change { None, NewDescriptor, ReusedNumber, SoonerDeadline, DueNow, SoonerWithinAHold };
  for (Change change : {Change::None, Change::NewDescriptor, Change::ReusedNumber,
                        Change::SoonerDeadline, Change::DueNow, Change::SoonerWithinAHold}) {
    SCOPED_TRACE(int(change));
    ManualTime time;
    Loop loop(time);
    Timer t;
    Growing r;
    int extra = eventfd(0, EFD_NONBLOCK);
    loop.add(t);
    loop.add(r);
    if (change == Change::SoonerWithinAHold) {  // a caller holds for 2 s; the sleeper plans so
      loop.hold(time.now() + std::chrono::seconds(2));
      t.at = time.now() + std::chrono::seconds(2);
    }
    Sleeping sleeper(loop, t);
    switch (change) {
      case Change::None: break;
      case Change::NewDescriptor: r.extra = extra; break;
      case Change::ReusedNumber: ++r.opened_or_closed; break;  // same numbers, another socket
      case Change::SoonerDeadline: t.at = time.now() + std::chrono::milliseconds(5); break;
      case Change::DueNow: t.now_due = true; break;
      case Change::SoonerWithinAHold:  // the caller meets it with turns of its own
        t.at = time.now() + std::chrono::milliseconds(5);
        break;
    }
    bool wakes = change != Change::None && change != Change::SoonerWithinAHold;
    loop.turn(std::nullopt, [] {}, [] {});
    EXPECT_EQ(t.runs, 3);
    EXPECT_EQ(r.dispatched, 1);
    bool woken = sleeper.ended_within(std::chrono::milliseconds(wakes ? 10000 : 300));
    EXPECT_EQ(woken, wakes);
    if (!woken) {
      loop.waker().signal();
      EXPECT_TRUE(sleeper.ended_within(std::chrono::seconds(10)));
    }
    sleeper.finish();
    EXPECT_EQ(r.dispatched, 1) << "the sleeper dispatched a set another turn replaced";
    close(extra);
  }
}

// settle(), for a caller that changed the parts outside any turn, follows
// the same rule.
TEST(Loop, SettleWakesTheSleeperForANewDescriptorOnly) {
  for (bool grow : {false, true}) {
    SCOPED_TRACE(grow);
    ManualTime time;
    Loop loop(time);
    Timer t;
    Growing r;
    int extra = eventfd(0, EFD_NONBLOCK);
    loop.add(t);
    loop.add(r);
    Sleeping sleeper(loop, t);
    if (grow) r.extra = extra;
    loop.settle();
    bool woken = sleeper.ended_within(std::chrono::milliseconds(grow ? 10000 : 300));
    EXPECT_EQ(woken, grow);
    if (!woken) loop.waker().signal();
    sleeper.finish();
    close(extra);
  }
}

TEST(Loop, TurnWithoutTimeOutReadsTheDescriptorsAtOnce) {
  ManualTime time;
  Loop loop(time);
  Readable r;
  loop.add(r);
  std::uint64_t one = 1;
  ASSERT_EQ(write(r.fd, &one, sizeof one), 8);
  auto start = std::chrono::steady_clock::now();
  loop.turn(std::nullopt, [] {}, [] {});
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "it waited";
  EXPECT_EQ(r.seen, 1) << "the descriptor was read";
}

}  // namespace
}  // namespace rt
