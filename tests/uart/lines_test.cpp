/*
 * Plays a PC program at the UART's registers and, at the far end, the terminal, TCP peer or modem
 * pins that its line leads to. Typically a test opens a line from a setting string, sets speed and
 * format through LCR and the divisor, raises DTR and RTS through MCR, then moves bytes both ways.
 * The line works on a thread of its own, so the effects of a register write are awaited with
 * eventually(), and the absence of one is checked over a bounded wait. DTR decides whether there
 * is a call, RTS whether bytes may come in.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "backends.h"
#include "tcp_peer.h"
#include "line_uart.h"
#include "private_hosts.h"
#include "uart.h"
#include "uart_io.h"
#include "uart_lines.h"
#include "wait.h"

namespace {

using pc::Uart;
using namespace std::chrono_literals;

TEST(Lines, BadSettingsLeaveThePortUnconnected) {
  for (const char* s : {"bogus", "tcp:nohost", "tcp:host:99999", "tcp:host:0", "listen:abc",
                        "listen:1.2.3:x", "listen:127.0.0.1:70000", "/nonexistent/tty", "exec:", "exec:'open",
                        "exec:/nonexistent/program", "exec:no-such-program-here x"}) {
    std::string error;
    auto line = pc::make_line(s, &error);
    EXPECT_NE(error, "") << s;
    // A refused setting still yields a line object, one that describes itself as "none"; this
    // dereference relies on it never being null, even when error is filled.
    EXPECT_EQ(line->describe(), "none") << s;
  }
}

TEST(Lines, PtyCarriesBytesBothWaysWithTheUartsSpeed) {
  auto u = uart_on("pty");
  std::string d = u->line()->describe();
  ASSERT_EQ(d.rfind("pty /dev/", 0), 0u) << d;
  // Dropping the four characters "pty " leaves the /dev path. O_NOCTTY keeps the terminal from
  // becoming the test's controlling one.
  int fd = open(d.substr(4).c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  UartIo io(*u);
  // Bit 7 of LCR maps the divisor's low byte over the data register: 115200 / 48 = 2400. Writing
  // 0x03 afterwards selects 8N1 and clears that bit; without it the text sent below would land in
  // the divisor.
  io.out(Uart::kLcr, 0x80);
  io.out(Uart::kRbr, 48);  // 2400
  io.out(Uart::kLcr, 0x03);
  io.out(Uart::kMcr, 0x03);
  ASSERT_TRUE(io.send("to the pty"));
  std::string got;
  char buf[64];
  ASSERT_TRUE(eventually([&] {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10) == 1) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, std::size_t(n));
    }
    return got == "to the pty";
  }));
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  // Both ends of a pseudo-terminal share one set of terminal settings, so the speed the line chose
  // can be read from this end.
  EXPECT_EQ(cfgetospeed(&t), speed_t(B2400));
  ASSERT_EQ(write(fd, "from it", 7), 7);
  EXPECT_EQ(io.read_until("from it"), "from it");
  EXPECT_EQ(io.in(Uart::kMsr) & 0xB0, 0xB0) << "CTS, DSR and DCD on";
  close(fd);
}

TEST(Lines, DevicePathIsAHostTty) {
  // The roles are swapped here: the test holds the master and the UART opens the slave by path, as
  // it would a serial port. grantpt and unlockpt must come before that open.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  std::string path = ptsname(master);
  auto u = uart_on(path);
  ASSERT_EQ(u->line()->describe(), "device " + path);
  UartIo io(*u);
  io.out(Uart::kLcr, 0x80);
  io.out(Uart::kRbr, 6);  // 19200
  io.out(Uart::kLcr, 0x07);  // 8N2
  io.out(Uart::kMcr, 0x03);
  int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios t{};
  // Waits for both settings together, since they come from separate register writes: the divisor
  // 115200 / 6 = 19200, and bit 2 of LCR for the second stop bit.
  EXPECT_TRUE(eventually([&] {
    return tcgetattr(slave, &t) == 0 && cfgetospeed(&t) == speed_t(B19200) &&
           (t.c_cflag & CSTOPB);
  }));
  ASSERT_TRUE(io.send("out"));
  std::string got;
  char buf[16];
  ASSERT_TRUE(eventually([&] {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 10) == 1) {
      ssize_t n = read(master, buf, sizeof buf);
      if (n > 0) got.append(buf, std::size_t(n));
    }
    return got == "out";
  }));
  ASSERT_EQ(write(master, "in", 2), 2);
  EXPECT_EQ(io.read_until("in"), "in");
  close(slave);
  close(master);
}

TEST(Lines, DeviceKeepsTheCallsDtrWhenTheProgramEnds) {
  struct Case {
    bool hupcl_found, dtr_at_close, hupcl_after;
  } cases[] = {
      {true, true, false},    // restoring it would drop the call's DTR on close
      {true, false, true},    // no call to keep: as found
      {false, true, false},
      {false, false, false},
  };
  for (const Case& c : cases) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string path = ptsname(master);
    // The test's own descriptor outlives the UART, so HUPCL can be set before the line opens the
    // device and read again after it has closed it.
    int slave = open(path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    auto hupcl = [&] {
      termios t{};
      EXPECT_EQ(tcgetattr(slave, &t), 0);
      return (t.c_cflag & HUPCL) != 0;
    };
    termios t{};
    tcgetattr(slave, &t);
    if (c.hupcl_found) t.c_cflag |= HUPCL;
    else t.c_cflag &= ~tcflag_t(HUPCL);
    tcsetattr(slave, TCSANOW, &t);
    {
      auto u = uart_on(path);
      UartIo io(*u);
      io.out(Uart::kLcr, 0x03);
      // 0x0B is DTR, RTS and OUT2; 0x0A is the same without DTR. The UART is destroyed at the end
      // of this scope, so this is the DTR state the line sees when it closes.
      io.out(Uart::kMcr, c.dtr_at_close ? 0x0B : 0x0A);
      EXPECT_FALSE(hupcl()) << "off while open, found " << c.hupcl_found;
    }
    EXPECT_EQ(hupcl(), c.hupcl_after) << "found " << c.hupcl_found << ", DTR " << c.dtr_at_close;
    close(slave);
    close(master);
  }
}

TEST(Lines, TcpConnectsWhileDtrIsOn) {
  TcpListener server;
  auto u = uart_on("tcp:127.0.0.1:" + std::to_string(server.port()));
  UartIo io(*u);
  EXPECT_FALSE(server.accept(100ms)) << "no call before DTR";
  io.out(Uart::kMcr, 0x03);
  ASSERT_TRUE(server.accept());
  EXPECT_TRUE(eventually([&] { return (io.in(Uart::kMsr) & 0x80) != 0; })) << "DCD";
  ASSERT_TRUE(io.send("hello"));
  EXPECT_EQ(server.read_until("hello"), "hello");
  server.write("world");
  EXPECT_EQ(io.read_until("world"), "world");
  // Only DTR goes off; RTS stays on, so the hang-up can be put down to DTR alone.
  io.out(Uart::kMcr, 0x02);
  EXPECT_TRUE(server.closed_by_peer()) << "DTR drop hangs up";
  EXPECT_TRUE(eventually([&] { return (io.in(Uart::kMsr) & 0x80) == 0; }));
}

TEST(Lines, TcpTriesEachAddressOfTheNameInTurn) {
  // The body runs in a forked child, whose failed assertions the parent would not count. It
  // returns its complaint as text instead, and the parent turns that into the failure.
  with_localhost_refusing_first([](TcpListener& server) -> std::string {
    auto u = uart_on("tcp:localhost:" + std::to_string(server.port()));
    UartIo io(*u);
    io.out(Uart::kMcr, 0x03);
    if (!server.accept()) return "no call reached 127.0.0.1 after ::1 refused";
    if (!eventually([&] { return (io.in(Uart::kMsr) & 0x80) != 0; })) return "no DCD";
    return "";
  });
}

TEST(Lines, ListenTakesOneCallerAtATime) {
  for (const char* setting : {"listen:0", "listen:127.0.0.1:0"}) {  // port 0 picks one
    auto u = uart_on(setting);
    std::string d = u->line()->describe();
    ASSERT_EQ(d.rfind("listen 127.0.0.1:", 0), 0u) << d;
    // With port 0 the system picks the port, so the number has to be read back from the text after
    // the last colon.
    int port = std::stoi(d.substr(d.rfind(':') + 1));
    ASSERT_GT(port, 0) << d;
    UartIo io(*u);
    io.out(Uart::kMcr, 0x03);
    TcpClient first(port);
    ASSERT_TRUE(first.connected());
    EXPECT_TRUE(eventually([&] { return (io.in(Uart::kMsr) & 0xA0) == 0xA0; }));
    // Called only once DCD and DSR (0x80 and 0x20) show the first caller connected, so there is no
    // doubt which of the two gets turned away.
    TcpClient second(port);
    EXPECT_TRUE(second.closed_by_peer()) << "a busy line turns the second caller away";
    first.write("ping");
    EXPECT_EQ(io.read_until("ping"), "ping");
    ASSERT_TRUE(io.send("pong"));
    EXPECT_EQ(first.read_until("pong"), "pong");
  }
}

TEST(Lines, FarEndWaitsWhileRtsIsOff) {
  TcpListener server;
  auto u = uart_on("tcp:127.0.0.1:" + std::to_string(server.port()));
  UartIo io(*u);
  io.out(Uart::kMcr, 0x01);  // DTR only
  ASSERT_TRUE(server.accept());
  server.write("held");
  // The call itself is up, as DTR is on; the bytes wait outside the UART and must come in whole
  // once RTS is raised below.
  EXPECT_EQ(io.drain(100ms), "") << "nothing comes in while RTS is off";
  io.out(Uart::kMcr, 0x03);
  EXPECT_EQ(io.read_until("held"), "held");
}

// A device with modem lines, which a pseudo-terminal lacks: the pins the
// test sets are what the device had when the program started.
class FakePins : public pc::ModemPins {
 public:
  explicit FakePins(int bits) : bits_(bits) {}
  bool get(int, int* bits) override {
    std::lock_guard<std::mutex> g(m_);
    *bits = bits_;
    // Counts the line's looks at the pins, which lets a test wait for the line's thread to have
    // had its turn instead of guessing a delay.
    ++gets_;
    return true;
  }
  void set(int, int bits, bool on) override {
    std::lock_guard<std::mutex> g(m_);
    bits_ = on ? (bits_ | bits) : (bits_ & ~bits);
  }
  int bits() {
    std::lock_guard<std::mutex> g(m_);
    // Leaves out the input pins (CD, DSR, CTS), so the result compares directly with a combination
    // of DTR and RTS.
    return bits_ & (TIOCM_DTR | TIOCM_RTS);
  }
  int gets() {
    std::lock_guard<std::mutex> g(m_);
    return gets_;
  }

 private:
  // Guards both fields: the line's thread calls get and set while the test's thread reads bits and
  // gets.
  std::mutex m_;
  int bits_;
  int gets_ = 0;
};

TEST(Lines, DeviceKeepsDtrAndRtsAsFoundUntilTheProgramWritesMcr) {
  const int both = TIOCM_DTR | TIOCM_RTS;
  struct Case {
    int first_mcr;  // -1: the program never writes MCR
    int pins_after;
  } cases[] = {
      {-1, both},               // the call MODEMRUN left up stays up
      {0x0B, both},
      {0x09, TIOCM_DTR},
      {0x08, 0},                // MCR as at power-on, but written: followed
  };
  for (const Case& c : cases) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    std::string path = ptsname(master);
    auto owned = std::make_unique<FakePins>(both | TIOCM_CD | TIOCM_DSR | TIOCM_CTS);
    // Ownership moves into the line and then into the Uart, so this pointer is good only until the
    // inner scope ends.
    FakePins* pins = owned.get();
    std::string error;
    auto line = pc::open_device(path, &error, std::move(owned));
    ASSERT_TRUE(line) << error;
    {
      Uart u(Uart::Config{}, std::move(line));
      UartIo io(u);
      io.out(Uart::kLcr, 0x03);
      ASSERT_TRUE(eventually([&] { return pins->gets() >= 2; })) << "the line has looked twice";
      EXPECT_EQ(pins->bits(), both) << "before the program writes MCR";
      EXPECT_EQ(io.in(Uart::kMsr) & 0xB0, 0xB0) << "the device's own pins reach MSR";
      if (c.first_mcr >= 0) {
        io.out(Uart::kMcr, byte(c.first_mcr));
        EXPECT_TRUE(eventually([&] { return pins->bits() == c.pins_after; }))
            << "MCR " << c.first_mcr << ": " << pins->bits();
        // 0x0A is RTS and OUT2 without DTR. After a first write of 0x08, which lowered both pins,
        // RTS has to rise again, so later writes are followed in both directions.
        io.out(Uart::kMcr, 0x0A);
        EXPECT_TRUE(eventually([&] { return pins->bits() == TIOCM_RTS; })) << "then followed";
      } else {
        // Here nothing is expected to change, so there is no event to wait for; two more looks by
        // the line give it the chance to disturb the pins.
        int seen = pins->gets();
        ASSERT_TRUE(eventually([&] { return pins->gets() >= seen + 2; }));
        EXPECT_EQ(pins->bits(), c.pins_after);
      }
    }
    close(master);
  }
}

// A reader that takes nothing for a while, then everything: the line's
// buffer fills, the UART holds its transmitter (THRE stays low, so the
// program's THRE-driven loop waits) and every byte arrives, in order.
TEST(Lines, AReaderThatStopsReadingHoldsTheUartAndLosesNothing) {
  auto u = uart_on("pty");
  std::string d = u->line()->describe();
  int fd = open(d.substr(4).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0) << d;
  UartIo io(*u);
  io.out(Uart::kLcr, 0x80);
  io.out(Uart::kRbr, 1);  // 115200 baud
  io.out(Uart::kLcr, 0x03);
  io.out(Uart::kMcr, 0x0B);

  // What a long transfer left in the line and the terminal, put there at
  // once instead of in the seconds 115200 baud takes to fill them.
  pc::Line* line = u->line();
  std::string earlier;
  // Full means ten looks in a row with no room, 10 ms apart; one look that finds room starts the
  // count again. The 16 MiB limit ends the loop if the line never fills.
  for (int full = 0; full < 10 && earlier.size() < (16u << 20);) {
    if (line->room() == 0) {
      ++full;  // and still full after the line's thread had its turn
      std::this_thread::sleep_for(10ms);
      continue;
    }
    full = 0;
    // A period of 251 does not divide block sizes such as 4096, so a lost, repeated or swapped
    // block shifts the pattern and fails the comparison.
    byte b = byte(earlier.size() % 251);
    line->put(b);
    earlier += char(b);
  }
  ASSERT_EQ(line->room(), 0u) << "the terminal and the line's buffer are full";

  const std::string text = "the program's own bytes, which must wait behind the others";
  std::atomic<bool> sent{false};
  // send blocks until the line has room again, so it needs a thread of its own while this one
  // watches and then does the reading.
  std::thread program([&] {
    EXPECT_TRUE(io.send(text));
    sent = true;
  });
  std::this_thread::sleep_for(200ms);  // 23 characters' time at 115200 baud
  EXPECT_FALSE(sent) << "the program waits for THRE while the line is full";
  EXPECT_EQ(io.in(Uart::kLsr) & 0x40, 0) << "the transmitter is not empty";

  std::string want = earlier + text, got;
  EXPECT_TRUE(eventually([&] {
    char buf[4096];
    // The descriptor is non-blocking: read returns -1 once the terminal is empty, which ends this
    // loop and lets eventually() try again.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    return got.size() >= want.size();
  }, 20s)) << got.size() << " of " << want.size();
  // Joined only after the reading, because the program's bytes cannot leave until the terminal has
  // been emptied.
  program.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(got == want) << "every byte, in order";
  close(fd);
}

}  // namespace
