/*
 * Checks how console input becomes DOS keys, first inside the test process and then in a spawned
 * child. The in-process tests feed raw terminal bytes through a pipe to a pc::Console and take
 * them back with read_key(), or with kbhit() and getch() once a pc::Dos exists too. The later
 * tests start KEYS_PROGRAM with its stdin and stdout on pipes or a pseudo-terminal, and judge it
 * by the text it prints and its exit status. Input may arrive some time after it is written, so
 * the tests wait for a condition before they assert on it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <termios.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "bios.h"
#include "conio.h"
#include "console.h"
#include "dos.h"
#include "wait.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Owns both ends of a pipe; closing the write end early is how a test signals end of input. The
// tests declare it before the Console, so it is destroyed afterwards and the read end stays open
// as long as the console lives.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fd_), 0); }
  ~Pipe() {
    close_write();
    close(fd_[0]);
  }
  int read_end() const { return fd_[0]; }
  void write(const std::string& s) { EXPECT_EQ(::write(fd_[1], s.data(), s.size()), ssize_t(s.size())); }
  void close_write() {
    if (fd_[1] >= 0) close(fd_[1]);
    // -1 marks the end as closed, so the destructor's second call does not close a descriptor
    // number that may have been reused.
    fd_[1] = -1;
  }

 private:
  int fd_[2];
};

// Every key until the input ends.
std::vector<int> all_keys(pc::Console& c) {
  std::vector<int> keys;
  // read_key() returns -1 when it has no key to give, which alone does not mean the end, so the
  // drain repeats until input_ended() is true.
  EXPECT_TRUE(eventually([&] {
    for (int k; (k = c.read_key()) >= 0;) keys.push_back(k);
    return c.input_ended();
  }));
  return keys;
}

TEST(Console, PipeBytesAndExtendedKeys) {
  Pipe p;
  pc::Console c(p.read_end(), false);
  // ESC [A gives 0,48h (Up), ESC OP 0,3Bh (F1) and ESC [15~ 0,3Fh (F5). In ESC [1;5C the modifier
  // is dropped, leaving plain Right, 0,4Dh. ESC [99~ matches no key and yields nothing, ESC x is
  // two separate keys, and the last ESC has nothing after it, so it stands for itself.
  p.write("ab\x1b[A\x1bOP\x1b[15~\x1b[1;5C\x1b[99~\x1bx\r\x7f\x1b");
  p.close_write();
  EXPECT_EQ(all_keys(c), (std::vector<int>{'a', 'b', 0, 0x48, 0, 0x3B, 0, 0x3F, 0, 0x4D,
                                           27, 'x', '\r', 0x7F, 27}));
  EXPECT_FALSE(c.key_ready());
  EXPECT_EQ(c.read_key(), -1);
}

TEST(Console, LoneEscapeIsTheEscapeKeyAfterAPause) {
  Pipe p;
  pc::Console c(p.read_end(), false);
  // Nothing follows and the pipe stays open, so only the passing of time can tell this ESC from
  // the start of a sequence.
  p.write("\x1b");
  ASSERT_TRUE(eventually([&] { return c.key_ready(); }));
  EXPECT_EQ(c.read_key(), 27);
  EXPECT_FALSE(c.input_ended()) << "the pipe is still open";
}

TEST(Console, CtrlCIsABreakNotAKey) {
  Pipe p;
  pc::Console c(p.read_end(), false);
  // Discards a break left pending earlier, so that the final check sees only the one made here.
  pc::take_break();
  p.write("\x03z");
  p.close_write();
  EXPECT_EQ(all_keys(c), (std::vector<int>{'z'}));
  EXPECT_EQ(pc::take_break(), SIGINT);
}

TEST(Console, DosKeyboardServicesAndEndOfInput) {
  Pipe p;
  pc::Dos dos({}, "P", "");
  pc::Console c(p.read_end(), false);
  EXPECT_EQ(kbhit(), 0);
  p.write("k");
  ASSERT_TRUE(eventually([&] { return c.key_ready(); }));
  EXPECT_EQ(kbhit(), 1);
  EXPECT_EQ(getch(), 'k');
  p.close_write();
  ASSERT_TRUE(eventually([&] { return c.input_ended(); }));
  auto t0 = std::chrono::steady_clock::now();
  // At end of input kbhit() still says that no key is waiting; a program learns of the end from
  // getch(), which returns 1Ah (Ctrl-Z).
  EXPECT_EQ(kbhit(), 0);
  EXPECT_EQ(getch(), 0x1A) << "a read at end of input does not wait";
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
}

TEST(Console, PollingForAKeyIdlesAndWakesAtOnce) {
  Pipe p;
  pc::Dos dos({}, "P", "");
  pc::Console c(p.read_end(), false);
  std::thread typist([&] {
    std::this_thread::sleep_for(300ms);
    p.write("!");
  });
  int polls = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (!kbhit()) polls++;
  auto waited = std::chrono::steady_clock::now() - t0;
  typist.join();
  EXPECT_EQ(getch(), '!');
  // Under 20 polls in the 300 ms before the key means that a poll takes 15 ms or more on average;
  // a spinning loop would count far more.
  EXPECT_LT(polls, 20) << "kbhit must idle, not spin";
  EXPECT_LT(waited, 2s);
}

// A loop that shows one queued byte per pass (a terminal draining its
// receive queue) is busy: its empty polls must not wait for an interrupt each.
TEST(Console, PollsOfAProgramThatKeepsWritingDoNotHalt) {
  Pipe p;
  pc::Dos dos({}, "P", "");
  pc::Bios bios([](std::string_view) {}, false);
  pc::Console c(p.read_end(), false);
  pc::Cpu& cpu = pc::machine().cpu();
  std::atomic<bool> stop{false};
  std::thread timer([&] {  // a slow interrupt source, as the tick would be
    while (!stop) {
      std::this_thread::sleep_for(20ms);
      // Entering and leaving the context counts as one interrupt and wakes a halted CPU.
      pc::InterruptContext ic(cpu);
    }
  });
  std::uint64_t before = cpu.interrupt_count();
  // If each pass halted until the next 20 ms interrupt, 100 passes would see about 100 interrupts,
  // well over the limit of 20 below.
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(kbhit(), 0);
    putch('.');
  }
  std::uint64_t passed = cpu.interrupt_count() - before;
  int idle_polls = 0;
  before = cpu.interrupt_count();
  for (int i = 0; i < 3; ++i) idle_polls += kbhit();  // nothing written: these halt
  std::uint64_t idle_passed = cpu.interrupt_count() - before;
  stop = true;
  timer.join();
  EXPECT_LT(passed, 20u) << "a busy loop waited for an interrupt per pass";
  EXPECT_EQ(idle_polls, 0);
  EXPECT_GE(idle_passed, 1u) << "a program that only polls still halts";
}

// The booted PC in a process of its own, stdin a pipe.
struct Program {
  pid_t pid = -1;
  int in = -1, out = -1;
  explicit Program(const char* mode) {
    int i[2], o[2];
    EXPECT_EQ(pipe(i), 0);
    EXPECT_EQ(pipe(o), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, i[0], 0);
    posix_spawn_file_actions_adddup2(&fa, o[1], 1);
    // The child must not keep a copy of the parent's ends: with i[1] still open in it, closing
    // `in` here would never give it end of input.
    posix_spawn_file_actions_addclose(&fa, i[1]);
    posix_spawn_file_actions_addclose(&fa, o[0]);
    char* argv[] = {const_cast<char*>(KEYS_PROGRAM), const_cast<char*>(mode), nullptr};
    EXPECT_EQ(posix_spawn(&pid, KEYS_PROGRAM, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    // Without its own copy of o[1], the parent sees end of file on `out` once the child is gone,
    // instead of blocking in read_line().
    close(i[0]);
    close(o[1]);
    in = i[1];
    out = o[0];
  }
  // Reads one byte at a time so that nothing past the line feed is consumed; at end of file it
  // returns what it has, possibly an empty string.
  std::string read_line() {
    std::string s;
    char c;
    while (read(out, &c, 1) == 1 && c != '\n') s += c;
    return s;
  }
  // Closes stdin first so that a child waiting for keys can finish, and keeps `out` open until it
  // has ended so that its last writes still have a reader.
  int wait_status() {
    if (in >= 0) close(in);
    in = -1;
    int st = 0;
    waitpid(pid, &st, 0);
    close(out);
    return st;
  }
};

TEST(ConsoleProgram, KeysFromAPipeUntilItEnds) {
  Program r("keys");
  std::string keys = "q\x1b[B";
  ASSERT_EQ(write(r.in, keys.data(), keys.size()), ssize_t(keys.size()));
  close(r.in);
  r.in = -1;
  // 71h is 'q', 00 50 is the Down key from ESC [B, and 1a is the end of input that stops the
  // program.
  EXPECT_EQ(r.read_line(), "71 00 50 1a ");
  int st = r.wait_status();
  EXPECT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST(ConsoleProgram, TerminationSignalEndsThroughTheHookedInt23) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds asynchronous signals back until the receiving
  // thread passes one of its hooks, and now and then never delivers them.
  GTEST_SKIP() << "signal delivery is not reliable under ThreadSanitizer";
#endif
  Program r("poll");
  // The child prints this after hooking INT 23h, so the signal cannot arrive before the hook is in
  // place.
  EXPECT_EQ(r.read_line(), "polling");
  // To the main thread itself: a process-directed signal may land on a
  // sanitizer's helper thread, which holds it back.
  syscall(SYS_tgkill, r.pid, r.pid, SIGTERM);
  EXPECT_EQ(r.read_line(), "break");
  int st = r.wait_status();
  ASSERT_TRUE(WIFEXITED(st));
  // The hook returns with carry set, which ends the program: 128 + 15 = 143.
  EXPECT_EQ(WEXITSTATUS(st), 128 + SIGTERM);
}

// At a terminal, as a person uses it: CTRL-C is shown as DOS shows it, so
// what follows starts on a line of its own, and the terminal is left as it
// was found.
TEST(ConsoleProgram, CtrlCAtATerminalIsShownAndTheTerminalIsRestored) {
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  // The child runs on the slave while the test types and reads at the master. The test keeps its
  // own slave descriptor open so that it can still query the settings after the child has exited.
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios before{};
  ASSERT_EQ(tcgetattr(slave, &before), 0);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, slave, 0);
  posix_spawn_file_actions_adddup2(&fa, slave, 1);
  posix_spawn_file_actions_addclose(&fa, master);
  char* argv[] = {const_cast<char*>(KEYS_PROGRAM), const_cast<char*>("poll"), nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, KEYS_PROGRAM, &fa, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  std::string out;
  // Collects output in `out` across calls, so text that came with an earlier read is found at
  // once. The 100 ms poll lets the 20 s deadline be checked even when the child is silent.
  auto read_until = [&](const std::string& text) {
    auto end = std::chrono::steady_clock::now() + 20s;
    while (out.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 100) != 1) continue;
      char buf[256];
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, std::size_t(n));
    }
    return out.find(text) != std::string::npos;
  };
  ASSERT_TRUE(read_until("polling")) << out;
  ASSERT_EQ(write(master, "\x03", 1), 1);
  EXPECT_TRUE(read_until("break")) << out;
  std::string lines = out;  // the terminal may turn a line feed into CR LF
  std::erase(lines, '\r');
  EXPECT_NE(lines.find("^C\nbreak"), std::string::npos) << out;
  int st = 0;
  waitpid(pid, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 128 + SIGINT);

  termios after{};
  ASSERT_EQ(tcgetattr(slave, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  close(slave);
  close(master);
}

}  // namespace
