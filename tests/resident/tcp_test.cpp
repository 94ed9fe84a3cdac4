#include <dirent.h>
#include <unistd.h>

#include <random>
#include <set>

#include "fixture.h"
#include "pattern.h"
#include "pcap_file.h"

namespace rt {
namespace {

// Whether the stack holds received bytes for its clients (memory statistics).
bool stack_holds_data(Client& c) {
  API_MEMSTAT_STRUCT m{};
  return c.request(&m, API_LEN_MEMSTAT, API_MAJOR_STAT, API_STAT_MEMORY) == 0 && m.bat[0] != 0;
}

// Out through the host alias to an echo peer on 127.0.0.1 and back.
TEST_F(StackTest, OpenCarriesMegabytesBothWaysIntact) {
  TcpServer peer(echo);
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  c.receive_policy(0xFFFF, 0xFFFF);  // keep the window open from inside the event
  int16 tid = -1;
  ASSERT_EQ(c.open(ip("10.0.2.2"), peer.port(), 8192, &tid), 0);
  ASSERT_GE(tid, 0);
  ASSERT_LE(tid, 20);
  int16 st = -1;
  ASSERT_TRUE(c.wait_status(tid, &st));
  ASSERT_EQ(st, 0);

  API_TCPOPEN_STRUCT s;
  ASSERT_EQ(c.status(tid, &s), 0);
  EXPECT_EQ(std::memcmp(s.src_ip, "\x0a\x00\x02\x0f", 4), 0);
  EXPECT_EQ(std::memcmp(s.dst_ip, "\x0a\x00\x02\x02", 4), 0);
  EXPECT_EQ(s.dst_port, peer.port());
  EXPECT_NE(s.src_port, 0);

  const std::string data = pattern(3 << 20, 7);
  // One announcement: the stack keeps pulling while the client has data.
  ASSERT_EQ(c.send(tid, data), 0);
  ASSERT_TRUE(c.wait_received(tid, data.size(), 30s)) << c.received(tid).size();
  EXPECT_EQ(c.unsent(tid), 0u);
  EXPECT_TRUE(c.received(tid) == data);

  ASSERT_EQ(c.close(tid), 0);
  EXPECT_NE(c.close(tid), 0) << "the id is gone after close";
  int before = c.event_count();
  // A real wait: what could bring an event is the peer's end, which comes
  // back through slirp and the host's kernel; nothing the client sees says
  // it has arrived.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.event_count(), before) << "no events for a closed id";
}

// A program that polls the keyboard before its socket (echo_server does)
// must not halt in that poll with news from the stack unread: bytes
// received, a connection up. The stack's news counts as the program's work,
// which keeps its next empty keyboard poll from halting to the next
// interrupt.
TEST_F(StackTest, NewsForAClientKeepsTheNextKeyboardPollFromHalting) {
  TcpServer peer(echo);
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  c.receive_policy(0xFFFF, 0xFFFF);
  int16 tid = -1;
  ASSERT_EQ(c.open(ip("10.0.2.2"), peer.port(), 8192, &tid), 0);
  int16 st = -1;
  ASSERT_TRUE(c.wait_status(tid, &st));
  ASSERT_EQ(st, 0);
  pc::Cpu& cpu = pc::machine().cpu();
  (void)cpu.worked_since_last_poll();  // a keyboard poll: the slate is clean
  ASSERT_EQ(c.send(tid, "x"), 0);
  ASSERT_TRUE(c.wait_received(tid, 1));
  // A program reads its queue with the CPU taken, so after the event has
  // ended; the test's own wait is woken inside it.
  cpu.restore(cpu.save_and_cli());
  EXPECT_TRUE(cpu.worked_since_last_poll()) << "the poll after the echo came would halt";
  ASSERT_EQ(c.close(tid), 0);
}

// Sockets of this process, counted from /proc.
std::size_t open_sockets() {
  std::size_t n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return 0;
  while (dirent* e = readdir(d)) {
    char link[64] = {};
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    if (readlink(path.c_str(), link, sizeof link - 1) > 0 && std::strncmp(link, "socket:", 7) == 0)
      ++n;
  }
  closedir(d);
  return n;
}

// A host peer that ends a forward's connection first leaves slirp in
// TIME_WAIT, its host socket held ten seconds. The link frees it as soon
// as slirp has handed that socket everything, and not before: a peer that
// reads slowly still gets every byte the program sent after its end, and
// an orderly end (no reset); one that has read it all finds the socket
// gone at once.
TEST_F(StackTest, AForwardsConnectionEndedByItsHostPeerIsFreedOnceDrained) {
  uint16_t host_port = free_port();
  settings_.forwards = {resident::Forward{false, 0x7F000001, host_port, 7}};
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  c.receive_policy(0xFFFF, 0xFFFF);
  for (bool slow : {true, false}) {
    SCOPED_TRACE(slow ? "a peer that reads slowly" : "a peer that reads at once");
    API_TCPOPEN_STRUCT lb;
    ASSERT_EQ(c.listen(lb, 7, 1024), 0);
    std::size_t sockets = open_sockets();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    if (slow) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(host_port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    Fd host(fd);
    ASSERT_TRUE(send_all(host.get(), "hi"));
    ::shutdown(host.get(), SHUT_WR);  // the host peer ends first
    ASSERT_TRUE(c.wait_received(lb.tid, 2));
    ASSERT_TRUE(c.wait([&] { return !c.statuses().empty(); })) << "the peer's end never came";

    // the slow peer's stream is still in the kernel's queue for it when
    // slirp's socket is freed
    const std::string data = pattern(slow ? 1 << 20 : 4096, 5);
    std::string got;
    bool reset = false;
    std::thread reader([&] {
      std::vector<char> b(16384);
      for (;;) {
        ssize_t n = recv(host.get(), b.data(), b.size(), 0);
        if (n < 0) reset = errno == ECONNRESET;
        if (n <= 0) break;
        got.append(b.data(), std::size_t(n));
        if (slow) std::this_thread::sleep_for(1ms);
      }
    });
    ASSERT_EQ(c.send(lb.tid, data), 0);
    ASSERT_TRUE(c.wait([&] { return c.unsent(lb.tid) == 0; }, 60s));
    ASSERT_EQ(c.close(lb.tid), 0);
    reader.join();
    EXPECT_FALSE(reset) << "the peer saw a reset";
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
    host = Fd();
    // slirp's socket goes with the connection, not ten seconds later
    if (!slow) {
      EXPECT_TRUE(c.wait([&] { return open_sockets() <= sockets; }, 5s))
          << open_sockets() << " sockets, " << sockets << " before the connection";
    }
  }
}

// The payload sizes of the TCP segments the stack sent from `port`
// (0: from any port but 7) in a capture of the LAN.
std::vector<std::size_t> segments_from(const std::string& pcap, uint16_t port) {
  std::vector<std::size_t> out;
  for (const capture::Frame& f : capture::frames(pcap)) {
    if (f.size() < 54 || f[12] != 0x08 || f[13] != 0x00 || f[23] != 6) continue;
    if (std::memcmp(&f[26], "\x0a\x00\x02\x0f", 4) != 0) continue;
    std::size_t ihl = (f[14] & 15u) * 4u, total = std::size_t(f[16]) << 8 | f[17];
    const std::uint8_t* tcp = &f[14 + ihl];
    uint16_t sport = uint16_t(tcp[0] << 8 | tcp[1]);
    if (port != 0 ? sport != port : sport == 7) continue;
    std::size_t payload = total - ihl - (tcp[12] >> 4) * 4u;
    if (payload > 0) out.push_back(payload);
  }
  return out;
}

// A stream to the host leaves in segments as big as the LAN is set up to
// take (15 KiB, a whole number of a program's 1 KiB writes), not the
// engine's own 1460: on a connection the stack opened and on one a host
// peer opened through a forward. PC_MTU=1500 gives Ethernet's. Every byte
// arrives.
TEST_F(StackTest, StreamsLeaveInSegmentsAsBigAsTheLanTakes) {
  struct Case {
    std::uint16_t mtu;
    std::size_t segment;
  } cases[] = {{0, 15 * 1024}, {1500, 1460}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mtu);
    settings_.mtu = k.mtu;
    settings_.pcap = "/tmp/segments_" + std::to_string(getpid()) + ".pcap";
    uint16_t host_port = free_port();
    settings_.forwards = {resident::Forward{false, 0x7F000001, host_port, 7}};
    TcpServer peer(echo);
    load();
    Client c(vector());
    ASSERT_EQ(c.register_client(), 0);
    c.receive_policy(0xFFFF, 0xFFFF);
    const std::string data = pattern(1 << 20, 5);

    int16 opened = -1, st = -1;
    ASSERT_EQ(c.open(ip("10.0.2.2"), peer.port(), 8192, &opened), 0);
    ASSERT_TRUE(c.wait_status(opened, &st));
    ASSERT_EQ(st, 0);
    ASSERT_EQ(c.send(opened, data), 0);
    ASSERT_TRUE(c.wait_received(opened, data.size(), 30s)) << c.received(opened).size();
    EXPECT_TRUE(c.received(opened) == data);

    API_TCPOPEN_STRUCT lb;
    ASSERT_EQ(c.listen(lb, 7, 1024), 0);
    Fd host = tcp_connect(host_port);
    ASSERT_GE(host.get(), 0);
    ASSERT_TRUE(c.wait_status(lb.tid, &st));
    ASSERT_EQ(st, 0);
    ASSERT_EQ(c.send(lb.tid, data), 0);
    EXPECT_TRUE(recv_upto(host.get(), data.size()) == data);

    ASSERT_EQ(c.close(opened), 0);
    ASSERT_EQ(c.close(lb.tid), 0);
    c.deregister();
    stack_.reset();
    for (uint16_t port : {uint16_t(0), uint16_t(7)}) {
      SCOPED_TRACE(port == 7 ? "listened" : "opened");
      std::vector<std::size_t> sizes = segments_from(settings_.pcap, port);
      ASSERT_FALSE(sizes.empty());
      std::size_t full = 0;
      for (std::size_t n : sizes) {
        EXPECT_LE(n, k.segment);
        if (n == k.segment) ++full;
      }
      EXPECT_GE(full * k.segment, data.size() * 3 / 4) << "most of the stream in whole segments";
    }
    std::remove(settings_.pcap.c_str());
  }
}

// In through a host forward: the first data comes without a window request,
// later offers stay within the window the client opened, what it leaves is
// offered again, and the peer's close is reported after the last byte.
TEST_F(StackTest, ListenedConnectionHonoursTheReceiveWindow) {
  uint16_t host_port = free_port();
  settings_.forwards = {resident::Forward{false, 0x7F000001, host_port, 7}};
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  c.receive_policy(300, 0);  // takes part of each offer, closes the window
  API_TCPOPEN_STRUCT lb;
  ASSERT_EQ(c.listen(lb, 7, 1024), 0);
  int16 tid = lb.tid;
  ASSERT_GE(tid, 0);

  Fd host = tcp_connect(host_port);
  ASSERT_GE(host.get(), 0);
  const std::string data = pattern(5000, 3);
  ASSERT_TRUE(send_all(host.get(), data));
  int16 st = -1;
  ASSERT_TRUE(c.wait_status(tid, &st));
  ASSERT_EQ(st, 0);
  API_TCPOPEN_STRUCT s;
  ASSERT_EQ(c.status(tid, &s), 0);
  EXPECT_NE(lb.dst_port, 0);
  EXPECT_EQ(lb.dst_port, s.dst_port) << "the listen block holds the remote port";
  EXPECT_EQ(s.src_port, 7);

  ASSERT_TRUE(c.wait_received(tid, 300));
  // bytes beyond the offer are in the stack, and a turn has passed in
  // which an open window would have had them offered
  ASSERT_TRUE(c.wait([&] { return stack_holds_data(c); }, 5s));
  settle();
  auto first = c.offers(tid);
  ASSERT_EQ(first.size(), 1u) << "the window closed after the first offer";
  EXPECT_LE(first[0], 1024);
  EXPECT_GT(first[0], 300);

  ::shutdown(host.get(), SHUT_WR);  // the peer is done; 4700 bytes still held
  // A real wait: the FIN comes through slirp a turn or two after the
  // shutdown, and the client has no sign of it until the end it must not
  // hear yet.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(c.statuses().empty()) << "no end before the data is delivered";
  while (c.received(tid).size() < data.size()) {
    std::size_t before = c.offers(tid).size();
    ASSERT_EQ(c.window(tid, 500), 0);
    ASSERT_TRUE(c.wait([&] { return c.offers(tid).size() > before; }, 5s)) << "no offer";
  }
  EXPECT_TRUE(c.received(tid) == data);
  auto offers = c.offers(tid);
  for (std::size_t i = 1; i < offers.size(); ++i) EXPECT_LE(offers[i], 500);
  ASSERT_EQ(c.window(tid, 1024), 0);  // read it all: the queue is empty
  ASSERT_TRUE(c.wait_status(tid, &st));
  EXPECT_NE(st, 0);
  EXPECT_NE(c.close(tid), 0) << "an ended connection's id is free";
}

// Close delivers the data, then the end; abort ends the connection at once.
// (slirp closes its host socket either way, so the host sees an end of
// stream for both.)
TEST_F(StackTest, CloseAndAbortEndTheConnectionWithoutEvents) {
  std::mutex m;
  std::vector<std::string> outcome;
  TcpServer peer([&](int fd) {
    std::string got;
    char b[4096];
    for (;;) {
      if (!readable(fd, 5000)) break;
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, std::size_t(n));
    }
    std::lock_guard<std::mutex> g(m);
    outcome.push_back(got);
  });
  auto ended = [&](std::size_t n) {
    std::lock_guard<std::mutex> g(m);
    return outcome.size() >= n;
  };
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  int16 a = -1, b = -1, st = -1;
  ASSERT_EQ(c.open(ip("10.0.2.2"), peer.port(), 1024, &a), 0);
  ASSERT_TRUE(c.wait_status(a, &st));
  ASSERT_EQ(st, 0);
  ASSERT_EQ(c.send(a, "hello"), 0);
  ASSERT_TRUE(c.wait([&] { return c.unsent(a) == 0; }));
  ASSERT_EQ(c.close(a), 0);
  ASSERT_TRUE(c.wait([&] { return ended(1); }, 3s));
  EXPECT_EQ(outcome[0], "hello");

