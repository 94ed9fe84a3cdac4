// Who has a `modem PATH` terminal: the modem that made the link while it
// runs, one program at a time, and nobody once the modem is gone, even
// when the kernel has handed its terminal's number to someone else.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "backends.h"
#include "modem_program.h"
#include "process.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

struct Host : pc::LineHost {
  void line_ready() override {}
  void line_writable() override {}
  void line_status(byte) override {}
  const char* port_name() const override { return "COM1"; }
};

// Types `s` into the line and reads what comes back up to `until`.
std::string say(pc::Line& line, const std::string& s, const std::string& until) {
  for (char c : s) {
    while (line.room() == 0) std::this_thread::sleep_for(1ms);
    line.put(byte(c));
  }
  std::string got;
  eventually([&] {
    byte b;
    while (line.take(b)) got += char(b);
    return got.find(until) != std::string::npos;
  }, 5s);
  return got;
}

std::string target(const std::string& link) {
  std::error_code ec;
  return std::filesystem::read_symlink(link, ec).string();
}

TEST(ModemOwner, OneProgramAtATimeHasTheTerminal) {
  ModemProgram m;
  Host host;
  std::string error;
  auto first = pc::open_device(m.link, &error);
  ASSERT_TRUE(first) << error;
  first->attach(&host);
  EXPECT_EQ(say(*first, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");

  auto second = pc::open_device(m.link, &error);
  EXPECT_FALSE(second);
  EXPECT_EQ(error, m.link + ": the modem's terminal is in use by another program (one at a time)");
  // A program of its own says so in one line and has nothing on the port.
  Process other(MODEMRUN_PATH, {"/c:1", "/f:" + m.dir.path + "/no-such-script"},
                {"PC_COM1=" + m.link, "PC_STACK=off", "NO_COLOR=1"});
  other.wait(20s);
  std::string said = other.err();
  std::string want = "pc: COM1 " + m.link +
                     ": the modem's terminal is in use by another program (one at a time)\n";
  EXPECT_NE(said.find(want), std::string::npos) << said;
  EXPECT_EQ(said.find("pc: COM1", said.find(want) + 1), std::string::npos) << said;
  EXPECT_EQ(say(*first, "ATI\r", "OK\r\n").rfind("ATI\r", 0), 0u) << "the first goes on";

  first.reset();
  auto next = pc::open_device(m.link, &error);
  ASSERT_TRUE(next) << "free again once the first has closed it: " << error;
  next->attach(&host);
  EXPECT_EQ(say(*next, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
}

// A modem killed outright leaves its link and lock. The link's terminal
// number may belong to another program by then (played here by pointing
// the link at a terminal of the test's own): no program opens it, and the
// next modem at PATH replaces the link.
TEST(ModemOwner, AKilledModemsLinkOpensNothingAndTheNextModemReplacesIt) {
  ModemProgram m;
  const std::string lock = m.link + ".lock";
  struct stat st{};
  ASSERT_EQ(stat(lock.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  m.stop(SIGKILL);
  ASSERT_EQ(lstat(m.link.c_str(), &st), 0) << "left behind";

  int someone = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(someone, 0);
  ASSERT_EQ(unlockpt(someone), 0);
  std::string theirs = ptsname(someone);
  ASSERT_EQ(unlink(m.link.c_str()), 0);
  ASSERT_EQ(symlink(theirs.c_str(), m.link.c_str()), 0);
  std::string error;
  EXPECT_FALSE(pc::open_device(m.link, &error));
  EXPECT_NE(error.find(m.link + ": its modem (pid " + std::to_string(m.p->pid()) + ") has ended"),
            std::string::npos)
      << error;

  Process again(MODEM_PATH, {m.link}, {});
  ASSERT_TRUE(
      eventually([&] { return again.err().find(" is /dev/pts/") != std::string::npos; }, 10s))
      << again.err();
  EXPECT_NE(target(m.link), theirs);
  auto line = pc::open_device(m.link, &error);
  ASSERT_TRUE(line) << error;
  Host host;
  line->attach(&host);
  EXPECT_EQ(say(*line, "AT\r", "OK\r\n"), "AT\r\r\nOK\r\n");
  line.reset();

  // A second modem at a PATH whose modem runs is refused; the first keeps it.
  std::string mine = target(m.link);
  Process third(MODEM_PATH, {m.link}, {});
  EXPECT_EQ(third.wait(10s), 1);
  EXPECT_NE(third.err().find("modem: " + m.link + " is another modem's (pid " +
                             std::to_string(again.pid()) + "), which is running"),
            std::string::npos)
      << third.err();
  EXPECT_EQ(target(m.link), mine);
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait(10s), 0);
  EXPECT_NE(lstat(m.link.c_str(), &st), 0) << "link removed";
  EXPECT_NE(lstat(lock.c_str(), &st), 0) << "lock removed";
  close(someone);
}

// Where devpts hands terminals out as 620, group tty (Debian's usual
// mount), the modem's is still its owner's alone. A devpts of its own in a
// mount namespace plays that mount.
TEST(ModemOwner, TheTerminalIsItsOwnersAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a devpts of its own";
  TempDir dir;
  std::string link = dir.path + "/line";
  std::string script =
      "mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts /dev/pts && "
      "mount --bind /dev/pts/ptmx /dev/ptmx && "
      "{ '" MODEM_PATH "' '" + link + "' 2>'" + dir.path + "/err' & } && "
      "i=0; while [ ! -e '" + link + "' ] && [ $i -lt 500 ]; do sleep 0.02; i=$((i+1)); done; "
      "stat -L -c %a '" + link + "'; "
      "kill $!; wait";
  Process p("/usr/bin/unshare", {"--mount", "--", "/bin/sh", "-c", script}, {});
  ASSERT_EQ(p.wait(20s), 0) << p.err();
  EXPECT_EQ(p.out(), "600\n") << p.err();
}

}  // namespace
