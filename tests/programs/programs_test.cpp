// echo_server and dns_client as processes on the real resident stack, the
// virtual LAN confined to loopback; their peers are on 127.0.0.1.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peers.h"
#include "pattern.h"
#include "process.h"
#include "scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// A SOCKET.CFG for the virtual LAN whose resolver is the tests' own
// responder, reached at the host alias through PC_DNS_PORT.
const char* const kConfig =
    "IP 10.0.2.15\r\n"
    "SUBNET 255.255.255.0\r\n"
    "GW 10.0.2.2\r\n"
    "DNS1 10.0.2.2\r\n"
    "echohost 10.1.2.3\r\n";

// A program's current folder, with its SOCKET.CFG when given one.
class Folder : public ScratchDir {
 public:
  explicit Folder(const char* config) : ScratchDir("programs_test") {
    if (config != nullptr) write("SOCKET.CFG", config);
  }
};

// Waits until the program's output holds text (or the limit passes).
bool wait_for(Process& p, const std::string& text, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (p.out().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Sends data while reading the echo, so neither side's window stalls.
std::string echo_through(uint16_t port, const std::string& data) {
  rt::Fd fd = rt::tcp_connect(port);
  if (fd.get() < 0) return "connect failed";
  std::string back;
  std::thread reader([&] { back = rt::recv_upto(fd.get(), data.size(), 20000); });
  rt::send_all(fd.get(), data);
  reader.join();
  return back;
}

std::vector<std::string> echo_env(uint16_t port) {
  return {"PC_ISOLATE=1", "PC_FORWARD=tcp:127.0.0.1:" + std::to_string(port) + ":7", "NO_COLOR=1"};
}

TEST(EchoServer, EchoesTwoClientsInTurnAndEndsOnEscape) {
  Folder dir(kConfig);
  uint16_t port = rt::free_port();
  Process p(ECHO_SERVER_BIN, {}, echo_env(port), dir.path());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(wait_for(p, "Listening on port 7 ")) << p.out() << p.err();

  std::string small = pattern(3000, 1);
  EXPECT_EQ(echo_through(port, small), small);
  ASSERT_TRUE(wait_for(p, "Peer disconnected")) << p.out();

  std::string big = pattern(1 << 20, 7);
  EXPECT_TRUE(echo_through(port, big) == big) << "1 MiB not echoed intact";
  ASSERT_TRUE(wait_for(p, "Total bytes echoed is 1048576")) << p.out().substr(p.out().size() - 200);
  // listening again after the second client, before Escape
  auto end = std::chrono::steady_clock::now() + 20s;
  for (;;) {
    std::string o = p.out();
    std::size_t at = o.find("Total bytes echoed is 1048576");
    if (o.find("Listening on port 7 ", at) != std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), end) << o.substr(o.size() - 200);
    std::this_thread::sleep_for(5ms);
  }

  p.type("\x1b");
  EXPECT_EQ(p.wait(), 0) << p.err();
  std::string out = p.out();
  EXPECT_EQ(out.rfind("\r\nEcho Server", 0), 0u) << out.substr(0, 80);
  EXPECT_NE(out.find("\r\n\nMaximum sockets available: 4"), std::string::npos);
  EXPECT_NE(out.find("\n\rLocal IP: 10.0.2.15   Port: 7    Queue: 3\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\rEcho Server: Connected with IP 10.0.2.2  Port "), std::string::npos);
  EXPECT_NE(out.find("\rEcho Server: Total bytes echoed is 3000\r\nEcho Server: Peer disconnected\a"),
            std::string::npos);
  // the second client starts again from 0
  std::size_t second = out.find("Connected with IP", out.find("3000"));
  ASSERT_NE(second, std::string::npos);
  EXPECT_NE(out.find("\r\nEcho Server: Total bytes echoed is 0", second), std::string::npos);
  EXPECT_TRUE(out.ends_with("\r\n\nEcho Server: Listening on port 7 \r\n")) << out.substr(out.size() - 80);
}

TEST(EchoServer, OtherKeysAreSwallowedAndEscapeWhileConnectedEnds) {
  Folder dir(kConfig);
  uint16_t port = rt::free_port();
  Process p(ECHO_SERVER_BIN, {}, echo_env(port), dir.path());
  ASSERT_TRUE(wait_for(p, "Listening on port 7 ")) << p.out() << p.err();
  p.type("x");
  rt::Fd fd = rt::tcp_connect(port);
  ASSERT_GE(fd.get(), 0);
  ASSERT_TRUE(rt::send_all(fd.get(), "hello"));
  EXPECT_EQ(rt::recv_upto(fd.get(), 5), "hello");
  ASSERT_TRUE(wait_for(p, "Total bytes echoed is 5"));
  p.type("q\x1b");
  EXPECT_EQ(p.wait(), 0) << p.err();
  std::string out = p.out();
  EXPECT_TRUE(out.ends_with("Total bytes echoed is 5\r\n\nEcho Server: Listening on port 7 \r\n"))
      << out.substr(out.size() - 100);
  EXPECT_EQ(out.find("Peer disconnected"), std::string::npos);
}

TEST(EchoServer, EscapeWhileListeningEnds) {
  Folder dir(kConfig);
  Process p(ECHO_SERVER_BIN, {}, echo_env(rt::free_port()), dir.path());
  ASSERT_TRUE(wait_for(p, "Listening on port 7 ")) << p.out() << p.err();
  p.type("\x1b");
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_TRUE(p.out().ends_with("\r\n\nEcho Server: Listening on port 7 \r\n"));
}

// How the server was left before the signal: listening fresh, after a
// client that closed, after one that reset in the middle of its echo.
enum class Before { Fresh, ClientClosed, ClientReset };

struct SignalCase {
  const char* name;
  int sig;
  Before before;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class EchoServerSignal : public ::testing::TestWithParam<SignalCase> {};

// A listening server has nothing left to deliver: a shell's kill, CTRL-C or
// a hang-up ends it at once (the bound is generous for a loaded machine;
// an exit that waits out a quiet time or a sleeping poll takes longer).
TEST_P(EchoServerSignal, EndsPromptlyWhenNothingIsLeftToDeliver) {
  const SignalCase& c = GetParam();
  Folder dir(kConfig);
  uint16_t port = rt::free_port();
  Process p(ECHO_SERVER_BIN, {}, echo_env(port), dir.path());
  p.close_input();  // as from a script: input from /dev/null
  ASSERT_TRUE(wait_for(p, "Listening on port 7 ")) << p.out() << p.err();
  if (c.before == Before::ClientClosed) {
    EXPECT_EQ(echo_through(port, "hello"), "hello");
  } else if (c.before == Before::ClientReset) {
    rt::Fd fd = rt::tcp_connect(port);
    ASSERT_GE(fd.get(), 0);
    ASSERT_TRUE(rt::send_all(fd.get(), pattern(200000, 4)));
    EXPECT_FALSE(rt::recv_upto(fd.get(), 1000).empty());
    linger l{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
  if (c.before != Before::Fresh) {
    ASSERT_TRUE(wait_for(p, "Peer disconnected")) << p.out().substr(p.out().size() - 200);
    auto end = std::chrono::steady_clock::now() + 20s;
    while (!p.out().ends_with("Listening on port 7 ") && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(5ms);
  }
  // the network thread asleep in its poll, the program in its halt
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(p.running()) << p.err();
  auto start = std::chrono::steady_clock::now();
  p.signal(c.sig);
  EXPECT_EQ(p.wait(10s), 128 + c.sig) << p.err();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms to end";
}

INSTANTIATE_TEST_SUITE_P(
    Listening, EchoServerSignal,
    ::testing::Values(SignalCase{"SigtermFresh", SIGTERM, Before::Fresh},
                      SignalCase{"SigintFresh", SIGINT, Before::Fresh},
                      SignalCase{"SighupFresh", SIGHUP, Before::Fresh},
                      SignalCase{"SigtermAfterAClientClosed", SIGTERM, Before::ClientClosed},
                      SignalCase{"SigintAfterAClientReset", SIGINT, Before::ClientReset}),
    [](const auto& info) { return std::string(info.param.name); });

// A client that sends and never reads fills every window between it and the
// server; the stack must still leave the program the CPU, so a SIGTERM
// (a shell's kill) is taken and ends it.
TEST(EchoServer, SigtermEndsItWhileAClientNeverReads) {
  Folder dir(kConfig);
  uint16_t port = rt::free_port();
  Process p(ECHO_SERVER_BIN, {}, echo_env(port), dir.path());
  p.close_input();  // as from a script: input from /dev/null
  ASSERT_TRUE(wait_for(p, "Listening on port 7 ")) << p.out() << p.err();
  rt::Fd fd = rt::tcp_connect(port);
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK), 0);
  std::string chunk = pattern(1 << 16, 9);
  // Send until nothing more goes for a second: every queue is full.
  auto quiet_since = std::chrono::steady_clock::now();
  auto give_up = quiet_since + 30s;
  while (std::chrono::steady_clock::now() - quiet_since < 1s &&
         std::chrono::steady_clock::now() < give_up) {
    if (::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0)
      quiet_since = std::chrono::steady_clock::now();
    else
      std::this_thread::sleep_for(5ms);
  }
  // The stack's retransmissions and probes into the full windows start a
  // while after: the state the report was in.
  std::this_thread::sleep_for(4s);
  ASSERT_TRUE(p.running()) << p.err();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 128 + SIGTERM) << p.err();
}

// CPU time (user and system) the process has used so far, from /proc.
std::chrono::milliseconds cpu_time(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::size_t at = stat.rfind(')');
  if (at == std::string::npos) return {};
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  return std::chrono::milliseconds((utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK));
}

// While every window between a never-reading client and the server is shut,
// nothing can move, so neither the program nor the stack may spin; once the
// client reads, the stream goes on, every byte in order.
// The counter's screen writes are merged while data streams: a SIGTERM in
// the middle still leaves every count on the screen, whole and in order, up
// to one at least as high as what the client had back.
TEST(EchoServer, KilledMidStreamItsScreenEndsWithTheLastCount) {
  Folder dir(kConfig);
  uint16_t port = rt::free_port();
  Process p(ECHO_SERVER_BIN, {}, echo_env(port), dir.path());
  p.close_input();
  ASSERT_TRUE(wait_for(p, "Listening on port 7 ")) << p.out() << p.err();
  rt::Fd fd = rt::tcp_connect(port);
  ASSERT_GE(fd.get(), 0);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::string chunk = pattern(1 << 16, 5);
    while (!stop.load() && ::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
    }
  });
  std::size_t back = 0;
  char b[65536];
  while (back < (4u << 20) && rt::readable(fd.get(), 20000)) {
    ssize_t n = ::recv(fd.get(), b, sizeof b, 0);
    if (n <= 0) break;
    back += std::size_t(n);
  }
  ASSERT_GE(back, 4u << 20) << p.err();
  p.signal(SIGTERM);
  int status = p.wait(20s);
  stop = true;
  ::shutdown(fd.get(), SHUT_RDWR);
  sender.join();
  EXPECT_EQ(status, 128 + SIGTERM) << p.err();

  const std::string out = p.out();
  const std::string first = "\r\nEcho Server: Total bytes echoed is 0";
  const std::string count = "\rEcho Server: Total bytes echoed is ";
  std::size_t at = out.find(first);
  ASSERT_NE(at, std::string::npos) << out;
  at += first.size();
  unsigned long last = 0;
  std::size_t counts = 0;
  while (at < out.size()) {
    ASSERT_EQ(out.compare(at, count.size(), count), 0)
        << "after " << counts << " counts: \"" << out.substr(at, 80) << '"';
    at += count.size();
    std::size_t digits = 0;
    while (at + digits < out.size() && std::isdigit(static_cast<unsigned char>(out[at + digits])))
      ++digits;
    ASSERT_GT(digits, 0u) << "a count without its number";
    unsigned long n = std::stoul(out.substr(at, digits));
    ASSERT_GT(n, last) << "the counts go back";
    last = n;
    ++counts;
    at += digits;
  }
  EXPECT_GE(last, back) << "the screen's last count is below what the client had back";
}

