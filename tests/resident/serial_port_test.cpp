// The stack's own serial driver on the emulated 8250: what it programs,
// bytes both ways through its interrupt and queue, carrier, a shared IRQ,
// and the port given back as found except DTR and RTS.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "bios.h"
#include "fake_line.h"
#include "links/serial_port.h"
#include "machine.h"
#include "serial_recorder.h"
#include "uart_bank.h"
#include "uart_lines.h"
#include "wait.h"

namespace {

using resident::SerialPort;
using resident::SerialSetting;

using Recorder = SerialRecorder;

byte reg(word port) { return pc::machine().ports().in(port); }

struct SerialPortTest : ::testing::Test {
  void SetUp() override {
    std::array<std::unique_ptr<pc::Line>, 4> lines;
    auto l = std::make_unique<FakeLine>();
    line_ = l.get();
    lines[0] = std::move(l);
    bank_ = wired_uart_bank(std::move(lines));
  }
  void TearDown() override {
    port_.reset();
    bank_.reset();
  }
  std::unique_ptr<SerialPort> open(SerialSetting s, std::string* error) {
    pc::Cpu& cpu = pc::machine().cpu();
    bool was = cpu.save_and_cli();
    auto p = resident::open_serial_port(pc::machine(), s, host_, error);
    cpu.restore(was);
    return p;
  }
  // Writes all of `data`, waiting for room as a link does.
  void send(const std::string& data) {
    pc::Cpu& cpu = pc::machine().cpu();
    std::size_t done = 0;
    while (done < data.size()) {
      int before;
      {
        std::lock_guard<std::mutex> g(host_.m_);
        before = host_.writable_;
      }
      bool was = cpu.save_and_cli();
      done += port_->write(reinterpret_cast<const std::uint8_t*>(data.data()) + done,
                           data.size() - done);
      cpu.restore(was);
      if (done < data.size()) {
        ASSERT_TRUE(host_.wait([before](Recorder& r) { return r.writable_ > before; }));
      }
    }
  }

  FakeLine* line_ = nullptr;
  std::unique_ptr<pc::UartBank> bank_;
  Recorder host_;
  std::unique_ptr<SerialPort> port_;
};

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 7 + i / 251) & 0xFF);
  return s;
}

TEST_F(SerialPortTest, ProgramsThePortAndMovesBytesBothWaysInOrder) {
  // What an earlier program left: its own speed and framing, OUT2 off.
  pc::Ports& io = pc::machine().ports();
  io.out(0x3FB, 0x80);
  io.out(0x3F8, 0x06);  // 19200
  io.out(0x3F9, 0x00);
  io.out(0x3FB, 0x1A);  // 7E1
  io.out(0x3FC, 0x00);
  byte imr = reg(0x21);
  io.out(0x21, byte(imr | 0x10));
  far_void old_vector = pc::get_vector(0x0C);

  std::string error;
  port_ = open(SerialSetting{1, 115200}, &error);
  ASSERT_TRUE(port_) << error;
  EXPECT_EQ(port_->describe(), "COM1 at 115200 baud");
  EXPECT_EQ(line_->last_params(), (pc::LineParams{115200, 8, 'N', 1}));
  EXPECT_TRUE(line_->dtr());
  EXPECT_TRUE(line_->rts());
  EXPECT_EQ(reg(0x3FC) & 0x0B, 0x0B);          // DTR, RTS, OUT2
  EXPECT_EQ(reg(0x3FA) & 0xC0, 0xC0);          // FIFOs on
  EXPECT_EQ(reg(0x21) & 0x10, 0);              // IRQ4 unmasked
  EXPECT_FALSE(pc::get_vector(0x0C) == old_vector);

  // More than the queue holds: the rest follows as room comes back.
  std::string out = pattern(20000);
  send(out);
  ASSERT_TRUE(line_->wait_for(out.size(), std::chrono::seconds(10)));
  EXPECT_EQ(line_->got(), out);
  EXPECT_FALSE(line_->put_while_held());

  std::string in = pattern(3000).substr(1000);
  line_->send(in);
  ASSERT_TRUE(host_.wait([&](Recorder& r) { return r.got_.size() >= in.size(); }));
  EXPECT_EQ(host_.got_, in);

  port_.reset();
  // As found, but DTR and RTS stay up for the call.
  EXPECT_TRUE(pc::get_vector(0x0C) == old_vector);
  EXPECT_EQ(reg(0x21), byte(imr | 0x10));
  EXPECT_EQ(reg(0x3F9), 0x00);  // IER
  EXPECT_EQ(reg(0x3FB), 0x1A);
  EXPECT_EQ(reg(0x3FC), 0x03);
  EXPECT_EQ(reg(0x3FA) & 0xC0, 0x00);  // FIFOs off again
  EXPECT_EQ(line_->last_params().baud, 19200u);
  EXPECT_TRUE(line_->dtr());
  EXPECT_TRUE(line_->rts());
}

