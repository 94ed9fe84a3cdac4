// The connection and transfer calls on the real resident stack, the virtual
// LAN confined to loopback: out through the host alias 10.0.2.2 to peers on
// 127.0.0.1, in through host forwards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bios.h"
#include "cfg_dir.h"
#include "dos.h"
#include "harness.h"
#include "machine.h"
#include "pattern.h"
#include "sockint.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Takes the port in host order and converts it here. Port 0 is let through, which one test uses to
// get a destination the library must refuse.
sockaddr_in host_alias(uint16 port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_b1 = 10;
  in.sin_addr.s_b2 = 0;
  in.sin_addr.s_b3 = 2;
  in.sin_addr.s_b4 = 2;
  return in;
}
sockaddr* sa(sockaddr_in& in) { return reinterpret_cast<sockaddr*>(&in); }


// SetUp prepares the configuration and the emulated machine but doesn't start the stack. A test
// first creates its peers or picks a free port, then calls start or listen_on_forward, since
// forwards have to be known when the stack is loaded.
class Real : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("SOCKET.CFG", "IP 10.0.2.15\r\nSUBNET 255.255.255.0\r\nGW 10.0.2.2\r\n");
    dos_ = std::make_unique<pc::Dos>(std::vector<std::string>{}, "P", "");
    bios_ = std::make_unique<pc::Bios>([](std::string_view) {}, false);
    timer_ = std::make_unique<pc::Timer>();
  }

  void start(const std::vector<harness::TcpForward>& forwards = {}) {
    ASSERT_TRUE(harness::load_stack(forwards));
    // The result is the number of socket records: memory_ has room for 12 of 2400 bytes.
    ASSERT_EQ(open_sock_lib(memory_, sizeof memory_), 12);
  }

  void TearDown() override {
    // The library is closed while the stack is still loaded, and only if it was opened, as a test
    // may have failed before that. The machine objects then go in the reverse order of their
    // creation.
    if (sock_lib_initialized != 0) close_sock_lib();
    harness::unload_stack();
    timer_.reset();
    bios_.reset();
    dos_.reset();
  }

  // Gives the library's own record, not a copy, so tests see its state change as the pump runs.
  // The index still works after closesocket, which is how tests check that a record was freed.
  static socket_struct* rec(SOCKET s) { return sock_lib_s_tab[s].get(); }

  // Reads exactly n bytes, blocking.
  static std::string recv_exactly(SOCKET s, std::size_t n) {
    std::string got;
    char b[1024];
    while (got.size() < n) {
      // Asks for no more than is still missing, so bytes beyond n stay queued for the next read.
      // An error ends the loop and the short string then fails the caller's comparison.
      int16 k = recv(s, b, int16(std::min<std::size_t>(sizeof b, n - got.size())), 0);
      if (k < 0) break;
      got.append(b, std::size_t(k));
    }
    return got;
  }

  // Runs the pump until cond holds or the time is up.
  template <typename F>
  static bool pump_until(F cond, std::chrono::milliseconds limit = 5000ms) {
    auto until = Clock::now() + limit;
    // The condition is tested before the clock, so one that already holds returns true without
    // running the pump, and one met by the last round still counts.
    while (!cond()) {
      if (Clock::now() > until) return false;
      yield_to_background(0);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  // A datagram on a non-blocking socket, waited for with the pump running.
  static bool recv_datagram(SOCKET u, std::string* got) {
    char b[1024];
    int16 k = -1;
    bool ok = pump_until([&] {
      sockaddr_in from{};
      int16 len = 16;
      k = recvfrom(u, b, sizeof b, 0, sa(from), &len);
      // Stops on data or on an error other than EWOULDBLOCK, so a real failure is reported at once
      // instead of after the full limit. The outer k tells the two apart below.
      return k >= 0 || global_socket_error != EWOULDBLOCK;
    });
    if (!ok || k < 0) return false;
    got->assign(b, std::size_t(k));
    return true;
  }

  // "ping" from a non-blocking datagram socket to the peer, and its "pong"
  // back to the socket.
  static void ping_pong(SOCKET u, harness::Udp& peer, const char* what) {
    sockaddr_in to = host_alias(peer.port());
    ASSERT_EQ(sendto(u, "ping", 4, 0, sa(to), 16), 4) << global_socket_error;
    std::string got;
    // The peer sees the datagram come from a port on the host side, not from the socket's own
    // port; the reply has to go to that one to find its way back.
    uint16_t nat_port = 0;
    ASSERT_TRUE(peer.recv(&got, &nat_port));
    peer.send("pong", nat_port);
    ASSERT_TRUE(recv_datagram(u, &got)) << what << ", error " << global_socket_error;
    EXPECT_EQ(got, "pong");
  }

  // A connection accepted from a non-blocking listener, within the limit.
  static SOCKET accept_within(SOCKET l, std::chrono::milliseconds limit = 5000ms) {
    SOCKET a = -1;
    // The handle is stored by the condition itself, and pump_until returns as soon as it holds, so
    // a second connection isn't taken by accident. After a timeout a is still -1.
    pump_until([&] { return (a = accept(l, nullptr, nullptr)) >= 0; }, limit);
    return a;
  }

  // The address stays zero, which binds to any local address; only the port matters here.
  static sockaddr_in guest_port(uint16 port) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    return in;
  }

  // The stack started with the host's port forwarded to the guest's port 7,
  // and a stream socket listening there.
  void listen_on_forward(uint16 host_port, SOCKET* l, int16 backlog) {
    // A fatal assertion leaves just this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
    // to stop the test as well.
    start({{host_port, 7}});
    *l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in me = guest_port(7);
    ASSERT_EQ(bind(*l, sa(me), 16), 0);
    ASSERT_EQ(listen(*l, backlog), 0);
  }

  // Counts up to the first null slot, which relies on the accept queue being filled from the front
  // without gaps.
  static int queued(SOCKET l) {
    int n = 0;
    while (n < SOCK_ACCEPT_SLOTS && !rec(l)->accept_queue[n].is_null()) n++;
    return n;
  }

 private:
  // One static block serves the tests in turn: start hands it to the library and TearDown closes
  // the library before the next test uses it again.
  alignas(16) static inline uint8 memory_[12 * 2400];
  cfgtest::CfgDir dir_;
  std::unique_ptr<pc::Dos> dos_;
  std::unique_ptr<pc::Bios> bios_;
  std::unique_ptr<pc::Timer> timer_;
};