TEST(EchoServer, ANeverReadingClientCostsNoCpuAndThenGetsEveryByte) {
  Folder dir(kConfig);
  uint16_t port = rt::free_port();
  Process p(ECHO_SERVER_BIN, {}, echo_env(port), dir.path());
  p.close_input();
  ASSERT_TRUE(wait_for(p, "Listening on port 7 ")) << p.out() << p.err();
  rt::Fd fd = rt::tcp_connect(port);
  ASSERT_GE(fd.get(), 0);
  ASSERT_EQ(::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK), 0);
  // more than every buffer on the way holds (the host's loopback ones grow
  // to megabytes)
  const std::string data = pattern(32 << 20, 11);
  std::size_t sent = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  auto give_up = quiet_since + 60s;
  while (std::chrono::steady_clock::now() - quiet_since < 1s) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the windows never filled";
    ASSERT_LT(sent, data.size()) << "the windows never filled";
    std::size_t chunk = std::min<std::size_t>(data.size() - sent, 1 << 16);
    ssize_t n = ::send(fd.get(), data.data() + sent, chunk, MSG_NOSIGNAL);
    if (n > 0) {
      sent += std::size_t(n);
      quiet_since = std::chrono::steady_clock::now();
    } else {
      std::this_thread::sleep_for(5ms);
    }
  }
  // the stack's probes into the shut windows begin a few seconds in
  std::this_thread::sleep_for(3s);
  auto cpu0 = cpu_time(p.pid());
  auto wall0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(2s);
  auto cpu = cpu_time(p.pid()) - cpu0;
  auto wall = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - wall0);
  EXPECT_LT(cpu * 10, wall * 3) << cpu.count() << " ms of CPU in " << wall.count()
                                << " ms while nothing could move";
  ASSERT_TRUE(p.running()) << p.err();

  ASSERT_EQ(::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK), 0);
  ::shutdown(fd.get(), SHUT_WR);
  std::string back;
  char b[65536];
  while (back.size() < sent && rt::readable(fd.get(), 20000)) {
    ssize_t n = ::recv(fd.get(), b, sizeof b, 0);
    if (n <= 0) break;
    back.append(b, std::size_t(n));
  }
  ASSERT_EQ(back.size(), sent);
  EXPECT_TRUE(back.compare(0, sent, data, 0, sent) == 0) << "the echo is not intact";
  EXPECT_TRUE(wait_for(p, "Peer disconnected")) << p.out().substr(p.out().size() - 200);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait(10s), 128 + SIGTERM) << p.err();
}

