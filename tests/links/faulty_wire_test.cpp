// Frames across two switches joined by wirefilter: delayed, lost,
// duplicated, never damaged.
#include <map>

#include <gtest/gtest.h>

#include "faulty_wire.h"
#include "port_io.h"

namespace {

using namespace std::chrono_literals;
using namespace vdetest;
using eth::Frame;
using Clock = std::chrono::steady_clock;

// A broadcast frame whose body names it: its number, then a pattern.
Frame numbered(std::uint16_t n) {
  Frame f = eth::header(eth::kBroadcast, {0x02, 0, 0, 0, 0, 0x01}, 0x88b5);
  eth::put16(f, n);
  for (int i = 0; i < 200; ++i) f.push_back(std::uint8_t(n * 31 + i));
  return f;
}

struct Crossing {
  std::map<std::uint16_t, int> copies;  // by number
  std::map<std::uint16_t, Clock::duration> took;  // the first copy's time across
  int damaged = 0;
};

// Sends `count` frames from one port, 5 ms apart (few in flight at once), and collects what the
// other side gets until each has come or `quiet` passes with nothing more.
Crossing cross(VdePort& from, VdePort& to, std::uint16_t count, std::chrono::milliseconds quiet) {
  Crossing c;
  std::vector<Clock::time_point> sent(count);
  auto take = [&](std::chrono::milliseconds wait) {
    auto f = next_frame(to, wait);
    if (!f) return false;
    auto now = Clock::now();
    std::uint16_t n = f->size() >= 16 ? eth::get16(&(*f)[14]) : 0xffff;
    if (n >= count || *f != numbered(n)) {
      ++c.damaged;
      return true;
    }
    if (c.copies[n]++ == 0) c.took[n] = now - sent[n];
    return true;
  };
  for (std::uint16_t n = 0; n < count; ++n) {
    Frame f = numbered(n);
    sent[n] = Clock::now();
    EXPECT_EQ(from.send(f.data(), f.size()), VdePort::Result::ok);
    while (take(0ms)) {}
    std::this_thread::sleep_for(5ms);
  }
  while (c.copies.size() < count && take(quiet)) {}
  return c;
}

TEST(FaultyWire, FramesCrossWithTheDelayBothWays) {
  FaultyWire wire(WireFaults{0, "30+10", 0});
  ASSERT_TRUE(wire.ok()) << wire.failure();
  std::string why;
  auto left = open_port(wire.left().dir(), &why), right = open_port(wire.right().dir(), &why);
  ASSERT_TRUE(left && right) << why;
  for (bool rightwards : {true, false}) {
    SCOPED_TRACE(rightwards ? "left to right" : "right to left");
    Crossing c = rightwards ? cross(*left, *right, 50, 5s) : cross(*right, *left, 50, 5s);
    EXPECT_EQ(c.damaged, 0);
    EXPECT_EQ(c.copies.size(), 50u) << "frames lost on a wire without loss";
    for (auto& [n, took] : c.took) {
      // 30 ms +- 10: none may be quicker than 20 ms (load only adds).
      EXPECT_GE(took, 19ms) << "frame " << n << " crossed in "
                            << std::chrono::duration_cast<std::chrono::microseconds>(took).count() << " us";
    }
  }
}

TEST(FaultyWire, LosesAndDuplicatesButNeverDamages) {
  FaultyWire wire(WireFaults{30, "", 30});
  ASSERT_TRUE(wire.ok()) << wire.failure();
  std::string why;
  auto left = open_port(wire.left().dir(), &why), right = open_port(wire.right().dir(), &why);
  ASSERT_TRUE(left && right) << why;
  Crossing c = cross(*left, *right, 150, 1s);
  int copies = 0;
  for (auto& [n, k] : c.copies) copies += k;
  EXPECT_EQ(c.damaged, 0);
  EXPECT_LT(c.copies.size(), 150u) << "nothing lost at 30%";
  EXPECT_GT(c.copies.size(), 45u) << "far more lost than 30%";
  EXPECT_GT(copies, int(c.copies.size())) << "nothing duplicated at 30%";
}

}  // namespace
