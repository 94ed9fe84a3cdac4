/*
 * Checks the serial driver against the emulated UART: the exact order of register accesses on open
 * and close, the vector and PIC mask put back afterwards, and bytes carried both ways by the
 * interrupt handler. The driver keeps its state in globals, so the fixture resets it around each
 * test. The handler works on the same queues as the test, which is why queue calls are made with
 * interrupts disabled.
 */
#include <gtest/gtest.h>

#include "dialer_pc.h"
#include "dosio.h"
#include "fake_line.h"
#include "modemrun.h"
#include "serial.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct DriverRun : ::testing::Test {
  void SetUp() override { modemrun_reset(); }
  void TearDown() override { modemrun_reset(); }
};

// PIC mask and the interrupt vector as the program found them.
struct MachineState {
  byte mask;
  far_void vector;
};

MachineState found(byte vector) {
  return MachineState{pc::inp(0x21), pc::get_vector(vector)};
}

TEST_F(DriverRun, OpenAndCloseProgramThePortInOrder) {
  struct Case {
    bool fifo;
    // What the identification register reads when nothing is pending: 01, with the two top bits
    // added (C1) when the FIFOs are on.
    byte iir;
  } cases[] = {{false, 0x01}, {true, 0xC1}};
  for (const Case& c : cases) {
    modemrun_reset();
    DialerPc pc_({}, c.fifo);
    // IRQ4 is masked in this value, so opening must clear just bit 4: 9A & EF = 8A. The other bits
    // have to survive.
    pc::outp(0x21, 0x9A);
    MachineState before = found(0x0C);
    char iir[16];
    std::snprintf(iir, sizeof iir, "in 3FA %02X", c.iir);

    pc_.record(0x3F8, 0x3FF, true);
    port_open();
    Strings open = {"out 3F9 00", iir};
    if (c.fifo) open.push_back("out 3FA 87");
    // 83 to the line control register turns 3F8 and 3F9 into the divisor latch, which takes 000C
    // (115200 / 12 = 9600). 03 then selects 8N1 and gives the two ports their normal meaning back,
    // so the later writes to 3F9 reach the interrupt enable register.
    Strings rest = {"in 3FD 60",  "out 3FB 83", "out 3F8 0C", "out 3F9 00", "out 3FB 03",
                    "out 3FC 0F", "out 3F9 01", "out 3F9 01", "in 021 9A",  "out 021 8A"};
    open.insert(open.end(), rest.begin(), rest.end());
    EXPECT_EQ(pc_.accesses(), open) << "FIFOs " << c.fifo;
    pc_.stop_recording();
    EXPECT_EQ(saved_pic_mask, 0x9A);
    EXPECT_NE(pc::get_vector(0x0C), before.vector);
    EXPECT_EQ(saved_vector, before.vector);

    pc_.record(0x3F8, 0x3FF, true);
    port_close();
    Strings close = {"out 3F9 00", iir};
    if (c.fifo) close.push_back("out 3FA 87");
    // Closing writes the saved mask 9A back, but leaves the modem control lines up and the receive
    // interrupt enabled.
    Strings tail = {"in 3FD 60", "out 3FC 0F", "out 3F9 01", "out 3F9 01", "out 021 9A"};
    close.insert(close.end(), tail.begin(), tail.end());
    EXPECT_EQ(pc_.accesses(), close) << "FIFOs " << c.fifo;
    pc_.stop_recording();
    EXPECT_EQ(pc::inp(0x21), 0x9A);
    EXPECT_EQ(pc::get_vector(0x0C), before.vector);
    EXPECT_EQ(pc::inp(0x3FC), 0x0F) << "DTR, RTS, OUT1, OUT2 left on";
    EXPECT_EQ(pc::inp(0x3F9), 0x01) << "received-data interrupt left on";
    EXPECT_EQ(pc::inp(0x3FB), 0x03) << "line left programmed";
    // The mask belongs to the machine and the destructor of pc_ does not touch it, so it is
    // cleared here for whatever runs next.
    pc::outp(0x21, 0x00);
  }
}


// COM3 and COM4 have no vectors of their own: they interrupt through those
// of COM1 and COM2, and data reaches the queue the same way.
TEST_F(DriverRun, Com3AndCom4ShareTheVectorsOfCom1AndCom2) {
  for (char port : {'3', '4'}) {
    modemrun_reset();
    std::array<std::unique_ptr<pc::Line>, 4> lines;
    auto far = std::make_unique<FakeLine>();
    // Ownership moves on to the bank; this pointer is good only while pc_ lives.
    FakeLine* line = far.get();
    lines[port - '1'] = std::move(far);
    DialerPc pc_(std::move(lines));
    port_select(port);
    baud_index = 5;
    // COM3 is expected on IRQ4 (vector 0Ch) and COM4 on IRQ3 (0Bh).
    byte vector = port == '3' ? 0x0C : 0x0B;
    far_void before = pc::get_vector(vector);
    port_open();
    EXPECT_NE(pc::get_vector(vector), before);
    line->send("shared");
    std::string got;
    EXPECT_TRUE(eventually([&] {
      // Each poll takes at most one byte and then lets interrupts in again, so the handler can
      // deliver the rest. A negative result means the queue is empty.
      disable_interrupts();
      int16 c = rx_queue_get();
      enable_interrupts();
      if (c >= 0) got += char(c);
      return got == "shared";
    })) << port << ": " << got;
    port_close();
    EXPECT_EQ(pc::get_vector(vector), before);
  }
}

TEST_F(DriverRun, MovesBytesBothWaysUnderInterrupts) {
  std::array<std::unique_ptr<pc::Line>, 4> lines;
  auto far = std::make_unique<FakeLine>();
  FakeLine* line = far.get();
  lines[0] = std::move(far);
  DialerPc pc_(std::move(lines));
  baud_index = 5;  // 38400
  port_open();
  std::string text;
  // The pattern runs from '!' to 'z' and repeats every 90 bytes, so a lost or swapped byte shows
  // up in the comparison.
  for (int i = 0; i < 300; ++i) text += char('!' + i % 90);

  line->send(text);
  std::string got;
  EXPECT_TRUE(eventually([&] {
    disable_interrupts();
    for (int16 c; (c = rx_queue_get()) >= 0;) got += char(c);
    enable_interrupts();
    return got.size() >= text.size();
  }));
  EXPECT_EQ(got, text);

  disable_interrupts();
  // Filling the queue sends nothing by itself here; start_transmitter is called once the whole
  // text is in.
  for (char c : text) tx_queue_put(byte(c));
  enable_interrupts();
  start_transmitter();
  ASSERT_TRUE(line->wait_for(text.size()));
  EXPECT_EQ(line->got(), text);
  // The last byte can reach the line before the handler has finished with the empty queue, so bit
  // 1 of the interrupt enable register is polled rather than read once.
  EXPECT_TRUE(eventually([] { return (pc::inp(0x3F9) & 0x02) == 0; }))
      << "the handler switched the transmitter interrupt off once the queue ran empty";
  EXPECT_EQ(tx_queue_count(), 0);
  port_close();
}


}  // namespace
