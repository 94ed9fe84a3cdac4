// A call that ends under a running program: the provider (Debian's slirp)
// killed, or the modem program itself, mid-transfer or idle, over SLIP and
// PPP. The program must neither abort nor keep a dead connection: the
// line's end is a lost carrier, its connection ends at once and it goes on
// as after a peer's reset.
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modem_program.h"
#include "peers.h"

namespace {

constexpr const char* kConfig =
    "IP 10.0.2.15\r\nSUBNET 255.255.255.0\r\nGW 10.0.2.2\r\nDNS1 10.0.2.3\r\n";

struct Case {
  const char* name;
  const char* link;   // slip or ppp
  bool kill_modem;    // the modem program, else slirp under it
  int signal;
  bool busy;          // data flowing when it happens
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CallEnd : public ::testing::TestWithParam<Case> {};

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

pid_t child_of(pid_t parent) {
  std::string tasks = "/proc/" + std::to_string(parent) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    std::ifstream kids(t.path() / "children");
    pid_t k = 0;
    if (kids >> k) return k;
  }
  return 0;
}

// A call through the modem program to slirp, and echo_server over it with
// one client connected through slirp's redirect.
struct Call {
  explicit Call(const char* link) : ppp(std::string(link) == "ppp") {
    std::ofstream(site.path + "/.slirprc")
        << "dns 127.0.0.1\nhost addr 127.0.0.1\nredir " << redirect << " 7\n";
    std::ofstream(site.path + "/SOCKET.CFG") << kConfig;
    modem = std::make_unique<ModemProgram>(std::vector<std::string>{
        std::string("PC_MODEM_BOOK=5551212=exec:slirp-fullbolt") + (ppp ? " ppp" : ""),
        "HOME=" + site.path});
    Process dial(MODEMRUN_PATH, {"/c:1", "/b:38400", "/f:" ISP_SCRIPT},
                 {"PC_COM1=" + modem->link, "PC_STACK=off", "NO_COLOR=1"});
    EXPECT_EQ(dial.wait(30s), 0) << dial.out() << dial.err();
    echo = std::make_unique<Process>(
        ECHO_SERVER_BIN, std::vector<std::string>{},
        std::vector<std::string>{"HOME=" + site.path, "PC_ISOLATE=1", "NO_COLOR=1",
                                 std::string("PC_LINK=") + link + ":COM1:38400",
                                 "PC_COM1=" + modem->link},
        site.path);
  }
  // True once the client's line came back.
  bool connect() {
    if (!eventually([&] { return echo->out().find("Listening on port 7 ") != std::string::npos; },
                    20s))
      return false;
    // slirp's redirect answers once the line is up (PPP negotiates first)
    return eventually(
        [&] {
          client = rt::tcp_connect(redirect);
          if (client.get() < 0 || !rt::send_all(client.get(), "hello\n")) return false;
          return rt::recv_upto(client.get(), 6, 3000) == "hello\n";
        },
        20s);
  }
  bool ppp;
  TempDir site;
  std::uint16_t redirect = rt::free_port();
  std::unique_ptr<ModemProgram> modem;
  std::unique_ptr<Process> echo;
  rt::Fd client;
};

TEST_P(CallEnd, TheConnectionEndsAtOnceAndTheProgramListensAgain) {
  const Case& c = GetParam();
  signal(SIGPIPE, SIG_IGN);  // a program that died must fail the test, not end it
  ASSERT_EQ(access("/usr/bin/slirp-fullbolt", X_OK), 0) << "Debian's slirp package is missing";
  Call call(c.link);
  ASSERT_TRUE(call.connect()) << call.echo->out() << call.echo->err();
  Process& echo = *call.echo;
  rt::Fd& client = call.client;
  ModemProgram& m = *call.modem;
  bool ppp = call.ppp;
  std::atomic<bool> stop{false};
  std::thread flow;
  if (c.busy) {
    flow = std::thread([&] {
      std::string block(1024, 'x');
      char buf[4096];
      while (!stop) {
        ::send(client.get(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (rt::readable(client.get(), 10) && ::recv(client.get(), buf, sizeof buf, 0) <= 0) break;
      }
    });
    EXPECT_TRUE(eventually([&] { return count(echo.out(), "Total bytes echoed is") > 10; }, 20s))
        << "data flows before the call ends";
  }
  std::size_t before = echo.out().size();
  pid_t victim = c.kill_modem ? m.p->pid() : child_of(m.p->pid());
  ASSERT_GT(victim, 0);
  kill(victim, c.signal);
  auto start = std::chrono::steady_clock::now();
  bool again = eventually(
      [&] {
        std::string o = echo.out();
        std::size_t gone = o.find("Peer disconnected", before);
        return gone != std::string::npos && o.find("Listening on port 7 ", gone) != std::string::npos;
      },
      15s);
  stop = true;
  if (flow.joinable()) flow.join();
  EXPECT_TRUE(again) << echo.out().substr(before) << echo.err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "at once, not by a time-out";
  EXPECT_TRUE(echo.running()) << "it goes on: " << echo.err();
  std::string err = echo.err();
  EXPECT_EQ(count(err, "resident: "), 1u) << "one line for the lost carrier: " << err;
  EXPECT_NE(err.find(ppp ? "(lost carrier); the link is down" : "lost its carrier"),
            std::string::npos)
      << err;
  echo.type("\x1b");
  EXPECT_EQ(echo.wait(10s), 0) << echo.err();
}

// A program that ends on a call resets its connections, and the resets
// reach the line before it exits: the host's client is not left waiting.
class ProgramEnd : public ::testing::TestWithParam<const char*> {};

TEST_P(ProgramEnd, ItsClientsConnectionEndsWithIt) {
  signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(access("/usr/bin/slirp-fullbolt", X_OK), 0) << "Debian's slirp package is missing";
  for (bool by_signal : {false, true}) {
    SCOPED_TRACE(by_signal ? "SIGINT" : "Escape");
    Call call(GetParam());
    ASSERT_TRUE(call.connect()) << call.echo->out() << call.echo->err();
    if (by_signal) call.echo->signal(SIGINT);
    else call.echo->type("\x1b");
    EXPECT_EQ(call.echo->wait(10s), by_signal ? 130 : 0) << call.echo->err();
    // what the end left: slirp passes the reset (or FIN) on to our socket
    EXPECT_TRUE(rt::readable(call.client.get(), 5000)) << "still connected after 5 s" << call.echo->err();
    char b;
    EXPECT_LE(::recv(call.client.get(), &b, 1, MSG_DONTWAIT), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, ProgramEnd, ::testing::Values("slip", "ppp"));

// What the provider says before its first packet: its complaint (a port
// redirect it could not set up, here because the port is ours) is shown
// once on stderr, its banner is not.
TEST_P(ProgramEnd, TheProvidersComplaintBeforeItsFirstPacketIsShownOnce) {
  ASSERT_EQ(access("/usr/bin/slirp-fullbolt", X_OK), 0) << "Debian's slirp package is missing";
  rt::TcpServer holder(rt::echo);  // holds the port slirp is told to redirect
  TempDir site;
  std::ofstream(site.path + "/.slirprc")
      << "dns 127.0.0.1\nhost addr 127.0.0.1\nredir " << holder.port() << " 7\n";
  std::ofstream(site.path + "/SOCKET.CFG") << kConfig;
  bool ppp = std::string(GetParam()) == "ppp";
  Process echo(ECHO_SERVER_BIN, {},
               {"HOME=" + site.path, "PC_ISOLATE=1", "NO_COLOR=1",
                std::string("PC_LINK=") + GetParam() + ":COM1",
                std::string("PC_COM1=exec:slirp-fullbolt") + (ppp ? " ppp" : "")},
               site.path);
  const std::string said = "the far side says: Redirection failed: Address already in use\n";
  EXPECT_TRUE(eventually([&] { return echo.err().find(said) != std::string::npos; }, 20s))
      << echo.err();
  echo.type("\x1b");
  EXPECT_EQ(echo.wait(10s), 0) << echo.err();
  std::string err = echo.err();
  EXPECT_EQ(count(err, said), 1u) << err;
  EXPECT_EQ(err.find("Slirp v1.0"), std::string::npos) << "no banner: " << err;
  EXPECT_EQ(count(err, "resident: "), 1u) << err;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, CallEnd,
    ::testing::Values(Case{"SlipSlirpTermBusy", "slip", false, SIGTERM, true},
                      Case{"SlipSlirpKillIdle", "slip", false, SIGKILL, false},
                      Case{"SlipModemIntBusy", "slip", true, SIGINT, true},
                      Case{"SlipModemKillIdle", "slip", true, SIGKILL, false},
                      Case{"PppSlirpKillBusy", "ppp", false, SIGKILL, true},
                      Case{"PppSlirpTermIdle", "ppp", false, SIGTERM, false},
                      Case{"PppModemTermBusy", "ppp", true, SIGTERM, true},
                      Case{"PppModemKillIdle", "ppp", true, SIGKILL, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