TEST_F(SerialPortTest, ReportsEachCarrierChange) {
  line_->pins(pc::kMsrCts | pc::kMsrDsr | pc::kMsrDcd);
  std::string error;
  port_ = open(SerialSetting{1, 9600}, &error);
  ASSERT_TRUE(port_) << error;
  EXPECT_TRUE(port_->carrier());
  line_->pins(pc::kMsrCts | pc::kMsrDsr);  // the far end hung up
  ASSERT_TRUE(host_.wait([](Recorder& r) { return r.carrier_ == "D"; }));
  line_->pins(pc::kMsrCts);                // not the carrier: nothing said
  line_->pins(pc::kMsrCts | pc::kMsrDcd);
  ASSERT_TRUE(host_.wait([](Recorder& r) { return r.carrier_ == "DU"; }));
  EXPECT_TRUE(port_->carrier());
}

// A modem on a line without DCD (the modem program's pseudo-terminal) can
// only say that the call ended: its NO CARRIER is the carrier's drop, once,
// and the same words inside other text are not.
TEST_F(SerialPortTest, AModemsNoCarrierIsTheCarriersDrop) {
  line_->pins(pc::kMsrCts | pc::kMsrDsr | pc::kMsrDcd);
  std::string error;
  port_ = open(SerialSetting{1, 115200}, &error);
  ASSERT_TRUE(port_) << error;
  line_->send("data: NO CARRIER here\r\nand \rNO CARRIER\n");
  ASSERT_TRUE(host_.wait([](Recorder& r) { return r.got_.size() >= 37; }));
  EXPECT_TRUE(port_->carrier());
  EXPECT_EQ(host_.carrier_, "");
  line_->send("\r\r\nNO CARRIER\r\n\r\nNO CARRIER\r\n");
  ASSERT_TRUE(host_.wait([](Recorder& r) { return r.carrier_ == "D"; }));
  ASSERT_TRUE(host_.wait([](Recorder& r) { return r.got_.size() >= 37 + 31; }));
  EXPECT_EQ(host_.carrier_, "D") << "said once";
  EXPECT_FALSE(port_->carrier());
}

// A carrier that drops and comes back before the port's interrupt is
// served (the CPU held meanwhile) is a call that ended and another: both
// are said, from the status register's change bit.
TEST_F(SerialPortTest, ACarrierThatDropsAndComesBackBeforeTheInterruptIsSaidBothWays) {
  line_->pins(pc::kMsrCts | pc::kMsrDsr | pc::kMsrDcd);
  std::string error;
  port_ = open(SerialSetting{1, 115200}, &error);
  ASSERT_TRUE(port_) << error;
  pc::Cpu& cpu = pc::machine().cpu();
  bool was = cpu.save_and_cli();
  line_->pins(pc::kMsrCts | pc::kMsrDsr);
  line_->pins(pc::kMsrCts | pc::kMsrDsr | pc::kMsrDcd);
  cpu.restore(was);
  ASSERT_TRUE(host_.wait([](Recorder& r) { return r.carrier_ == "DU"; })) << host_.carrier_;
  EXPECT_TRUE(port_->carrier());
}

// The port's interrupt wakes a halted program only when its host told the
// clients something; bytes it only queued for the stack's loop reach them
// by the loop's own turn, which does. (The timer is masked: only the
// port's interrupts count here.)
TEST_F(SerialPortTest, AnInterruptThatToldNoClientDoesNotEndAHalt) {
  std::string error;
  port_ = open(SerialSetting{1, 115200}, &error);
  ASSERT_TRUE(port_) << error;
  pc::Ports& io = pc::machine().ports();
  byte imr = reg(0x21);
  io.out(0x21, byte(imr | 0x01));
  pc::Pic& pic = pc::machine().pic();
  ASSERT_TRUE(eventually([&] { return !bank_->port(1)->irq_level() && !pic.isr(); }));
  pc::Cpu& cpu = pc::machine().cpu();
  std::size_t want = 0;
  for (bool told : {false, true}) {
    host_.told_ = told;
    std::uint64_t before = cpu.interrupt_count();
    line_->send(pattern(200));
    want += 200;
    ASSERT_TRUE(host_.wait([&](Recorder& r) { return r.got_.size() == want; }));
    if (told) EXPECT_GT(cpu.interrupt_count(), before);
    else EXPECT_EQ(cpu.interrupt_count(), before) << "quiet interrupts end no halt";
  }
  io.out(0x21, imr);
}