// A client that sends everything and then shuts its sending side (nc -N)
// gets the whole echo, then the end of the stream.
TEST(EchoServer, HalfClosingClientGetsTheWholeEchoThenTheEnd) {
  Folder dir(kConfig);
  uint16_t port = rt::free_port();
  Process p(ECHO_SERVER_BIN, {}, echo_env(port), dir.path());
  ASSERT_TRUE(wait_for(p, "Listening on port 7 ")) << p.out() << p.err();
  std::string data = pattern(1 << 20, 5);
  rt::Fd fd = rt::tcp_connect(port);
  ASSERT_GE(fd.get(), 0);
  std::string back;
  bool eof = false;
  std::thread reader([&] {
    char b[65536];
    for (;;) {
      if (!rt::readable(fd.get(), 20000)) return;
      ssize_t n = ::recv(fd.get(), b, sizeof b, 0);
      if (n <= 0) {
        eof = n == 0;
        return;
      }
      back.append(b, std::size_t(n));
    }
  });
  ASSERT_TRUE(rt::send_all(fd.get(), data));
  ::shutdown(fd.get(), SHUT_WR);
  reader.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echo is not intact";
  EXPECT_TRUE(eof) << "no end of stream after the echo";
  EXPECT_TRUE(wait_for(p, "Total bytes echoed is 1048576\r\nEcho Server: Peer disconnected"))
      << p.out().substr(p.out().size() - 200);
  p.type("\x1b");
  EXPECT_EQ(p.wait(), 0) << p.err();
}