  ASSERT_EQ(c.open(ip("10.0.2.2"), peer.port(), 1024, &b), 0);
  ASSERT_TRUE(c.wait_status(b, &st));
  ASSERT_EQ(st, 0);
  ASSERT_EQ(c.abort(b), 0);
  ASSERT_TRUE(c.wait([&] { return ended(2); }, 3s));
  EXPECT_NE(c.abort(b), 0);
  // A real wait: the first connection's last segments (the host's FIN,
  // through slirp) may still be on their way to the stack.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(c.statuses().empty()) << "no events after close or abort";
}

// Opens and listens that cannot be served still get an id and, soon, a
// failure status for it.
TEST_F(StackTest, FailedOpensEndWithAStatus) {
  uint16_t closed = free_port();
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  struct Case {
    const char* what;
    uint32 ip;
    uint16 port;
  } cases[] = {
      {"refused by the host", rt::ip("10.0.2.2"), closed},
      {"outside the isolated LAN", rt::ip("192.0.2.1"), 80},
      {"the stack's own address", rt::ip("10.0.2.15"), 80},
  };
  std::set<int16> ids;
  for (const Case& k : cases) {
    int16 tid = -1, st = -1;
    EXPECT_EQ(c.open(k.ip, k.port, 1024, &tid), 0) << k.what;
    ASSERT_GE(tid, 0) << k.what;
    EXPECT_TRUE(ids.insert(tid).second) << k.what << ": an id that just ended is not reused";
    ASSERT_TRUE(c.wait_status(tid, &st, 5s)) << k.what;
    EXPECT_NE(st, 0) << k.what;
    EXPECT_NE(c.abort(tid), 0) << k.what << ": the id was freed with the failure";
  }
  API_TCPOPEN_STRUCT lb;
  ASSERT_EQ(c.listen(lb, 0, 1024), 0);
  int16 st = -1;
  ASSERT_TRUE(c.wait_status(lb.tid, &st, 5s));
  EXPECT_NE(st, 0) << "a listen on port 0";
}

// A client records a new id only after the open returns, with interrupts
// on: a failure known at once must not beat it there.
TEST_F(StackTest, NewIdsFirstStatusLeavesTheClientTimeToRecordIt) {
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  int16 tid = -1, st = -1;
  ASSERT_EQ(c.open(rt::ip("10.0.2.15"), 80, 1024, &tid), 0);
  auto returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.wait_status(tid, &st, 5s));
  EXPECT_NE(st, 0);
  EXPECT_GE(std::chrono::steady_clock::now() - returned, 10ms);
}

