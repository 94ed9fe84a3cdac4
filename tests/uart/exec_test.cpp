// PC_COMn=exec:...: a child program on its own pseudo-terminal as the far end.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backends.h"
#include "line_uart.h"
#include "uart.h"
#include "uart_io.h"
#include "uart_lines.h"
#include "wait.h"

namespace {

using pc::Uart;
using namespace std::chrono_literals;

// LCR 0x03 is eight data bits, no parity, one stop bit, with the divisor latch bit clear; MCR 0x03
// raises DTR (bit 0) and RTS (bit 1).
void raise_dtr_rts(UartIo& io) {
  io.out(Uart::kLcr, 0x03);
  io.out(Uart::kMcr, 0x03);
}

// Running and not a zombie waiting for its parent.
bool alive(pid_t pid) {
  // Signal 0 sends nothing and only tests that the pid exists. A zombie still passes, so the
  // state, the third field of its stat file, decides.
  if (kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string pid_text, comm, state;
  stat >> pid_text >> comm >> state;
  return state != "Z";
}

bool no_children_left() {
  int st;
  // With WNOHANG, waitpid gives 0 while a child still runs and a pid for a zombie; only a process
  // with no children at all gets ECHILD.
  return waitpid(-1, &st, WNOHANG) < 0 && errno == ECHILD;
}

TEST(ExecCommand, SplitsAsAShellWouldWithoutExpanding) {
  struct Case {
    const char* text;
    std::vector<std::string> words;  // empty: refused
  } cases[] = {
      {"a  b\tc", {"a", "b", "c"}},
      {"'a b' c", {"a b", "c"}},
      {R"("say \"hi\" \$HOME \q")", {R"(say "hi" $HOME \q)"}},
      {R"(a\ b \'c)", {"a b", "'c"}},
      {"'' x", {"", "x"}},
      {R"(a"b"'c'd)", {"abcd"}},
      {"'$HOME' ~ *", {"$HOME", "~", "*"}},
      {"'open", {}},
      {"\"open", {}},
      {"trailing\\", {}},
      {"   ", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> words;
    std::string error;
    bool ok = pc::split_command(c.text, &words, &error);
    // An empty word list stands for refusal, so blank text is refused too, while '' counts as one
    // word that happens to be empty.
    EXPECT_EQ(ok, !c.words.empty()) << c.text << ": " << error;
    if (ok) EXPECT_EQ(words, c.words) << c.text;
    else EXPECT_NE(error, "") << c.text;
  }
}

TEST(ExecLine, ChildHasTheLineAsItsRawControllingTerminal) {
  // Its arguments arrive split as written; /dev/tty opens only for a process
  // with a controlling terminal; cat returns the bytes as they came (no echo,
  // no CR to LF).
  auto u = uart_on(
      R"(exec:/bin/sh -c ': </dev/tty && echo "tty ok, $0 $1"; exec cat' "two words" 'x\y')");
  UartIo io(*u);
  raise_dtr_rts(io);
  EXPECT_EQ(io.read_until("\n"), "tty ok, two words x\\y\n");
  // 0xB0 is DCD (0x80), DSR (0x20) and CTS (0x10); RI (0x40) is left out.
  EXPECT_EQ(io.in(Uart::kMsr) & 0xB0, 0xB0) << "CTS, DSR and DCD while it runs";
  // Bytes a cooked terminal would act on: CR, Ctrl-C, Ctrl-Z and DEL, then two above 0x7F.
  std::string bytes("a\rb\nc\x03\x1a\x7f\xc0\xdb", 10);
  ASSERT_TRUE(io.send(bytes));
  EXPECT_EQ(io.read_until(bytes), bytes);
}

TEST(ExecLine, UartSpeedReachesTheChildsTerminalButNotItsModes) {
  auto u = uart_on("exec:sh -c 'stty opost onlcr; echo ready; read x; stty speed; stty -a | grep -o -- -*onlcr'");
  UartIo io(*u);
  raise_dtr_rts(io);
  // The CR before LF proves the child's own onlcr is in force before the speed changes; the child
  // then blocks in read until "go".
  EXPECT_EQ(io.read_until("ready\r\n"), "ready\r\n");
  // Bit 7 of LCR turns the next two registers into the divisor latch: 115200 / 48 = 2400. It must
  // be cleared again before data is sent.
  io.out(Uart::kLcr, 0x83);
  io.out(Uart::kRbr, 48);  // 2400 baud
  io.out(Uart::kIer, 0);
  io.out(Uart::kLcr, 0x03);
  ASSERT_TRUE(io.send("go\n"));
  // Had the speed change reset the mode, grep would print "-onlcr" and the comparison would fail.
  EXPECT_EQ(io.read_until("onlcr\r\n"), "2400\r\nonlcr\r\n");
}

TEST(ExecLine, ChildsExitIsTheLinesEnd) {
  {
    auto u = uart_on("exec:sh -c 'printf \"last words\"'");
    UartIo io(*u);
    raise_dtr_rts(io);
    EXPECT_EQ(io.read_until("last words"), "last words") << "what it wrote before it went";
    EXPECT_TRUE(eventually([&] { return (io.in(Uart::kMsr) & 0xA0) == 0; })) << "DCD and DSR drop";
    EXPECT_TRUE(io.send("into the void")) << "a dead line takes bytes and drops them";
    // Checked while the UART still exists, so the reaping can't be left to its destructor.
    EXPECT_TRUE(no_children_left()) << "reaped";
  }
  EXPECT_TRUE(no_children_left());
}

TEST(ExecLine, EndsWithTheLineEvenIfItIgnoresHangUps) {
  pid_t pid = 0;
  {
    // An ignored signal stays ignored across exec, and exec keeps the pid, so the number echoed is
    // that of a sleep deaf to SIGHUP.
    auto u = uart_on("exec:sh -c 'trap \"\" HUP; echo $$; exec sleep 1000'");
    UartIo io(*u);
    raise_dtr_rts(io);
    std::string got = io.read_until("\n");
    ASSERT_NE(got.find('\n'), std::string::npos);
    pid = std::stoi(got);
    ASSERT_TRUE(alive(pid));
  }
  // No waiting here: the UART's destructor must have ended and reaped the child by the time it
  // returns.
  EXPECT_FALSE(alive(pid));
  EXPECT_TRUE(no_children_left()) << "no zombie";
}

TEST(ExecLine, ChildDoesNotOutliveAProgramKilledBySignal) {
  char dir[] = "/tmp/exec_test_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string pid_file = std::string(dir) + "/pid";
  pid_t program = fork();
  if (program == 0) {
    auto u = uart_on("exec:sh -c 'trap \"\" HUP; echo $$ >" + pid_file + "; exec sleep 1000'");
    std::this_thread::sleep_for(30s);
    // _exit keeps the forked copy from going on into the remaining tests.
    _exit(0);
  }
  pid_t child = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(pid_file);
    return bool(f >> child);
  }));
  // SIGKILL lets no destructor run in the program, so the child's end can't depend on one.
  kill(program, SIGKILL);
  int st;
  waitpid(program, &st, 0);
  EXPECT_TRUE(eventually([&] { return !alive(child); })) << "no orphan";
  // After a failure, this keeps the sleep from lingering.
  if (alive(child)) kill(child, SIGKILL);
  unlink(pid_file.c_str());
  rmdir(dir);
}