// Ten clients at once on a server that takes one at a time and queues 3:
// those beyond its queue wait in the stack and are served in turn, none
// reset with nothing echoed.
TEST(EchoServer, TenClientsAtOnceAreEachServedInTurn) {
  Folder dir(kConfig);
  uint16_t port = rt::free_port();
  Process p(ECHO_SERVER_BIN, {}, echo_env(port), dir.path());
  ASSERT_TRUE(wait_for(p, "Listening on port 7 ")) << p.out() << p.err();
  constexpr int kClients = 10;
  std::vector<std::string> back(kClients);
  std::vector<int> eof(kClients, 0);  // not vector<bool>: each thread writes its own
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      rt::Fd fd = rt::tcp_connect(port);
      if (fd.get() < 0) return;
      std::string data = "client " + std::to_string(i) + " " + pattern(2000, unsigned(i));
      if (!rt::send_all(fd.get(), data)) return;
      ::shutdown(fd.get(), SHUT_WR);
      char b[4096];
      for (;;) {
        if (!rt::readable(fd.get(), 60000)) return;
        ssize_t n = ::recv(fd.get(), b, sizeof b, 0);
        if (n <= 0) {
          eof[std::size_t(i)] = n == 0;
          return;
        }
        back[std::size_t(i)].append(b, std::size_t(n));
      }
    });
  }
  for (auto& t : clients) t.join();
  for (int i = 0; i < kClients; ++i) {
    std::string data = "client " + std::to_string(i) + " " + pattern(2000, unsigned(i));
    EXPECT_TRUE(back[std::size_t(i)] == data)
        << "client " << i << " got " << back[std::size_t(i)].size() << " of " << data.size();
    EXPECT_TRUE(eof[std::size_t(i)]) << "client " << i << ": no orderly end";
  }
  p.type("\x1b");
  EXPECT_EQ(p.wait(), 0);
  std::string out = p.out();
  std::size_t served = 0;
  for (std::size_t at = out.find("Peer disconnected"); at != std::string::npos;
       at = out.find("Peer disconnected", at + 1))
    ++served;
  EXPECT_EQ(served, std::size_t(kClients));
}


