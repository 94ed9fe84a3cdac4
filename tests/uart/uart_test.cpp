#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fake_line.h"
#include "uart.h"
#include "uart_io.h"
#include "wait.h"

namespace {

using pc::Uart;
using namespace std::chrono_literals;

struct Chip {
  std::unique_ptr<Uart> uart;
  FakeLine* line;
  std::unique_ptr<UartIo> io;

  explicit Chip(pc::UartChip chip = pc::UartChip::U16550, bool fifo = false,
                pc::UartSpeed speed = pc::UartSpeed::Baud) {
    auto l = std::make_unique<FakeLine>();
    line = l.get();
    Uart::Config c;
    c.chip = chip;
    c.fifo_at_reset = fifo;
    c.speed = speed;
    uart = std::make_unique<Uart>(c, std::move(l));
    io = std::make_unique<UartIo>(*uart);
  }
  byte in(word r) { return io->in(r); }
  void out(word r, byte v) { io->out(r, v); }
  bool iir_becomes(byte v) {
    return eventually([&] { return in(Uart::kIir) == v; }, 2s);
  }
};

TEST(Uart, RegistersAndLineSettings) {
  Chip c;
  EXPECT_EQ(c.in(Uart::kIir), 0x01);
  EXPECT_EQ(c.in(Uart::kLsr), 0x60);
  c.out(Uart::kScr, 0x5A);
  EXPECT_EQ(c.in(Uart::kScr), 0x5A);
  c.out(Uart::kIer, 0xFF);
  EXPECT_EQ(c.in(Uart::kIer), 0x0F) << "IER has four bits";
  c.out(Uart::kIer, 0x00);

  c.out(Uart::kLcr, 0x80 | 0x1E);  // DLAB, 7 data, 2 stop, even
  c.out(Uart::kRbr, 0x30);
  c.out(Uart::kIer, 0x00);
  EXPECT_EQ(c.in(Uart::kRbr), 0x30);
  c.out(Uart::kLcr, 0x1E);
  EXPECT_EQ(c.in(Uart::kIer), 0x00) << "IER again once DLAB is off";
  pc::LineParams p = c.line->last_params();
  EXPECT_EQ(p.baud, 2400u);
  EXPECT_EQ(p.data_bits, 7);
  EXPECT_EQ(p.parity, 'E');
  EXPECT_EQ(p.stop_bits, 2);

  c.out(Uart::kMcr, 0x03);
  EXPECT_TRUE(c.line->dtr());
  EXPECT_TRUE(c.line->rts());
  c.out(Uart::kMcr, 0x13);
  EXPECT_FALSE(c.line->dtr()) << "loopback keeps the outputs off the line";
}

TEST(Uart, CharacterTimeFollowsDivisorAndFraming) {
  struct Case {
    byte lcr;
    word divisor;
    long long ns;
  } cases[] = {
      {0x03, 12, 1041666},   // 9600 8N1: 10 bits
      {0x1E, 12, 1145833},   // 9600 7E2: 11 bits
      {0x04, 12, 781250},    // 9600 5 data, 1.5 stop: 7.5 bits
      {0x03, 96, 8333333},   // 1200 8N1
  };
  for (const Case& k : cases) {
    Chip c;
    c.out(Uart::kLcr, 0x80);
    c.out(Uart::kRbr, byte(k.divisor));
    c.out(Uart::kIer, byte(k.divisor >> 8));
    c.out(Uart::kLcr, k.lcr);
    EXPECT_NEAR(double(c.uart->char_time().count()), double(k.ns), 2.0) << int(k.lcr);
  }
}

// Walks the interrupt causes in loopback, where the chip feeds itself; at
// the line's pace and at the host's, the same.
TEST(Uart, InterruptIdentificationInPriorityOrder) {
  for (pc::UartSpeed speed : {pc::UartSpeed::Baud, pc::UartSpeed::Host}) {
    SCOPED_TRACE(speed == pc::UartSpeed::Host ? "host speed" : "baud");
    Chip c(pc::UartChip::U16450, false, speed);
    c.out(Uart::kLcr, 0x80);
    c.out(Uart::kRbr, 1);  // 115200: quick characters
    c.out(Uart::kLcr, 0x03);
    c.out(Uart::kMcr, 0x18);  // loopback, OUT2 (DCD in loopback: a modem-status change)
    c.out(Uart::kIer, 0x0F);
    EXPECT_EQ(c.in(Uart::kIir), 0x02) << "THRE enabled with the holding register empty";
    EXPECT_EQ(c.in(Uart::kIir), 0x00) << "reading IIR acknowledged THRE; modem status next";
    EXPECT_EQ(c.in(Uart::kMsr) & 0x88, 0x88) << "DCD on, delta DCD";
    EXPECT_EQ(c.in(Uart::kIir), 0x01);

    c.out(Uart::kRbr, 'A');
    ASSERT_TRUE(c.io->wait_lsr(0x41));
    EXPECT_EQ(c.in(Uart::kIir), 0x04) << "received data outranks THRE";
    EXPECT_EQ(c.in(Uart::kRbr), 'A');
    EXPECT_EQ(c.in(Uart::kIir), 0x02);
    EXPECT_EQ(c.in(Uart::kIir), 0x01);

    c.out(Uart::kRbr, 'B');
    ASSERT_TRUE(c.io->wait_lsr(0x41));  // B received, shifter empty
    c.out(Uart::kRbr, 'C');             // arrives over the unread B
    std::this_thread::sleep_for(5ms);   // (polling LSR would clear the overrun)
    EXPECT_EQ(c.in(Uart::kIir), 0x06) << "line status first";
    EXPECT_EQ(c.in(Uart::kLsr) & 0x03, 0x03) << "overrun and data ready";
    EXPECT_EQ(c.in(Uart::kLsr) & 0x02, 0x00) << "reading LSR clears the error";
    EXPECT_EQ(c.in(Uart::kIir), 0x04);
    EXPECT_EQ(c.in(Uart::kRbr), 'B');
  }
}

// RI is MSR bit 6; TERI (bit 2) and the modem-status interrupt come when it
// falls, not when it rises, as on the 8250. In loopback OUT1 drives it.
TEST(Uart, RingIndicatorInterruptsOnItsTrailingEdge) {
  for (bool loop : {false, true}) {
    SCOPED_TRACE(loop ? "loopback, OUT1" : "from the line");
    Chip c(pc::UartChip::U8250);
    byte base = loop ? 0x18 : 0x08;  // OUT2, and loopback
    c.out(Uart::kMcr, base);
    c.out(Uart::kIer, 0x08);
    c.in(Uart::kMsr);
    ASSERT_EQ(c.in(Uart::kIir), 0x01);
    auto ri = [&](bool on) {
      if (loop) c.out(Uart::kMcr, byte(base | (on ? 0x04 : 0)));
      else c.line->pins(on ? 0x40 : 0x00);
    };
    ri(true);
    EXPECT_EQ(c.in(Uart::kIir), 0x01) << "RI rising is no interrupt";
    EXPECT_FALSE(c.uart->irq_level());
    EXPECT_EQ(c.in(Uart::kMsr) & 0x4F, 0x40) << "RI on, no delta";
    ri(false);
    EXPECT_TRUE(c.uart->irq_level());
    EXPECT_EQ(c.in(Uart::kIir), 0x00) << "modem status";
    EXPECT_EQ(c.in(Uart::kMsr) & 0x4F, 0x04) << "TERI";
    EXPECT_EQ(c.in(Uart::kMsr) & 0x0F, 0x00) << "reading MSR cleared it";
    EXPECT_EQ(c.in(Uart::kIir), 0x01);
    EXPECT_FALSE(c.uart->irq_level());
  }
}

TEST(Uart, Out2GatesTheIrqLineAndThreIsRearmedByEnabling) {
  Chip c;
  c.out(Uart::kLcr, 0x80);
  c.out(Uart::kRbr, 0x00);  // 50 baud: y waits 200 ms behind x, a stalled test thread too
  c.out(Uart::kIer, 0x09);
  c.out(Uart::kLcr, 0x03);
  std::mutex m;
  std::vector<bool> edges;
  c.uart->set_irq_sink([&](bool level) {
    std::lock_guard<std::mutex> g(m);
    edges.push_back(level);
  });
  c.out(Uart::kIer, 0x02);
  EXPECT_FALSE(c.uart->irq_level()) << "pending, but OUT2 is off";
  c.out(Uart::kMcr, 0x08);
  EXPECT_TRUE(c.uart->irq_level());
  EXPECT_EQ(c.in(Uart::kIir), 0x02);
  EXPECT_FALSE(c.uart->irq_level());
  c.out(Uart::kIer, 0x02);
  EXPECT_EQ(c.in(Uart::kIir), 0x01) << "already enabled: no new interrupt";
  c.out(Uart::kIer, 0x00);
  c.out(Uart::kIer, 0x02);
  EXPECT_EQ(c.in(Uart::kIir), 0x02) << "enabled again: raised again";
  c.out(Uart::kRbr, 'x');
  c.out(Uart::kRbr, 'y');  // waits in THR behind x
  EXPECT_EQ(c.in(Uart::kIir), 0x01);
  ASSERT_TRUE(c.iir_becomes(0x02)) << "y moved on to the shifter";
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(edges, (std::vector<bool>{true, false, true, false, true, false, true, false}));
}

// The clock thread raises THRE (y moves on to the shifter) while the IRQ
// reporting is held up by another thread; a poll of IIR ends the pulse
// before the clock thread gets to report it. The pulse must still reach
// the line: an edge-triggered 8259 would have latched it.
TEST(Uart, APulseEndedBeforeItsMakerReportsItStillReachesTheIrqLine) {
  Chip c;
  c.out(Uart::kLcr, 0x80);
  c.out(Uart::kRbr, 0x00);  // 50 baud: y moves on 200 ms after x
  c.out(Uart::kIer, 0x09);
  c.out(Uart::kLcr, 0x03);
  std::mutex m;
  std::condition_variable cv;
  std::vector<bool> edges;
  bool hold = false, held = false, release = false;
  c.uart->set_irq_sink([&](bool level) {
    std::unique_lock<std::mutex> g(m);
    edges.push_back(level);
    if (hold && !level && !held) {
      held = true;
      cv.notify_all();
      cv.wait(g, [&] { return release; });
    }
  });
  c.out(Uart::kMcr, 0x08);
  c.out(Uart::kIer, 0x0A);           // THRE and modem status
  EXPECT_EQ(c.in(Uart::kIir), 0x02);
  c.out(Uart::kRbr, 'x');
  c.out(Uart::kRbr, 'y');
  {
    std::lock_guard<std::mutex> g(m);
    hold = true;
  }
  std::thread reporter([&] {  // a pin change, acknowledged; its report is held
    c.line->pins(0x10);
    c.in(Uart::kMsr);
  });
  {
    std::unique_lock<std::mutex> g(m);
    EXPECT_TRUE(cv.wait_for(g, 5s, [&] { return held; }));
  }
  EXPECT_TRUE(eventually([&] { return c.uart->irq_level(); })) << "y moved on";
  std::thread poller([&] { c.in(Uart::kIir); });
  EXPECT_TRUE(eventually([&] { return !c.uart->irq_level(); })) << "the poll took THRE";
  {
    std::lock_guard<std::mutex> g(m);
    release = true;
  }
  cv.notify_all();
  reporter.join();
  poller.join();
  std::lock_guard<std::mutex> g(m);
  EXPECT_EQ(edges, (std::vector<bool>{true, false, true, false, true, false, true, false}));
}

TEST(Uart, FifosOnlyOnA16550) {
  {
    Chip c(pc::UartChip::U16450);
    c.out(Uart::kIir, 0x87);
    EXPECT_EQ(c.in(Uart::kIir), 0x01) << "no FIFO control on a 16450";
  }
  {
    Chip c(pc::UartChip::U16550, true);
    EXPECT_EQ(c.in(Uart::kIir), 0xC1) << "started with FIFOs on";
  }
  Chip c;
  EXPECT_EQ(c.in(Uart::kIir), 0x01) << "FIFOs off at reset: IIR bit 7 clear";
  c.out(Uart::kIir, 0x87);
  EXPECT_EQ(c.in(Uart::kIir), 0xC1);
  c.out(Uart::kLcr, 0x80);
  c.out(Uart::kRbr, 0x80);  // 300 baud: the time-out is 133 ms away
  c.out(Uart::kIer, 0x01);
  c.out(Uart::kLcr, 0x03);
  c.out(Uart::kMcr, 0x18);
  c.out(Uart::kIer, 0x01);
  c.in(Uart::kMsr);
  for (char ch : std::string("1234567")) c.out(Uart::kRbr, byte(ch));  // the TX FIFO takes them all
  ASSERT_TRUE(c.io->wait_lsr(0x41));
  EXPECT_EQ(c.in(Uart::kIir), 0xC1) << "7 bytes: below the trigger level of 8";
  ASSERT_TRUE(c.iir_becomes(0xCC)) << "character time-out";
  EXPECT_EQ(c.in(Uart::kRbr), '1');
  EXPECT_EQ(c.in(Uart::kIir), 0xC1) << "a read restarts the time-out";
  c.out(Uart::kRbr, '8');
  c.out(Uart::kRbr, '9');
  ASSERT_TRUE(c.iir_becomes(0xC4)) << "8 bytes: trigger level reached";
  c.out(Uart::kIir, 0x87);
  EXPECT_EQ(c.in(Uart::kLsr) & 0x01, 0) << "FCR 87h cleared the receive FIFO";
  EXPECT_EQ(c.in(Uart::kIir), 0xC1);
}

TEST(Uart, BytesMoveAtTheLinePace) {
  Chip c;
  c.out(Uart::kLcr, 0x80);
  c.out(Uart::kRbr, 96);  // 1200 baud: 8.33 ms a character
  c.out(Uart::kLcr, 0x03);
  c.out(Uart::kMcr, 0x03);
  const std::string text = "twelve bytes";
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.io->send(text));
  ASSERT_TRUE(c.line->wait_for(text.size()));
  auto t = c.line->times();
  EXPECT_EQ(c.line->got(), text);
  EXPECT_GE(t.back() - start, 12 * 8300us) << "12 characters at 1200 baud";

