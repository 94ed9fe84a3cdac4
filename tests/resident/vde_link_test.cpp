// The switch port as the stack's link: the MTU every station on a switch
// keeps, and frames too long for the switch said once and counted.
#include <signal.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "link.h"
#include "links/vde.h"
#include "vde_switch.h"

namespace {

struct Host : resident::LinkHost {
  void frame_from_link(const std::uint8_t*, std::size_t) override {}
  void wake() override {}
  void tx_dropped(std::uint32_t n) override { dropped += n; }
  std::uint32_t dropped = 0;
};

// A switch of the test's own and the stack's link on it.
struct OnASwitch {
  OnASwitch() {
    resident::Settings s;
    s.link.dir = sw.dir();
    if (sw.ok()) link = resident::links::make_vde(s, host, &error);
    else error = sw.failure();
  }
  vdetest::VdeSwitch sw;
  Host host;
  std::string error;
  std::unique_ptr<resident::Link> link;
};

TEST(VdeLink, TheMtuIs1500UnlessPcMtuSaysLess) {
  vdetest::VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  struct Case {
    std::uint16_t setting, mtu;
    bool said;
  } cases[] = {{0, 1500, false}, {1400, 1400, false}, {1500, 1500, false}, {15400, 1500, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.setting);
    resident::Settings s;
    s.link.dir = sw.dir();
    s.mtu = c.setting;
    Host host;
    std::string error;
    testing::internal::CaptureStderr();
    auto link = resident::links::make_vde(s, host, &error);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(link) << error;
    EXPECT_EQ(link->mtu(), c.mtu);
    EXPECT_EQ(err.find("PC_MTU=15400: a vde2 switch carries frames of 1518 bytes") !=
                  std::string::npos,
              c.said)
        << err;
  }
}

TEST(VdeLink, AFrameTooLongForTheSwitchIsSaidOnceAndCounted) {
  OnASwitch on;
  ASSERT_TRUE(on.link) << on.error;
  std::unique_ptr<resident::Link>& link = on.link;
  std::vector<std::uint8_t> frame(1600, 0);
  frame[0] = 0xFF;  // a broadcast
  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) link->send(frame.data(), frame.size());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "resident: a frame of 1600 bytes is longer than the switch carries (1518): "
                 "dropped and counted\n");
  EXPECT_NE(link->describe().find(", 3 frames too long for it dropped"), std::string::npos)
      << link->describe();
}

// A switch that stops reading fills its port and then the kept queue:
// what is dropped after that reaches the stack's counters.
TEST(VdeLink, FramesABusySwitchCannotTakeAreCountedAsDropped) {
  OnASwitch on;
  ASSERT_TRUE(on.link) << on.error;
  std::unique_ptr<resident::Link>& link = on.link;
  std::vector<std::uint8_t> frame(1514, 0);
  frame[0] = 0xFF;
  ASSERT_EQ(kill(on.sw.pid(), SIGSTOP), 0);
  for (int i = 0; i < 3000; ++i) link->send(frame.data(), frame.size());
  ASSERT_EQ(kill(on.sw.pid(), SIGCONT), 0);
  EXPECT_GT(on.host.dropped, 0u) << "the socket and the queue took 3000 frames";
  EXPECT_LT(on.host.dropped, 3000u);
}

}  // namespace