std::size_t count_of(const std::string& s, const std::string& text) {
  std::size_t n = 0;
  for (std::size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
  return n;
}

// How a client leaves in the middle of a stream.
struct LeaveCase {
  const char* name;
  bool reads;  // reads the echo as it comes, else never reads it until its send blocks
  bool reset;  // closes with SO_LINGER 0 (as nc on CTRL-C or a killed client does)
};

void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

void leave_mid_stream(uint16_t port, const LeaveCase& c) {
  rt::Fd fd = rt::tcp_connect(port);
  ASSERT_GE(fd.get(), 0);
  std::atomic<bool> done{false};
  std::thread reader;
  if (c.reads)
    reader = std::thread([&] {
      char b[65536];
      while (!done.load() && (!rt::readable(fd.get(), 50) || ::recv(fd.get(), b, sizeof b, 0) > 0)) {
      }
    });
  const std::string chunk = pattern(16384, 3);
  auto until = std::chrono::steady_clock::now() + 500ms;
  for (;;) {
    pollfd w{fd.get(), POLLOUT, 0};
    // never-reading: on until the send has been blocked a whole second
    if (::poll(&w, 1, c.reads ? 100 : 1000) != 1) break;
    if (::send(fd.get(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN)
      break;
    if (c.reads && std::chrono::steady_clock::now() > until) break;
  }
  done.store(true);
  if (reader.joinable()) reader.join();
  if (c.reset) {
    linger l{1, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  }
}

class EchoServerClientLeaves : public ::testing::TestWithParam<LeaveCase> {};

// The server runs with the signal dispositions a shell gives it (SIGPIPE
// at its default). Each abrupt end is that connection's end only: "Peer
// disconnected" comes within seconds, and the next client is served.
TEST_P(EchoServerClientLeaves, EndsThatConnectionOnlyAndServesTheNext) {
  const LeaveCase& c = GetParam();
  Folder dir(kConfig);
  uint16_t port = rt::free_port();
  Process p(ECHO_SERVER_BIN, {}, echo_env(port), dir.path());
  ASSERT_TRUE(wait_for(p, "Listening on port 7 ")) << p.out() << p.err();
  for (std::size_t round = 1; round <= 2; ++round) {
    leave_mid_stream(port, c);
    auto end = std::chrono::steady_clock::now() + 15s;
    while (count_of(p.out(), "Peer disconnected") < round && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(10ms);
    ASSERT_EQ(count_of(p.out(), "Peer disconnected"), round)
        << "round " << round << "; exit " << p.wait(1ms) << "\n" << p.out().substr(p.out().size() - 200);
  }
  EXPECT_EQ(echo_through(port, "hello"), "hello");
  p.type("\x1b");
  EXPECT_EQ(p.wait(), 0) << p.err();
}

INSTANTIATE_TEST_SUITE_P(
    Abruptly, EchoServerClientLeaves,
    ::testing::Values(LeaveCase{"ResetsWhileReadingTheEcho", true, true},
                      LeaveCase{"NeverReadsThenCloses", false, false},
                      LeaveCase{"NeverReadsThenResets", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct FatalCase {
  const char* name;
  const char* config;  // nullptr: no SOCKET.CFG
  const char* stack;
  const char* message;
  const char* err;  // all of stderr
};

void PrintTo(const FatalCase& c, std::ostream* os) { *os << c.name; }

class EchoServerFatal : public ::testing::TestWithParam<FatalCase> {};

TEST_P(EchoServerFatal, EndsWithOneMessageAndStatus1) {
  const FatalCase& c = GetParam();
  Folder dir(c.config);
  Process p(ECHO_SERVER_BIN, {},
            {"PC_ISOLATE=1", "PC_FORWARD=", std::string("PC_STACK=") + c.stack}, dir.path());
  EXPECT_EQ(p.wait(), 1);
  std::string out = p.out();
  EXPECT_TRUE(out.ends_with(c.message)) << out;
  EXPECT_EQ(out.find("Maximum sockets"), std::string::npos);
  EXPECT_EQ(p.err(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Start, EchoServerFatal,
    ::testing::Values(
        FatalCase{"NoStack", kConfig, "off",
                  "\r\nFATAL: Can't initialize TCP protocol stack.\a\r\n", ""},
        FatalCase{"NoConfig", nullptr, "0x61", "\r\nFATAL: Error in SOCKET.CFG.\a\r\n",
                  "\r\nSOCKET.CFG: cannot be opened in the current folder\r\n"},
        // the text on stdout stays; where the mistake is goes to stderr
        FatalCase{"TypoInConfig", "IP 10.0.2.15\r\nGW 10.0.2.2\r\nDNS1 10.0.2.l\r\n", "0x61",
                  "\r\nFATAL: Error in SOCKET.CFG.\a\r\n",
                  "\r\nSOCKET.CFG line 3: \"10.0.2.l\" is not an address (after DNS1)\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct DnsCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  const char* ends_with;
  bool dns_traffic;
};

void PrintTo(const DnsCase& c, std::ostream* os) { *os << c.name; }

class DnsClient : public ::testing::TestWithParam<DnsCase> {};

TEST_P(DnsClient, Resolves) {
  const DnsCase& c = GetParam();
  rt::DnsResponder dns(std::map<std::string, std::vector<std::string>>{{"printer.example", {"192.0.2.5"}}});
  Folder dir(kConfig);
  Process p(DNS_CLIENT_BIN, c.args,
            {"PC_ISOLATE=1", "PC_FORWARD=", "PC_DNS_PORT=" + std::to_string(dns.port())}, dir.path());
  EXPECT_EQ(p.wait(30s), c.status);
  std::string out = p.out();
  EXPECT_EQ(out.rfind("\r\nDNS Client ", 0), 0u) << out;
  EXPECT_TRUE(out.ends_with(c.ends_with)) << out;
  EXPECT_EQ(dns.queries() > 0, c.dns_traffic) << dns.queries();
}

const std::string k29(29, 'a');
const std::string k30(30, 'a');

INSTANTIATE_TEST_SUITE_P(
    Names, DnsClient,
    ::testing::Values(
        DnsCase{"NoArgument", {}, 1, "\r\nFATAL: Host name missing.\a\r\n", false},
        DnsCase{"EmptyArgument", {""}, 1, "\r\nFATAL: Host name missing.\a\r\n", false},
        DnsCase{"ThirtyCharacters", {k30}, 1, "\r\nFATAL: Host name too long.\a\r\n", false},
        DnsCase{"TwentyNineCharactersUnknown", {k29}, 0,
                "\r\nFATAL: Unknown hostname.\a\r\n", true},
        DnsCase{"DottedAddress", {"192.168.1.1"}, 0, "\r\nDNS Client: IP = 192.168.1.1 \r\n", false},
        DnsCase{"ConfigHostAnyCase", {"EchoHost"}, 0, "\r\nDNS Client: IP = 10.1.2.3 \r\n", false},
        DnsCase{"ThroughTheResolver", {"printer.example"}, 0,
                "\r\nDNS Client: IP = 192.0.2.5 \r\n", true},
        DnsCase{"UnknownName", {"nosuch.example"}, 0, "\r\nFATAL: Unknown hostname.\a\r\n", true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DnsClientText, PrintsTheLocalAddressBeforeResolving) {
  Folder dir(kConfig);
  Process p(DNS_CLIENT_BIN, {"10.9.8.7"}, {"PC_ISOLATE=1", "PC_FORWARD="}, dir.path());
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(p.out().find("\r\n\nMaximum sockets available: 4\r\n\n\rLocal IP: 10.0.2.15\n\r"
                         "\r\nDNS Client: Resolving name: 10.9.8.7\r\nDNS Client: IP = 10.9.8.7 \r\n"),
            std::string::npos)
      << p.out();
}

// A host port another program holds: said once, naming the forward, even
// though SOCKET.CFG's address sets the forwards up a second time; the
// program runs on without it.
TEST(DnsClientText, AForwardWhosePortIsHeldIsSaidOnceAndTheProgramRunsOn) {
  Folder dir("IP 10.0.2.44\r\n");
  rt::TcpServer holder([](int) {});
  const std::string forward = "tcp:127.0.0.1:" + std::to_string(holder.port()) + ":7";
  Process p(DNS_CLIENT_BIN, {"10.9.8.7"}, {"PC_ISOLATE=1", "PC_FORWARD=" + forward}, dir.path());
  EXPECT_EQ(p.wait(), 0) << p.err();
  EXPECT_NE(p.out().find("\r\nDNS Client: IP = 10.9.8.7 \r\n"), std::string::npos) << p.out();
  EXPECT_EQ(p.err(), "resident: forward " + forward +
                         ": host port in use by another program; running without it "
                         "(PC_FORWARD sets the forwards)\n");
}

}  // namespace
