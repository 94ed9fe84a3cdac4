/*
 * Checks port selection and the receive queue by calling the driver's functions directly. With
 * interrupts disabled, the test plays both sides of the queue, putting bytes as the handler would
 * and taking them as the foreground would, and watches the modem control register for the flow
 * control that results.
 */
#include <gtest/gtest.h>

#include "dialer_pc.h"
#include "dosio.h"
#include "modemrun.h"
#include "serial.h"

namespace {

using Strings = std::vector<std::string>;

struct Driver : ::testing::Test {
  void SetUp() override { modemrun_reset(); }
  void TearDown() override { modemrun_reset(); }
};

TEST_F(Driver, PortSelectTakesARowOfTheTable) {
  struct Case {
    char c;
    int ok;
    word base;
    word vector;
    byte mask;
    const char* text;
  } cases[] = {
      {'1', 1, 0x3F8, 0x0C, 0xEF, "COM1"}, {'2', 1, 0x2F8, 0x0B, 0xF7, "COM2"},
      {'3', 1, 0x3E8, 0x0C, 0xEF, "COM3"}, {'4', 1, 0x2E8, 0x0B, 0xF7, "COM4"},
      {'0', 0, 0x2E8, 0x0B, 0xF7, "COM4"}, {'5', 0, 0x2E8, 0x0B, 0xF7, "COM4"},
  };
  // The order of the cases matters: '0' and '5' come after '4' and must leave its row selected.
  // The masks each have one zero bit, EF for IRQ4 and F7 for IRQ3.
  for (const Case& c : cases) {
    EXPECT_EQ(port_select(c.c), c.ok) << c.c;
    EXPECT_EQ(port_base, c.base) << c.c;
    EXPECT_EQ(port_vector, c.vector) << c.c;
    EXPECT_EQ(port_enable_mask, c.mask) << c.c;
    EXPECT_STREQ(display_texts[DISPLAY_PORT], c.text) << c.c;
    for (int r = 0; r < 7; ++r) EXPECT_EQ(port_registers[r], c.base + r);
  }
}

TEST_F(Driver, ReceiveQueueDrivesRtsAtItsMarks) {
  DialerPc pc_;
  pc_.record(0x3FC, 0x3FC);
  disable_interrupts();
  for (int i = 0; i < 767; ++i) rx_queue_put(byte(i));
  EXPECT_EQ(pc_.accesses(), Strings{}) << "below the high mark MCR is left alone";
  // These two puts bring the count to 768 and 769. 0D is 0F without the RTS bit.
  rx_queue_put(0);
  rx_queue_put(0);
  EXPECT_EQ(pc_.accesses(), (Strings{"out 3FC 0D", "out 3FC 0D"})) << "RTS off on every put at 768+";
  while (rx_queue.count > 257) rx_queue_get();
  EXPECT_EQ(pc_.accesses().size(), 2u) << "between the marks MCR is left alone";
  rx_queue_get();
  EXPECT_EQ(pc_.accesses().back(), "out 3FC 0F") << "a take leaving 256 raises RTS";

  set_modem_control(MCR_DTR_OFF);  // a script holding DTR low
  // The count drops to 255, still at or below the low mark, so the take writes the full 0F and
  // overrides the DTR setting made just before.
  rx_queue_get();
  EXPECT_EQ(pc::inp(0x3FC), MCR_ALL_ON) << "the take raised DTR again";

  while (rx_queue_get() >= 0) {
  }
  // A period of 251 does not divide 256 or 1024, so a byte read from the wrong place differs:
  // position 256 holds 5, not 0. The byte that must be dropped is the newest one, 1024 % 251 = 20.
  for (int i = 0; i < 1025; ++i) rx_queue_put(byte(i % 251));
  EXPECT_EQ(rx_queue.count, 1024);
  bool in_order = true;
  for (int i = 0; i < 1024; ++i) in_order = in_order && rx_queue_get() == i % 251;
  EXPECT_TRUE(in_order);
  EXPECT_EQ(rx_queue_get(), -1) << "the 1025th byte was lost";
  enable_interrupts();
}

}  // namespace