// COM1 and COM3 share IRQ4: an interrupt that is not ours goes on to the
// handler that was there before, which ends it.
TEST_F(SerialPortTest, PassesAnInterruptThatIsNotItsOwnDownTheChain) {
  far_void old_vector = pc::get_vector(0x0C);
  std::atomic<int> calls{0};
  far_void before = pc::make_entry([&calls](pc::Regs&) {
    ++calls;
    pc::outp(0x20, 0x20);
  });
  pc::set_vector(0x0C, before);
  std::string error;
  port_ = open(SerialSetting{1, 115200}, &error);
  ASSERT_TRUE(port_) << error;
  // Once the port's own first interrupt (THRE) is over, or its line's
  // fall would withdraw the request raised here.
  pc::Pic& pic = pc::machine().pic();
  ASSERT_TRUE(eventually([&] { return !bank_->port(1)->irq_level() && !pic.irr() && !pic.isr(); }));
  pic.raise_irq(4);
  EXPECT_TRUE(eventually([&] { return calls.load() != 0; }));
  EXPECT_EQ(calls.load(), 1);
  // Our own bytes still come, so the level was ended (EOI) each time.
  line_->send("abc");
  ASSERT_TRUE(host_.wait([](Recorder& r) { return r.got_ == "abc"; }));
  line_->send("def");
  ASSERT_TRUE(host_.wait([](Recorder& r) { return r.got_ == "abcdef"; }));
  EXPECT_EQ(calls.load(), 1);
  port_.reset();
  EXPECT_TRUE(pc::get_vector(0x0C) == before);
  pc::set_vector(0x0C, old_vector);
}

TEST_F(SerialPortTest, RefusesWhatItCannotDrive) {
  struct Case {
    SerialSetting s;
    const char* error;
  } cases[] = {
      {{0, 115200}, "the port must be COM1..COM4"},
      {{5, 115200}, "the port must be COM1..COM4"},
      {{1, 7}, "the baud rate must divide 115200"},
      {{1, 230400}, "the baud rate must divide 115200"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(open(c.s, &error));
    EXPECT_EQ(error, c.error) << c.s.com << " " << c.s.baud;
  }
  bank_.reset();  // nothing on the bus now
  std::string error;
  EXPECT_FALSE(open(SerialSetting{2, 9600}, &error));
  EXPECT_EQ(error, "COM2 has no UART");
}

// The serial links' send backlog: a line that takes a little at a time
// gets every byte in order; past the limit a packet is dropped, counted
// and said once on stderr when the link ends.
TEST(SerialBacklog, KeepsOrderUpToItsLimitAndCountsWhatItDrops) {
  struct Line : SerialPort {
    std::size_t write(const std::uint8_t* p, std::size_t n) override {
      std::size_t k = std::min(n, take);
      got.insert(got.end(), p, p + k);
      take -= k;
      return k;
    }
    std::size_t room() const override { return take; }
    bool carrier() const override { return true; }
    std::string describe() const override { return "COM1"; }
    std::size_t take = 0;
    std::vector<std::uint8_t> got;
  } line;
  resident::SerialBacklog b;
  std::vector<std::uint8_t> sent;
  std::uint8_t next = 0;
  auto put = [&](std::size_t n) {
    if (!b.fits(n)) return false;
    for (std::size_t i = 0; i < n; ++i) {
      b.tail().push_back(next);
      sent.push_back(next++);
    }
    return true;
  };
  const std::size_t packet = 1500;
  std::size_t fit = resident::SerialBacklog::kLimit / packet;
  for (std::size_t i = 0; i < fit; ++i) ASSERT_TRUE(put(packet)) << i;
  EXPECT_FALSE(put(packet));
  EXPECT_FALSE(put(packet));
  EXPECT_EQ(b.tx_dropped(), 2u);
  // the line drains in odd pieces, past the point where the taken half is erased
  while (b.queued() > 0) {
    line.take = 7777;
    b.pump(line);
    if (b.queued() > 10000) put(100);
  }
  EXPECT_EQ(line.got, sent);
  EXPECT_EQ(b.tx_dropped(), 2u);
  testing::internal::CaptureStderr();
  b.report("SLIP on COM1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "resident: SLIP on COM1: 2 packet(s) dropped at a full send backlog (tx_dropped)\n");
  testing::internal::CaptureStderr();
  resident::SerialBacklog().report("PPP on COM2");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "nothing dropped, nothing said";
}

}  // namespace
