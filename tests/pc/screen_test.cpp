// The screen's merged writes: held until the program waits, and written out
// in order on every way the program ends. Each case runs in a child process
// whose stdout and stderr are one pipe, as a terminal would be.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "console.h"
#include "screen.h"

namespace {

struct Ending {
  std::string out;
  int status = -1;
};

// Runs `body` in a child with the screen installed; what reached the pipe
// and how the child ended.
Ending run_child(const std::function<void()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    close(fds[1]);
    pc::screen::install();
    pc::install_break_signals();
    body();
    _exit(99);  // a body that falls through: what it held is not written
  }
  close(fds[1]);
  Ending e;
  char b[8192];
  ssize_t n;
  while ((n = read(fds[0], b, sizeof b)) > 0) e.out.append(b, std::size_t(n));
  close(fds[0]);
  waitpid(pid, &e.status, 0);
  return e;
}

TEST(Screen, HoldsWritesUntilTheProgramWaits) {
  Ending e = run_child([] {
    std::printf("one");
    std::printf("two");
    if (pc::screen::held() != 6) _exit(1);
    pc::screen::before_wait();
    if (pc::screen::held() != 0) _exit(2);
    std::printf("three");
    _exit(0);  // never written: nothing made it wait or end
  });
  ASSERT_TRUE(WIFEXITED(e.status));
  EXPECT_EQ(WEXITSTATUS(e.status), 0);
  EXPECT_EQ(e.out, "onetwo");
}

// Every way out that is not SIGKILL shows what was written, in its order.
struct EndCase {
  const char* name;
  std::function<void()> end;
  int signal;  // the child's end: a signal, or 0 for an exit with status 0
};

class ScreenEnd : public ::testing::TestWithParam<EndCase> {};

TEST_P(ScreenEnd, ShowsEveryByteInOrder) {
  const EndCase& c = GetParam();
  Ending e = run_child([&] {
    std::printf("one ");
    std::fprintf(stderr, "[a message] ");
    for (int i = 0; i < 2000; ++i) std::printf("%d ", i);  // past the 4 KiB held
    std::printf("end");
    c.end();
  });
  std::string want = "one [a message] ";
  for (int i = 0; i < 2000; ++i) want += std::to_string(i) + " ";
  want += "end";
  EXPECT_TRUE(e.out == want) << e.out.size() << " of " << want.size() << " bytes, ending \""
                             << e.out.substr(e.out.size() > 60 ? e.out.size() - 60 : 0) << '"';
  if (c.signal != 0) {
    ASSERT_TRUE(WIFSIGNALED(e.status) || WIFEXITED(e.status));
    if (WIFSIGNALED(e.status)) EXPECT_EQ(WTERMSIG(e.status), c.signal);
    else EXPECT_EQ(WEXITSTATUS(e.status), 128 + c.signal);
  } else {
    ASSERT_TRUE(WIFEXITED(e.status));
    EXPECT_EQ(WEXITSTATUS(e.status), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ScreenEnd,
    ::testing::Values(
        EndCase{"Finish", [] { pc::screen::finish(); _exit(0); }, 0},
        EndCase{"FatalSignal", [] { raise(SIGABRT); }, SIGABRT},
        // a break never taken, then another: the process ends in the handler
        EndCase{"SecondBreakSignal", [] { raise(SIGTERM); raise(SIGTERM); }, SIGTERM}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