  c.line->send(text);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(c.io->read_until(text), text);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 12 * 8300us);
}

// At host speed the bytes do not wait for the divisor's character time, yet
// a program sees what it would on the wire: the divisor it wrote, THRE
// before TEMT, a transmitter held by a full line, the receive FIFO filling
// to its trigger level without overrun, and the time-out below it.
TEST(Uart, AtHostSpeedTheRegistersKeepTheirOrder) {
  Chip c(pc::UartChip::U16550, false, pc::UartSpeed::Host);
  c.out(Uart::kLcr, 0x80);
  c.out(Uart::kRbr, 0x00);
  c.out(Uart::kIer, 0x09);  // 50 baud: 200 ms a character, 64 of them 12.8 s
  c.out(Uart::kLcr, 0x83);
  EXPECT_EQ(c.in(Uart::kRbr), 0x00);
  EXPECT_EQ(c.in(Uart::kIer), 0x09) << "the divisor reads back as written";
  c.out(Uart::kLcr, 0x03);
  EXPECT_EQ(c.line->last_params().baud, 50u) << "and the line is told its baud";
  EXPECT_EQ(c.uart->char_time().count(), 0);
  c.out(Uart::kIir, 0x87);  // FIFOs on, receive trigger at 8
  c.out(Uart::kMcr, 0x0B);
  c.out(Uart::kIer, 0x02);
  EXPECT_EQ(c.in(Uart::kIir), 0xC2);

  // Every LSR a polling program could read: TEMT never without THRE.
  std::atomic<bool> stop{false}, temt_alone{false};
  std::thread poller([&] {
    while (!stop) {
      byte lsr = c.in(Uart::kLsr);
      if ((lsr & 0x40) && !(lsr & 0x20)) temt_alone = true;
    }
  });
  c.line->hold();
  std::string text;
  for (int i = 0; i < 17; ++i) text += char('a' + i);
  for (char ch : text) c.out(Uart::kRbr, byte(ch));  // the shift register and a full FIFO
  EXPECT_FALSE(c.io->wait_lsr(0x20, 50ms)) << "THRE low while the line is full";
  EXPECT_EQ(c.in(Uart::kIir), 0xC1) << "no transmitter interrupt while held";
  c.line->release();
  ASSERT_TRUE(c.iir_becomes(0xC2)) << "the FIFO emptied: THRE's interrupt";
  ASSERT_TRUE(c.io->wait_lsr(0x60));
  std::string more;
  for (int i = 0; i < 64; ++i) more += char('A' + i % 26);
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.io->send(more));
  ASSERT_TRUE(c.line->wait_for(text.size() + more.size()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 6s) << "not at 50 baud's pace";
  EXPECT_EQ(c.line->got(), text + more);
  stop = true;
  poller.join();
  EXPECT_FALSE(temt_alone);

  c.out(Uart::kIer, 0x01);
  c.line->send(more.substr(0, 40));
  ASSERT_TRUE(eventually([&] { return c.line->waiting() == 23; }, 5s))
      << "16 in the FIFO, one in the shift register, the rest on the wire";
  EXPECT_EQ(c.in(Uart::kIir), 0xC4) << "at the trigger level: received data";
  EXPECT_EQ(c.in(Uart::kLsr) & 0x03, 0x01) << "data ready, no overrun";
  EXPECT_EQ(c.io->read_until(more.substr(0, 40)), more.substr(0, 40));
  c.line->send("xyz");
  ASSERT_TRUE(c.iir_becomes(0xCC)) << "below the trigger with the line quiet: the time-out";
  EXPECT_EQ(c.io->read_until("xyz"), "xyz");
  EXPECT_EQ(c.in(Uart::kIir), 0xC1);
}

