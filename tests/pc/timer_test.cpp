/*
 * Runs the timer for about two seconds and checks that INT 1Ch calls and the BIOS tick count both
 * advance at the PC's rate.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "bios.h"
#include "code.h"

namespace {

using namespace std::chrono_literals;

TEST(Bios, TimerTicksAtEighteenPerSecondThroughInt1C) {
  pc::Bios bios([](std::string_view) {}, false);
  std::atomic<int> ticks{0};
  far_void old = pc::get_vector(0x1C);
  pc::set_vector(0x1C, pc::make_entry([&](pc::Regs&) { ticks++; }));
  dword before = pc::machine().memory().peek32(pc::Bios::kTickCount);
  auto t0 = std::chrono::steady_clock::now();
  {
    // Destroyed at the end of this block, before the time is taken and the vector restored.
    pc::Timer timer;
    std::this_thread::sleep_for(2200ms);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  pc::set_vector(0x1C, old);
  // For 2.2 s this is about 40 ticks.
  double expect = secs * 18.2065;
  EXPECT_NEAR(ticks.load(), expect, 3.0);
  dword after = pc::machine().memory().peek32(pc::Bios::kTickCount);
  EXPECT_NEAR(double(after - before), expect, 3.0);
}

}  // namespace
