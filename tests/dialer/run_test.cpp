// The program's runs that open the port or pulse DTR: each takes the
// driver's 250 ms settling waits or its one-second pulse.
#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "console.h"
#include "dialer_pc.h"
#include "dosio.h"
#include "fake_line.h"
#include "modemrun.h"
#include "serial.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

const char kBanner[] = "\n\rMODEMRUN  serial line dialer and terminal\n\r";

// The DialerPc must already exist, since the program uses its screen, keyboard and ports. args is
// a copy that argv points into.
int run(std::vector<std::string> args) {
  modemrun_reset();
  std::vector<char*> argv{const_cast<char*>("MODEMRUN")};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return modemrun_main(int(argv.size() - 1), argv.data());
}

// Gives each line twice: the owning pointers go to the DialerPc, the raw ones let the test drive
// the far end and are valid only as long as that DialerPc lives.
std::array<std::unique_ptr<pc::Line>, 4> fake_lines(std::array<FakeLine*, 4>* raw) {
  std::array<std::unique_ptr<pc::Line>, 4> lines;
  for (int i = 0; i < 4; ++i) {
    auto l = std::make_unique<FakeLine>();
    (*raw)[i] = l.get();
    lines[i] = std::move(l);
  }
  return lines;
}

TEST(ProgramRun, TerminalModeWithTheChosenSettings) {
  struct Case {
    std::vector<std::string> args;
    const char* settings;
    int port;
    // Line control value: 03 is 8 data bits and 02 is 7, 04 adds the second stop bit, 08 odd
    // parity and 18 even parity. So 7 bits, odd, 2 stop is 02 + 08 + 04 = 0E.
    byte lcr;
    // 115200 divided by the baud rate: 12 for 9600, 48 for 2400, 3 for 38400.
    byte divisor;
  } cases[] = {
      {{}, "COM1  BAUD:9600  DATA:8  PARITY:N  STOP:1", 1, 0x03, 12},
      {{"/c:3x", "/p:e"}, "COM3  BAUD:9600  DATA:8  PARITY:E  STOP:1", 3, 0x1B, 12},
      {{"/P:O", "/d:7", "/b:2400", "/S:2"}, "COM1  BAUD:2400  DATA:7  PARITY:O  STOP:2", 1, 0x0E, 48},
      {{"/p:N", "/s:2", "/c:2", "/B:38400"}, "COM2  BAUD:38400  DATA:8  PARITY:N  STOP:2", 2, 0x07, 3},
  };
  for (const Case& c : cases) {
    std::array<FakeLine*, 4> far{};
    DialerPc pc_(fake_lines(&far));
    // CTRL-Z is waiting in the pipe before the program starts, so terminal mode ends by itself and
    // run() can be called on this thread.
    pc_.keys("\x1a");
    EXPECT_EQ(run(c.args), 0);
    std::string t = pc_.text();
    EXPECT_EQ(t, std::string(kBanner) + c.settings + "\n\rType CTRL-Z to exit.\n\r\r\n\n\r");
    word base = com_port_table[c.port - 1].base;
    EXPECT_EQ(pc::inp(word(base + 3)), c.lcr) << c.settings;
    // With the top bit set, the base port reads the low byte of the divisor instead of received
    // data. The bit is cleared again below.
    pc::outp(word(base + 3), 0x80 | c.lcr);
    EXPECT_EQ(pc::inp(base), c.divisor) << c.settings;
    pc::outp(word(base + 3), c.lcr);
    EXPECT_EQ(pc::inp(word(base + 4)), 0x0F) << "DTR and RTS left on";
    EXPECT_TRUE(far[c.port - 1]->dtr());
  }
}

TEST(ProgramRun, SettingsLineColours) {
  DialerPc pc_;
  pc_.keys("\x1a");
  ASSERT_EQ(run({}), 0);
  // Cyan covers the port name and the chosen values, white the labels and the 22 bytes of the exit
  // hint. The closing "\r\n" is unpainted and the last line end has the start-up colour.
  std::string want = std::string(sizeof kBanner - 1, 'W') +
                     "CCCCCC" "WWWWW" "CCCC" "WW" "WWWWW" "C" "WW" "WWWWWWW" "C" "WW"
                     "WWWWW" "C" "WW" + std::string(22, 'W') + "--" "ss";
  EXPECT_EQ(pc_.colours(), want);
}