TEST_F(Real, ConnectOutCarriesDataBothWays) {
  harness::Echo echo;
  start();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = host_alias(echo.port());
  ASSERT_EQ(connect(s, sa(to), 16), 0) << global_socket_error;
  EXPECT_EQ(rec(s)->conn_state, CONN_ESTABLISHED);
  EXPECT_NE(rec(s)->sock_port, 0) << "the port the stack chose";

  // blocking: more than one queue's worth, so both queues wrap and refill
  const std::string data = pattern(5000);
  ASSERT_EQ(send(s, data.data(), int16(data.size()), 0), int16(data.size()));
  EXPECT_TRUE(recv_exactly(s, data.size()) == data);

  // non-blocking: all or nothing on send, 35 while nothing has come back
  int16 on = 1;
  ASSERT_EQ(ioctlsocket(s, FIONBIO, &on), 0);
  char none[8];
  // The exact read above took all 5000 echoed bytes, so this call finds nothing.
  EXPECT_EQ(recv(s, none, sizeof none, 0), -1) << "nothing is queued";
  EXPECT_EQ(global_socket_error, EWOULDBLOCK);
  const std::string more = pattern(1000);
  // 1025 bytes are refused as a whole, while the 1000 sent right after are taken as a whole on the
  // same socket.
  EXPECT_EQ(send(s, data.data(), 1025, 0), -1);
  EXPECT_EQ(global_socket_error, EWOULDBLOCK);
  ASSERT_EQ(send(s, more.data(), 1000, 0), 1000);
  std::string got;
  auto until = Clock::now() + 10s;
  // Polls with recv alone, without yield_to_background between the tries. The time limit turns
  // lost bytes into a failed comparison instead of an endless loop.
  while (got.size() < more.size() && Clock::now() < until) {
    char b[512];
    int16 k = recv(s, b, sizeof b, 0);
    if (k > 0) {
      got.append(b, std::size_t(k));
    } else {
      ASSERT_EQ(global_socket_error, EWOULDBLOCK);
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(got == more) << got.size();
  EXPECT_EQ(closesocket(s), 0);
}

TEST_F(Real, RefusedConnectFailsWithTheRecordReset) {
  uint16 nobody = harness::free_port();
  start();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = host_alias(nobody);
  EXPECT_EQ(connect(s, sa(to), 16), -1);
  // A refusal by the peer is reported as ETIMEDOUT too; what tells more is conn_error, which must
  // be set in the record.
  EXPECT_EQ(global_socket_error, ETIMEDOUT);
  EXPECT_EQ(rec(s)->conn_state, CONN_NONE);
  EXPECT_EQ(rec(s)->tcp_tid, 0xFFFF);
  EXPECT_NE(rec(s)->conn_error, 0);
  EXPECT_EQ(rec(s)->connect, 0);
  // No transfer record may stay behind after the failure: slots 0 to 20 all have to be empty.
  for (int i = 0; i <= 20; i++) EXPECT_TRUE(sock_lib_t_tab[i].is_null()) << i;
}

// Backlog 3 and four clients: three are queued, the fourth waits for a
// place; accept hands them out in the order they came.
TEST_F(Real, AcceptThroughAForwardKeepsOrderAndTheFourthWaits) {
  uint16 host_port = harness::free_port();
  SOCKET l = -1;
  ASSERT_NO_FATAL_FAILURE(listen_on_forward(host_port, &l, 3));

  std::vector<std::unique_ptr<harness::Client>> clients;
  for (int i = 0; i < 4; i++) {
    clients.push_back(std::make_unique<harness::Client>(host_port));
    ASSERT_TRUE(clients.back()->connected());
    // Each client names itself before it is accepted, so the data read later shows which
    // connection accept handed out.
    ASSERT_TRUE(clients.back()->send("client " + std::to_string(i)));
    if (i < 3) {
      // Waiting for each client to be queued before the next connects fixes their order. The
      // fourth isn't waited for, because with a backlog of 3 the count can't reach 4.
      ASSERT_TRUE(pump_until([&] { return queued(l) == i + 1; })) << i;
    }
  }
  EXPECT_TRUE(rec(l)->listen_queue[0].is_null()) << "no record waits in the stack";
  // Gives the fourth client time to arrive, then one pump round in which a wrongly queued
  // connection would show.
  std::this_thread::sleep_for(300ms);
  yield_to_background(0);
  EXPECT_EQ(queued(l), 3) << "the fourth is the stack's to hold";

  for (int i = 0; i < 4; i++) {
    sockaddr_in from{};
    int16 len = 16;
    // The listener is blocking, so the last call also waits for the fourth client to move up from
    // the stack into a place freed by the earlier accepts.
    SOCKET a = accept(l, sa(from), &len);
    ASSERT_GE(a, 0) << global_socket_error;
    EXPECT_EQ(len, 16);
    EXPECT_EQ(from.sin_addr.s_b1, 10);
    EXPECT_EQ(from.sin_addr.s_b4, 2);
    EXPECT_NE(from.sin_port, 0);
    EXPECT_EQ(recv_exactly(a, 8), "client " + std::to_string(i));
    ASSERT_EQ(send(a, "bye", 3, 0), 3);
    EXPECT_EQ(clients[std::size_t(i)]->recv_upto(3), "bye");
    EXPECT_EQ(closesocket(a), 0);
    EXPECT_TRUE(clients[std::size_t(i)]->closed_by_peer(5000));
  }
  EXPECT_EQ(closesocket(l), 0);
}

TEST_F(Real, BlockingSendOf64KiBArrivesIntact) {
  harness::Sink sink;
  start();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = host_alias(sink.port());
  ASSERT_EQ(connect(s, sa(to), 16), 0) << global_socket_error;
  const std::string data = pattern(64 * 1024);
  // Sent in four pieces of 16384 because the length is an int16, which ends at 32767; 65536 would
  // not fit in one call.
  for (std::size_t off = 0; off < data.size(); off += 16384)
    ASSERT_EQ(send(s, data.data() + off, 16384, 0), 16384);
  ASSERT_EQ(closesocket(s), 0);  // lingers until the queue has gone out
  std::string got;
  ASSERT_TRUE(sink.wait_finished(&got, 15000));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Calls bigger than a queue on the real stack: a 30000-byte send in one
// call and its echo read into 16 KiB buffers come back intact and in order,
// the reads taking more than a queue's worth at a time.
TEST_F(Real, BigCallsBothWaysKeepTheOrder) {
  harness::Echo echo;
  start();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = host_alias(echo.port());
  ASSERT_EQ(connect(s, sa(to), 16), 0) << global_socket_error;
  const std::string data = pattern(30000);
  ASSERT_EQ(send(s, data.data(), int16(data.size()), 0), int16(data.size()));
  std::string got;
  std::vector<char> b(16384);
  int16 largest = 0;
  while (got.size() < data.size()) {
    int16 k = recv(s, b.data(), int16(b.size()), 0);
    ASSERT_GT(k, 0) << global_socket_error << " after " << got.size();
    largest = std::max(largest, k);
    got.append(b.data(), std::size_t(k));
  }
  EXPECT_TRUE(got == data);
  EXPECT_GT(largest, 1024);
  EXPECT_EQ(closesocket(s), 0);
}

TEST_F(Real, DatagramsBothWaysWithALoopbackPeer) {
  harness::Udp peer;
  start();
  SOCKET u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me{};
  me.sin_family = AF_INET;
  me.sin_port = htons(5000);
  ASSERT_EQ(bind(u, sa(me), 16), 0);
  sockaddr_in to = host_alias(peer.port());
  ASSERT_EQ(sendto(u, "ping", 4, 0, sa(to), 16), 4) << global_socket_error;
  std::string got;
  uint16_t nat_port = 0;
  ASSERT_TRUE(peer.recv(&got, &nat_port));
  EXPECT_EQ(got, "ping");

  // The 300 bytes are read in two calls: the first has room for 100 and fails with EMSGSIZE but
  // still fills in the sender, and the second returns the remaining 300 - 100 = 200.
  peer.send(std::string(300, 'x'), nat_port);
  char b[1024];
  sockaddr_in from{};
  int16 len = 16;
  EXPECT_EQ(recvfrom(u, b, 100, 0, sa(from), &len), -1) << "cut to the buffer";
  EXPECT_EQ(global_socket_error, EMSGSIZE);
  EXPECT_EQ(ntohs(from.sin_port), peer.port()) << "the sender's port in network order";
  EXPECT_EQ(from.sin_addr.s_b4, 2);
  EXPECT_EQ(recvfrom(u, b, sizeof b, 0, sa(from), &len), 200);

  peer.send("pong", nat_port);
  // Gets pong and not more of the long datagram, so the remainder was used up by the call before.
  EXPECT_EQ(recvfrom(u, b, sizeof b, 0, sa(from), &len), 4);
  EXPECT_EQ(std::string(b, 4), "pong");
  EXPECT_EQ(closesocket(u), 0);
}

// An accepted socket has its connection and a listener its waiting
// records: connect on either fails and leaves them as they were.
TEST_F(Real, ConnectOnAnAcceptedOrListeningSocketLeavesItAlone) {
  harness::Echo elsewhere;
  uint16 host_port = harness::free_port();
  SOCKET l = -1;
  ASSERT_NO_FATAL_FAILURE(listen_on_forward(host_port, &l, 2));
  harness::Client first(host_port);
  ASSERT_TRUE(first.send("one"));
  // The listener blocks, so accept itself waits for the client and no pump loop is needed.
  SOCKET a = accept(l, nullptr, nullptr);
  ASSERT_GE(a, 0) << global_socket_error;

  sockaddr_in to = host_alias(elsewhere.port());
  // The two errors differ by state: EISCONN for a socket that has its connection, EINVAL for one
  // that listens.
  EXPECT_EQ(connect(a, sa(to), 16), -1);
  EXPECT_EQ(global_socket_error, EISCONN);
  EXPECT_EQ(connect(l, sa(to), 16), -1);
  EXPECT_EQ(global_socket_error, EINVAL);

  EXPECT_EQ(recv_exactly(a, 3), "one") << "the accepted connection is untouched";
  ASSERT_EQ(send(a, "two", 3, 0), 3);
  EXPECT_EQ(first.recv_upto(3), "two");
  // A client that comes after the failed connect shows that the listener's waiting records
  // survived it.
  harness::Client second(host_port);
  ASSERT_TRUE(second.send("three"));
  SOCKET b = accept(l, nullptr, nullptr);
  ASSERT_GE(b, 0) << "the listener still accepts";
  EXPECT_EQ(recv_exactly(b, 5), "three");
  EXPECT_EQ(elsewhere.accepted(), 0) << "nothing was opened";
  EXPECT_EQ(closesocket(a), 0);
  EXPECT_TRUE(first.closed_by_peer(5000)) << "and closing it ends it";
  EXPECT_EQ(closesocket(b), 0);
  EXPECT_EQ(closesocket(l), 0);
}

// Without linger closesocket returns at once; the queued bytes still reach
// the peer before the connection's end, and the record is free after.
struct NoLingerCase {
  const char* name;
  int16 option;
  linger value;
};
// Two ways to turn lingering off. SO_DONTLINGER is switched on by its first word, 1; SO_LINGER is
// switched off by l_onoff 0, and the time of 4 beside it must then have no effect.
const NoLingerCase kNoLinger[] = {
    {"so_dontlinger", SO_DONTLINGER, {1, 0}},
    {"linger_off", SO_LINGER, {0, 4}},
};
void PrintTo(const NoLingerCase& c, std::ostream* os) { *os << c.name; }
class RealNoLinger : public Real, public ::testing::WithParamInterface<NoLingerCase> {};

TEST_P(RealNoLinger, QueuedBytesStillArrive) {
  harness::Sink sink;
  start();
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = host_alias(sink.port());
  ASSERT_EQ(connect(s, sa(to), 16), 0) << global_socket_error;
  ASSERT_EQ(setsockopt(s, 0, GetParam().option, &GetParam().value, 4), 0);
  const std::string data = pattern(5000);
  ASSERT_EQ(send(s, data.data(), int16(data.size()), 0), int16(data.size()));
  ASSERT_EQ(closesocket(s), 0);
  std::string got;
  // closesocket didn't wait, so the rest of the 5000 bytes goes out while the pump runs. The sink
  // is therefore asked with a wait of 0 inside the loop; a long wait there would hold up the pump.
  ASSERT_TRUE(pump_until([&] { return sink.wait_finished(&got, 0); }, 15000ms));
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
  // The record outlives closesocket until the connection has ended, so its release is waited for,
  // not expected at once.
  EXPECT_TRUE(pump_until([&] { return rec(s)->inuse == 0; })) << "the record is free again";
  for (int i = 0; i <= 20; i++) EXPECT_TRUE(sock_lib_t_tab[i].is_null()) << i;
}

INSTANTIATE_TEST_SUITE_P(Real, RealNoLinger, ::testing::ValuesIn(kNoLinger),
                         [](const auto& info) { return std::string(info.param.name); });

// The pump has a record waiting in the stack as soon as listen returns;
// what is set on the listener after that holds for that connection too.
TEST_F(Real, SettingsOnAListenerAfterListenReachTheFirstConnection) {
  uint16 host_port = harness::free_port();
  SOCKET l = -1;
  ASSERT_NO_FATAL_FAILURE(listen_on_forward(host_port, &l, 2));
  // Makes sure of the premise: a record was posted before the settings below are made. Without it
  // the test could pass with settings that were simply copied at posting.
  ASSERT_FALSE(rec(l)->listen_queue[0].is_null());
  int16 on = 1;
  ASSERT_EQ(ioctlsocket(l, FIONBIO, &on), 0);
  linger lg{1, 9};
  ASSERT_EQ(setsockopt(l, 0, SO_LINGER, &lg, 4), 0);
  ASSERT_EQ(setsockopt(l, 0, TCP_NODELAY, &on, 2), 0);

  harness::Client c(host_port);
  ASSERT_TRUE(c.connected());
  SOCKET a = accept_within(l);
  ASSERT_GE(a, 0) << global_socket_error;
  // Fatal on purpose: the client sends nothing, so the recv below would wait on a blocking socket.
  ASSERT_EQ(rec(a)->block, 0) << "non-blocking as its listener";
  char b[8];
  EXPECT_EQ(recv(a, b, sizeof b, 0), -1);
  EXPECT_EQ(global_socket_error, EWOULDBLOCK);
  linger got{};
  int16 len = 0;
  ASSERT_EQ(getsockopt(a, 0, SO_LINGER, &got, &len), 0);
  EXPECT_EQ(got.l_onoff, 1);
  EXPECT_EQ(got.l_linger, 9);
  uint16 nodelay = 0;
  ASSERT_EQ(getsockopt(a, 0, TCP_NODELAY, &nodelay, &len), 0);
  EXPECT_EQ(nodelay, 1);
  EXPECT_EQ(closesocket(a), 0);
  EXPECT_EQ(closesocket(l), 0);
}

// A second listen keeps the records the first one holds: every client is
// accepted, and closing everything frees every record.
TEST_F(Real, ASecondListenKeepsEveryClient) {
  uint16 host_port = harness::free_port();
  SOCKET l = -1;
  ASSERT_NO_FATAL_FAILURE(listen_on_forward(host_port, &l, 2));
  harness::Client first(host_port);
  ASSERT_TRUE(first.send("c1"));
  // The first client has to sit in the accept queue before listen is called again, as keeping it
  // there is what the test is about.
  ASSERT_TRUE(pump_until([&] { return queued(l) == 1; }));
  ASSERT_EQ(listen(l, 3), 0);
  harness::Client second(host_port);
  ASSERT_TRUE(second.send("c2"));

  int16 on = 1;
  // accept_within needs a non-blocking listener to keep to its limit. The accepted sockets take
  // over that mode, so it is switched back below for recv_exactly, which gives up at the first
  // EWOULDBLOCK.
  ASSERT_EQ(ioctlsocket(l, FIONBIO, &on), 0);
  SOCKET a = accept_within(l);
  ASSERT_GE(a, 0) << global_socket_error;
  SOCKET b = accept_within(l);
  ASSERT_GE(b, 0) << "the client after the second listen";
  on = 0;
  ASSERT_EQ(ioctlsocket(a, FIONBIO, &on), 0);
  ASSERT_EQ(ioctlsocket(b, FIONBIO, &on), 0);
  EXPECT_EQ(recv_exactly(a, 2), "c1");
  EXPECT_EQ(recv_exactly(b, 2), "c2");
  EXPECT_EQ(closesocket(a), 0);
  EXPECT_EQ(closesocket(b), 0);
  EXPECT_EQ(closesocket(l), 0);
  for (SOCKET i = 0; i < 12; i++) EXPECT_EQ(rec(i)->inuse, 0) << "no record leaked: " << i;
}

// A datagram socket bound to port 0 has a port of its own: the peer's
// replies come back to it. A destination port 0 is refused.
TEST_F(Real, DatagramSocketBoundToPort0GetsItsReplies) {
  harness::Udp peer;
  start();
  SOCKET u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in any = guest_port(0);
  ASSERT_EQ(bind(u, sa(any), 16), 0);
  sockaddr_in me{};
  int16 len = 16;
  // Bound to 0, the socket must already report a real port here, before anything has been sent.
  ASSERT_EQ(getsockname(u, sa(me), &len), 0);
  EXPECT_NE(me.sin_port, 0) << "a port of its own";
  int16 on = 1;
  // recv_datagram polls and keeps to its limit only if recvfrom returns at once.
  ASSERT_EQ(ioctlsocket(u, FIONBIO, &on), 0);

  ASSERT_NO_FATAL_FAILURE(ping_pong(u, peer, "the reply to its own port"));

  sockaddr_in nowhere = host_alias(0);
  EXPECT_EQ(sendto(u, "x", 1, 0, sa(nowhere), 16), -1);
  EXPECT_EQ(global_socket_error, EINVAL);
  EXPECT_EQ(closesocket(u), 0);
}

// Two datagram sockets share a port (SO_REUSEADDR): closing one leaves the
// port registered for the other.
TEST_F(Real, ClosingOneOfTwoDatagramSocketsSharingAPortKeepsTheOther) {
  harness::Udp peer;
  start();
  SOCKET first = socket(AF_INET, SOCK_DGRAM, 0);
  SOCKET other = socket(AF_INET, SOCK_DGRAM, 0);
  int16 on = 1;
  // Only the second socket to bind asks for sharing; the first binds without the option.
  ASSERT_EQ(setsockopt(other, 0, SO_REUSEADDR, &on, 2), 0);
  sockaddr_in me = guest_port(5001);
  ASSERT_EQ(bind(first, sa(me), 16), 0);
  ASSERT_EQ(bind(other, sa(me), 16), 0);
  // The first socket goes before any traffic, so the exchange below depends wholly on the
  // registration left for the other.
  ASSERT_EQ(closesocket(first), 0);
  ASSERT_EQ(ioctlsocket(other, FIONBIO, &on), 0);

  ASSERT_NO_FATAL_FAILURE(ping_pong(other, peer, "the port is still registered"));
  EXPECT_EQ(closesocket(other), 0);
}

}  // namespace