// A connection accepted while no listen of its client waited is that
// client's: when the client deregisters, or another client listens on the
// port, it is reset, never handed to the other client.
TEST_F(StackTest, HeldConnectionsAreNeverPassedToAnotherClient) {
  for (bool deregister : {true, false}) {
    SCOPED_TRACE(deregister ? "the owner deregisters" : "the owner stays");
    uint16_t host_port = free_port();
    settings_.forwards = {resident::Forward{false, 0x7F000001, host_port, 7}};
    load();
    Client a(vector()), b(vector());
    ASSERT_EQ(a.register_client(), 0);
    ASSERT_EQ(b.register_client(), 0);
    API_TCPOPEN_STRUCT la;
    ASSERT_EQ(a.listen(la, 7, 1024), 0);
    Fd first = tcp_connect(host_port), second = tcp_connect(host_port);
    ASSERT_GE(first.get(), 0);
    ASSERT_GE(second.get(), 0);
    int16 st = -1;
    ASSERT_TRUE(a.wait_status(la.tid, &st));
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(send_all(second.get(), "for a"));
    ASSERT_TRUE(a.wait([&] { return stack_holds_data(a); }, 5s)) << "the second is held";
    if (deregister) {
      ASSERT_EQ(a.deregister(), 0);
    }

    API_TCPOPEN_STRUCT lb;
    ASSERT_EQ(b.listen(lb, 7, 1024), 0);
    EXPECT_EQ(recv_upto(second.get(), 1, 5000), "") << "the held connection ends";
    settle();
    EXPECT_TRUE(b.statuses().empty()) << "b was handed a's connection";
    EXPECT_EQ(b.received(lb.tid), "");
    Fd third = tcp_connect(host_port);  // the port is b's now
    ASSERT_TRUE(send_all(third.get(), "for b"));
    ASSERT_TRUE(b.wait_status(lb.tid, &st));
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(b.wait_received(lb.tid, 5));
    EXPECT_EQ(b.received(lb.tid), "for b");
    stack_.reset();
  }
}

