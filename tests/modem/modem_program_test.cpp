// `modem PATH` as a process: programs open and close PATH, the call stays.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "modem_program.h"
#include "process.h"
#include "tcp_peer.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

// Fills n bytes whose order can be checked. The i * 7 term alone would repeat every 256 bytes, so
// i / 251 shifts it by one every 251: with seed 1, byte 0 is 1 but byte 256 is (1792 + 1 + 1) &
// 0xFF = 2. A lost or doubled 256-byte block therefore shows.
std::string pattern(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char((i * 7 + seed + i / 251) & 0xFF);
  return s;
}

// lstat looks at the link itself, so a link whose terminal is gone still counts as existing; stat
// would follow it and report nothing there.
bool exists(const std::string& path) {
  struct stat st{};
  return lstat(path.c_str(), &st) == 0;
}

// The terminal dials the listener: true once the call is up and the far end has it.
bool call(Terminal& t, TcpListener& server) {
  std::string dial = "ATDT127.0.0.1:" + std::to_string(server.port()) + "\r";
  EXPECT_NE(t.say(dial, "CONNECT 9600\r\n").find("CONNECT"), std::string::npos);
  // Accepting after CONNECT does not deadlock: the kernel completes a connection to a listening
  // socket before accept takes it.
  return server.accept();
}

TEST(ModemProgram, CallOutlivesTheProgramsThatOpenThePath) {
  TcpListener server;
  ModemProgram m;
  {
    Terminal first(m.link);
    // S12 is the guard time around +++ in fiftieths of a second, so 10 means 200 ms. It is set
    // here but relied on by the second program, so the register has to outlast this terminal.
    EXPECT_EQ(first.say("ATS12=10\r", "OK\r\n"), "ATS12=10\r\r\nOK\r\n");
    std::string dial = "ATDT127.0.0.1:" + std::to_string(server.port()) + "\r";
    EXPECT_EQ(first.say(dial, "CONNECT 9600\r\n"), dial + "\r\nCONNECT 9600\r\n");
    ASSERT_TRUE(server.accept());
    first.send("from the first");
    EXPECT_EQ(server.read_until("from the first"), "from the first");
  }
  server.write("while no one listens");
  // Gives the bytes time to reach the modem while no program has the path open; without the pause
  // the second terminal might open first.
  std::this_thread::sleep_for(100ms);
  {
    Terminal second(m.link);
    EXPECT_EQ(second.read_until("while no one listens"), "while no one listens");
    second.send("from the second");
    EXPECT_EQ(server.read_until("from the second"), "from the second");
    // Silence longer than the 200 ms guard time set through the first terminal; typed sooner after
    // the data, +++ would pass as data.
    std::this_thread::sleep_for(300ms);
    // The reply has no echo in front because +++ is typed during the call; ATH below is echoed, as
    // the modem is taking commands again.
    EXPECT_EQ(second.say("+++", "OK\r\n"), "\r\nOK\r\n");
    EXPECT_EQ(second.say("ATH\r", "OK\r\n"), "ATH\r\r\nOK\r\n");
    EXPECT_TRUE(server.closed_by_peer()) << "ATH ends the call";
  }
  EXPECT_TRUE(exists(m.link));
  EXPECT_EQ(m.stop(SIGINT), 0);
  EXPECT_FALSE(exists(m.link));
}

TEST(ModemProgram, NothingIsLostWhileTheTerminalOrTheFarEndLagsBehind) {
  TcpListener server;
  ModemProgram m;
  Terminal t(m.link);
  ASSERT_TRUE(call(t, server));

  // Far end to terminal, with the terminal not reading until it is all sent.
  std::string down = pattern(256 * 1024, 1);
  // Needs its own thread: once the buffers on the way are full the write can block, and the read
  // that would free it comes later on this one.
  std::thread writer([&] { server.write(down); });
  std::this_thread::sleep_for(200ms);
  // Compared with == inside EXPECT_TRUE so that a failure does not print 256 KiB of binary.
  EXPECT_TRUE(t.read_until(down, 20s) == down) << "received in order and whole";
  writer.join();

  // Terminal to far end, with the far end not reading at first.
  std::string up = pattern(4 * 1024 * 1024, 2);
  std::thread typist([&] { t.send(up); });
  std::this_thread::sleep_for(1s);  // long enough to fill every buffer on the way
  EXPECT_TRUE(server.read_until(up, 20s) == up) << "sent in order and whole";
  typist.join();
}

