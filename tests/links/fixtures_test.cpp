// The test fixtures end what they start, on every path.
#include <signal.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "../resident/peers.h"
#include "faulty_wire.h"
#include "kernel_peer.h"
#include "process.h"
#include "vde_switch.h"

namespace {

using namespace std::chrono_literals;
using namespace vdetest;

// Signal 0 sends nothing and only asks whether the process can be signalled. The pid > 0 guard
// matters because kill(0, 0) means the caller's own process group and would succeed. A child that
// has ended but was not reaped still counts as alive, so the checks after each block also need it
// to have been reaped.
bool alive(pid_t pid) { return pid > 0 && kill(pid, 0) == 0; }

// A port whose last connection lingers in TIME_WAIT (the listening side
// closed first) cannot be bound by slirp's redirect: free_port must not
// offer it.
TEST(Fixtures, APortInTimeWaitIsNotFree) {
  rt::Fd l(socket(AF_INET, SOCK_STREAM, 0));
  int one = 1;
  setsockopt(l.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = rt::loopback(0);
  ASSERT_EQ(bind(l.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(l.get(), 1), 0);
  std::uint16_t port = rt::bound_port(l.get());
  rt::Fd c(rt::tcp_connect(port));
  ASSERT_GE(c.get(), 0);
  rt::Fd s(accept(l.get(), nullptr, nullptr));
  ASSERT_GE(s.get(), 0);
  s.reset();  // this side closes first: its end of the connection waits
  char b;
  ASSERT_EQ(recv(c.get(), &b, 1, 0), 0);
  c.reset();
  l.reset();
  EXPECT_FALSE(rt::port_is_free(port));
}

TEST(Fixtures, ClosedInputReachesTheProgramWhateverStartedAfterIt) {
  // A program started later must not hold the first one's input open.
  Process cat(find_program("cat"), {}, {});
  // Still running when cat is waited for: had it inherited the write end of cat's input, cat would
  // see no end of input and the 5 s wait would run out.
  Process sleeper(find_program("sleep"), {"30"}, {});
  ASSERT_TRUE(cat.started() && sleeper.started());
  cat.type("line\n");
  cat.close_input();
  EXPECT_EQ(cat.wait(5s), 0);
  EXPECT_EQ(cat.out(), "line\n");
}

TEST(Fixtures, ASwitchEndsWithItsFixtureAndTakesItsFolder) {
  // Copied out of the block, because the checks that matter run after the fixture's destructor.
  pid_t pid;
  std::string dir;
  {
    VdeSwitch sw;
    ASSERT_TRUE(sw.ok()) << sw.failure();
    pid = sw.pid();
    dir = sw.dir();
    EXPECT_TRUE(alive(pid));
    EXPECT_TRUE(std::filesystem::exists(dir + "/ctl"));
  }
  EXPECT_FALSE(alive(pid));
  // Looks at the parent of dir, so the folder made around the switch's own must be gone too.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(dir).parent_path()));
}

TEST(Fixtures, AFaultyWireEndsWithItsFixture) {
  pid_t filter, left, right;
  {
    FaultyWire wire;
    ASSERT_TRUE(wire.ok()) << wire.failure();
    filter = wire.filter_pid();
    left = wire.left().pid();
    right = wire.right().pid();
    EXPECT_TRUE(alive(filter) && alive(left) && alive(right));
  }
  EXPECT_FALSE(alive(filter));
  EXPECT_FALSE(alive(left));
  EXPECT_FALSE(alive(right));
}

TEST(Fixtures, TheKernelPeersNamespaceEndsWithItsFixture) {
  if (auto why = KernelPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  pid_t pid;
  {
    KernelPeer peer;
    ASSERT_TRUE(peer.ok()) << peer.failure();
    pid = peer.lan().pid();
    std::string links, routes;
    ASSERT_EQ(peer.run({"ip", "-o", "link"}, &links), 0) << links;
    ASSERT_EQ(peer.run({"ip", "-4", "route", "show", "table", "all"}, &routes), 0) << routes;
    // Only loopback and the tap, and no way out of the namespace.
    EXPECT_NE(links.find(": lo:"), std::string::npos) << links;
    EXPECT_NE(links.find(std::string(": ") + KernelPeer::kTap + ":"), std::string::npos) << links;
    // With -o each link takes one line, so two line ends mean two links; with the two names found
    // above, that rules out a third.
    EXPECT_EQ(std::count(links.begin(), links.end(), '\n'), 2) << links;
    EXPECT_EQ(routes.find("default"), std::string::npos) << routes;
    EXPECT_NE(routes.find("10.0.2.0/24 dev vde0"), std::string::npos) << routes;
  }
  // The switch was the namespace's only process: both are gone.
  EXPECT_FALSE(alive(pid));
}

}  // namespace