// How an exec: line says its program ended.
TEST(ExecLine, TellsAKillByTheSignalsName) {
  struct Case {
    const char* command;
    int signal;  // sent once it runs; 0: none
    const char* said;
  } cases[] = {
      {"sleep 1000", SIGTERM, "killed by SIGTERM"},
      // slirp's way: it catches SIGTERM and exits with its number
      {"sh -c 'trap \"exit 15\" TERM; echo up; while :; do sleep 0.05; done'", SIGTERM,
       "killed by SIGTERM"},
      {"sh -c 'exit 15'", 0, "exit status 15"},  // no such handler: a plain status
      {"sh -c 'sh -c \"kill -9 \\$\\$\"; exit $?'", 0, "killed by SIGKILL"},  // a shell's 128+9
      {"sh -c 'exit 3'", 0, "exit status 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::string error;
    auto child = pc::PtyChild::start(c.command, &error);
    ASSERT_TRUE(child) << error;
    if (c.signal != 0) {
      // Wait for "up", printed after the trap is set; an earlier SIGTERM would kill the shell
      // outright and give the same text without testing the exit 15 case.
      if (std::string(c.command).find("echo up") != std::string::npos) {
        std::string got;
        EXPECT_TRUE(eventually([&] {
          char b[64];
          ssize_t n = read(child->master(), b, sizeof b);
          if (n > 0) got.append(b, std::size_t(n));
          return got.find("up") != std::string::npos;
        }));
      }
      kill(child->pid(), c.signal);
    }
    EXPECT_TRUE(eventually([&] { return child->exited(); }));
    EXPECT_EQ(child->how_it_ended(), c.said);
  }
}

TEST(ExecLine, ProgramThatCannotRunLeavesTheLineDown) {
  char path[] = "/tmp/exec_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The literal is split because E is a hex digit and would join the \x7f escape; 1 + 11 bytes
  // make 12.
  ASSERT_EQ(write(fd, "\x7f" "ELF garbage", 12), 12);
  // Linux refuses to execute a file still open for writing, which would be a different failure
  // from the bad contents.
  close(fd);
  chmod(path, 0700);
  {
    auto u = uart_on(std::string("exec:") + path);
    UartIo io(*u);
    raise_dtr_rts(io);
    EXPECT_TRUE(eventually([&] { return (io.in(Uart::kMsr) & 0xA0) == 0; }));
  }
  EXPECT_TRUE(no_children_left());
  unlink(path);
}

}  // namespace