// The id that just ended is the last one handed out again, so a late close
// of it cannot end a new connection. Here the allocator's next slot after
// 20 is id 0, which has just ended while 5 has been free longer.
TEST_F(StackTest, IdThatJustEndedIsTheLastHandedOut) {
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  std::vector<API_TCPOPEN_STRUCT> blocks(21);
  for (int i = 0; i < 21; ++i) ASSERT_EQ(c.listen(blocks[i], uint16(2000 + i), 1024), 0);
  ASSERT_EQ(blocks[0].tid, 0);
  ASSERT_EQ(blocks[20].tid, 20);
  ASSERT_EQ(c.close(5), 0);
  ASSERT_EQ(c.close(0), 0);
  API_TCPOPEN_STRUCT a, b;
  ASSERT_EQ(c.listen(a, 2100, 1024), 0);
  EXPECT_EQ(a.tid, 5) << "free the longest";
  ASSERT_EQ(c.close(a.tid), 0);
  ASSERT_EQ(c.listen(b, 2101, 1024), 0);
  EXPECT_EQ(b.tid, 0) << "then the one that ended before 5 did";
}

// With all 21 ids live, a further open or listen is refused with 5 and
// names no id: any id it wrote, and a failure status for it, would end a
// connection that is still up (here id 20, which carries data).
TEST_F(StackTest, FullTableRefusesWithoutNamingALiveConnection) {
  TcpServer peer(echo);
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  c.receive_policy(0xFFFF, 0xFFFF);
  std::vector<API_TCPOPEN_STRUCT> blocks(21);
  std::set<int16> ids;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(c.listen(blocks[i], uint16(2000 + i), 1024), 0);
    ids.insert(blocks[i].tid);
  }
  int16 up = -1, st = -1;
  ASSERT_EQ(c.open(ip("10.0.2.2"), peer.port(), 4096, &up), 0);
  ids.insert(up);
  EXPECT_EQ(ids.size(), 21u);
  EXPECT_EQ(*ids.begin(), 0);
  EXPECT_EQ(*ids.rbegin(), 20);
  ASSERT_EQ(up, 20);
  ASSERT_TRUE(c.wait_status(up, &st));
  ASSERT_EQ(st, 0);
  c.clear_events();

  int16 tid = 99;
  EXPECT_EQ(c.open(ip("10.0.2.2"), peer.port(), 4096, &tid), 5);
  EXPECT_EQ(tid, -1) << "an open refused for a full table names no id";
  EXPECT_EQ(c.listen(blocks[20], 2100, 1024), 5);
  EXPECT_EQ(blocks[20].tid, -1) << "nor does a listen";
  ASSERT_EQ(c.send(up, "still here"), 0);
  ASSERT_TRUE(c.wait_received(up, 10));
  EXPECT_EQ(c.received(up), "still here");
  settle();  // a failure decided at request time is reported by the loop
  EXPECT_TRUE(c.statuses().empty()) << "no event ends the live connection";

  ASSERT_EQ(c.close(blocks[3].tid), 0);
  API_TCPOPEN_STRUCT again;
  EXPECT_EQ(c.listen(again, 2200, 1024), 0);
  EXPECT_EQ(again.tid, blocks[3].tid);
  settle();
  EXPECT_TRUE(c.statuses().empty()) << "the listens still wait";
  EXPECT_EQ(c.close(up), 0);  // the echo peer ends with it
}

}  // namespace
}  // namespace rt