TEST(ModemProgram, FarEndHangingUpIsNoCarrier) {
  TcpListener server;
  ModemProgram m;
  Terminal t(m.link);
  ASSERT_TRUE(call(t, server));
  server.reset();
  EXPECT_EQ(t.read_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(t.say("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n") << "ready for the next call";
}

TEST(ModemProgram, SigtermEndsTheCallAndRemovesTheLink) {
  TempDir pids;
  std::string pid_file = pids.path + "/pid";
  // The shell writes its own pid and then becomes cat through exec, keeping that pid, so the file
  // names the very process that carries the call. The book entry has a hyphen and the number
  // dialled below has none; they must still match.
  ModemProgram m({"PC_MODEM_BOOK=555-1212=exec:sh -c 'echo $$ >" + pid_file + "; exec cat'"});
  {
    Terminal t(m.link);
    EXPECT_NE(t.say("ATDT5551212\r", "CONNECT 9600\r\n").find("CONNECT"), std::string::npos);
    EXPECT_EQ(t.say("echo", "echo"), "echo");
  }
  pid_t child = 0;
  // Retried because the file may be missing or still empty; the extraction succeeds only once a
  // number is there.
  ASSERT_TRUE(eventually([&] { return bool(std::ifstream(pid_file) >> child); }));
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie still counts, so
  // the check after the stop also needs the child to be reaped.
  ASSERT_EQ(kill(child, 0), 0);
  EXPECT_EQ(m.stop(), 0) << m.p->err();
  EXPECT_TRUE(eventually([&] { return kill(child, 0) != 0; })) << "the book's program ended";
  EXPECT_FALSE(exists(m.link)) << "link removed";
}

TEST(ModemProgram, AnswersATcpCallerWithS0) {
  // Port 0 lets the system choose a free one, so the real number has to be read from what the
  // modem says on stderr.
  ModemProgram m({"PC_MODEM_LISTEN=0"});
  std::string err = m.p->err();
  std::string said = "modem answers calls on 127.0.0.1:";
  std::size_t at = err.find(said);
  ASSERT_NE(at, std::string::npos) << err;
  int port = std::stoi(err.substr(at + said.size()));
  Terminal t(m.link);
  // Set before anyone calls: S0=1 answers on the first ring, hence exactly one RING before CONNECT
  // below.
  EXPECT_EQ(t.say("ATS0=1\r", "OK\r\n"), "ATS0=1\r\r\nOK\r\n");
  TcpClient caller(port);
  ASSERT_TRUE(caller.connected());
  EXPECT_EQ(t.read_until("CONNECT 9600\r\n"), "\r\nRING\r\n\r\nCONNECT 9600\r\n");
  {
    TcpClient second(port);
    EXPECT_TRUE(second.closed_by_peer()) << "the line is in use";
  }
  // Different seeds keep the two directions apart, so bytes echoed back to their sender would not
  // pass for the other side's.
  std::string in = pattern(64 * 1024, 3), out = pattern(64 * 1024, 4);
  caller.write(in);
  EXPECT_TRUE(t.read_until(in, 20s) == in) << "the caller's bytes, whole and in order";
  t.send(out);
  EXPECT_TRUE(caller.read_until(out, 20s) == out) << "the terminal's bytes, whole and in order";
  caller.reset();
  EXPECT_EQ(t.read_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(m.stop(), 0);
}

TEST(ModemProgram, RefusesWhatItCannotUse) {
  TempDir dir;
  std::string file = dir.path + "/file";
  std::ofstream(file) << "keep";
  Process taken(MODEM_PATH, {file}, {});
  // Status 1 stands for a path or port that cannot be had, 2 for a bad setting or bad arguments.
  EXPECT_EQ(taken.wait(), 1);
  EXPECT_NE(taken.err().find("exists"), std::string::npos) << taken.err();
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");

  std::string stale = dir.path + "/stale";
  // Unlike the plain file above, a dangling link is taken over: it is what a modem that died
  // leaves behind.
  ASSERT_EQ(symlink("/dev/pts/no-such-terminal", stale.c_str()), 0);
  Process p(MODEM_PATH, {stale}, {});
  // Wait for the announcement, not for the path: the stale link is there from the start and would
  // be opened too early.
  EXPECT_TRUE(eventually([&] { return p.err().find(" is /dev/pts/") != std::string::npos; }, 10s))
      << p.err();
  Terminal t(stale);
  EXPECT_EQ(t.say("AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");

  for (const char* bad : {"PC_MODEM_BOOK=5551212", "PC_TRACE=bogus", "PC_MODEM_LISTEN=localhost:23",
                          "PC_MODEM_LISTEN=70000", "PC_MODEM_TELNET=yes"}) {
    std::string unused = dir.path + "/unused";
    Process refused(MODEM_PATH, {unused}, {bad});
    EXPECT_EQ(refused.wait(), 2) << bad;
    // rfind with position 0 can match only at the start, so this is a prefix test: the complaint
    // must come first and name the setting as given.
    EXPECT_EQ(refused.err().rfind(std::string("pc: ") + bad + ": must be ", 0), 0u) << refused.err();
    EXPECT_FALSE(exists(unused)) << bad;
  }

  {
    // Holds its port for the whole block, so the modem finds it occupied.
    TcpListener taken_port;
    std::string unused = dir.path + "/unused";
    Process busy(MODEM_PATH, {unused},
                 {"PC_MODEM_LISTEN=" + std::to_string(taken_port.port())});
    EXPECT_EQ(busy.wait(), 1);
    EXPECT_NE(busy.err().find("in use"), std::string::npos) << busy.err();
    EXPECT_FALSE(exists(unused));
  }

  Process usage(MODEM_PATH, {}, {});
  EXPECT_EQ(usage.wait(), 2);
  EXPECT_NE(usage.err().find("usage: modem PATH"), std::string::npos);
  // an option-looking argument is refused, never made into a link
  for (const char* opt : {"-x", "/?", "/h"}) {
    Process refused(MODEM_PATH, {opt}, {});
    EXPECT_EQ(refused.wait(), 2) << opt;
    EXPECT_NE(refused.err().find("usage: modem PATH"), std::string::npos) << opt;
  }
  EXPECT_FALSE(exists("/?"));
  Process help(MODEM_PATH, {"--help"}, {});
  EXPECT_EQ(help.wait(), 0);
  // Help that was asked for goes to stdout with status 0; the same usage text after a mistake goes
  // to stderr with status 2.
  EXPECT_EQ(help.out().rfind("usage: modem PATH", 0), 0u) << help.out();
  Process version(MODEM_PATH, {"--version"}, {});
  EXPECT_EQ(version.wait(), 0);
  EXPECT_EQ(version.out().rfind("modem (socklib) ", 0), 0u) << version.out();
}

}  // namespace