// Keys go out unechoed; what comes back is shown in yellow; a received NUL
// is taken but not shown; an extended key sends only its scan code.
TEST(ProgramRun, TerminalSession) {
  std::array<FakeLine*, 4> far{};
  DialerPc pc_(fake_lines(&far));
  std::thread prog([&] { EXPECT_EQ(run({"/c:2"}), 0); });
  // 0F in COM2's modem control register shows that the program has got as far as opening the port.
  // Clearing the screen then leaves only the session's own output to compare.
  ASSERT_TRUE(eventually([] { return pc::inp(0x2FC) == 0x0F; }));
  pc_.clear_screen();
  pc_.keys("ATZ\r");
  ASSERT_TRUE(far[1]->wait_for(4));
  EXPECT_EQ(far[1]->got(), "ATZ\r");
  // The length is given because the text contains a NUL: six bytes are sent and five must be
  // shown.
  far[1]->send(std::string("\r\nOK\0!", 6));
  EXPECT_TRUE(eventually([&] { return pc_.text() == "\r\nOK!"; })) << pc_.text();
  EXPECT_EQ(pc_.colours(), "--YYY");
  pc_.keys("\x1b[A");  // cursor up: 0, then scan code 48h
  ASSERT_TRUE(far[1]->wait_for(5));
  // 'H' is the scan code 48h; the leading 0 of the key is not sent.
  EXPECT_EQ(far[1]->got(), "ATZ\rH");
  pc_.keys("\x1a");
  prog.join();
  EXPECT_EQ(pc_.text(), "\r\nOK!\r\n\n\r");
}

// The vector as the foreground reads it, with interrupts off.
far_void vector_now(byte v) {
  pc::Cpu& cpu = pc::machine().cpu();
  cpu.cli();
  far_void f = pc::get_vector(v);
  cpu.sti();
  return f;
}

TEST(ProgramRun, BreakEndsThroughPortClose) {
  DialerPc pc_;
  // Every interrupt starts masked, so the EF expected below shows that the program opened IRQ4
  // alone.
  pc::outp(0x21, 0xFF);
  far_void before = pc::get_vector(0x0C);
  int status = -1;
  std::thread prog([&] { status = run({}); });
  ASSERT_TRUE(eventually([&] { return !(vector_now(0x0C) == before); }));
  EXPECT_EQ(pc::inp(0x21), 0xEF);
  pc::request_break(SIGTERM);
  // status is a plain int written by the other thread, so it may be read only after the join.
  prog.join();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(pc::get_vector(0x0C), before) << "vector restored";
  EXPECT_EQ(pc::inp(0x21), 0xFF) << "mask restored";
  pc::outp(0x21, 0x00);
}

TEST(ProgramRun, HangupPulseInEitherPosition) {
  // With the hang-up option first, COM2 has not been chosen yet when it is parsed. The pulse must
  // still go to COM2, so it has to wait for the rest of the line.
  for (std::vector<std::string> args : {std::vector<std::string>{"/c:2", "/h:"},
                                        std::vector<std::string>{"/H:x", "/c:2"}}) {
    std::array<FakeLine*, 4> far{};
    DialerPc pc_(fake_lines(&far));
    pc_.record(0x2E8, 0x3FF);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(args), 0);
    auto took = std::chrono::steady_clock::now() - start;
    // 0E drops DTR alone and 0F raises it again; RTS stays up throughout.
    EXPECT_EQ(pc_.accesses(), (std::vector<std::string>{"out 2FC 0E", "out 2FC 0F"}))
        << "only COM2's MCR, nothing else";
    // Only the lower bound is checked; a slow host may stretch the pulse.
    EXPECT_GE(took, 1000ms);
    EXPECT_EQ(pc_.text(), std::string(kBanner) +
                              "COM2  BAUD:9600  DATA:8  PARITY:N  STOP:1\n\r"
                              "\n\rModem DTR Hang-Up.\a\n\r");
  }
}

}  // namespace