TEST(Uart, TheWireWaitsWhileTheReceiverIsFull) {
  Chip c(pc::UartChip::U16450);
  c.out(Uart::kLcr, 0x80);
  c.out(Uart::kRbr, 1);
  c.out(Uart::kLcr, 0x03);
  c.out(Uart::kMcr, 0x03);
  std::string text;
  for (int i = 0; i < 40; ++i) text += char('A' + i % 26);
  c.line->send(text);
  std::this_thread::sleep_for(20ms);  // 40 characters' time at 115200 is 3.5 ms
  EXPECT_EQ(c.in(Uart::kLsr) & 0x02, 0) << "no overrun";
  EXPECT_EQ(c.io->read_until(text), text) << "nothing lost while nobody read";
}

TEST(Uart, AFullLineHoldsTheTransmitterUntilItHasRoom) {
  Chip c(pc::UartChip::U16450);
  c.out(Uart::kLcr, 0x80);
  c.out(Uart::kRbr, 1);  // 115200 baud
  c.out(Uart::kLcr, 0x03);
  c.out(Uart::kMcr, 0x0B);
  c.out(Uart::kIer, 0x02);
  c.line->hold();
  ASSERT_TRUE(c.io->send("ab"));  // a into the shift register, b into the holding register
  EXPECT_FALSE(c.io->wait_lsr(0x20, 50ms)) << "THRE stays low while the line is full";
  EXPECT_EQ(c.in(Uart::kLsr) & 0x60, 0);
  EXPECT_EQ(c.in(Uart::kIir), 0x01) << "and no transmitter interrupt comes";
  EXPECT_FALSE(c.uart->irq_level());
  EXPECT_EQ(c.line->got(), "");

  c.line->release();
  EXPECT_TRUE(c.iir_becomes(0x02)) << "the interrupt comes once the line has room";
  ASSERT_TRUE(c.io->send("cd"));
  ASSERT_TRUE(c.line->wait_for(4));
  EXPECT_EQ(c.line->got(), "abcd");
  EXPECT_FALSE(c.line->put_while_held());
}

// The line hears of DTR and RTS only when the program writes MCR, so a
// device keeps the pins an earlier program left until then.
TEST(Uart, TheLineHearsOfDtrAndRtsFromTheFirstMcrWriteOn) {
  Chip c;
  EXPECT_EQ(c.line->control_calls(), 0) << "power-on MCR 0 is not forced on the line";
  c.out(Uart::kMcr, 0x08);  // OUT2 only: DTR and RTS off, as at power-on
  EXPECT_EQ(c.line->control_calls(), 1) << "a first write is told though no pin changed";
  EXPECT_FALSE(c.line->dtr());
  EXPECT_FALSE(c.line->rts());
  c.out(Uart::kMcr, 0x0C);  // OUT1 and OUT2
  EXPECT_EQ(c.line->control_calls(), 1) << "after that, only changes";
  c.out(Uart::kMcr, 0x0B);
  EXPECT_EQ(c.line->control_calls(), 2);
  EXPECT_TRUE(c.line->dtr());
  EXPECT_TRUE(c.line->rts());
}

}  // namespace
