// The private LAN's slirp with the test as its guest's TCP, frame by frame:
// a host client's connection through a forward, and a SYN-ACK the wire
// repeats once data is flowing. slirp takes the MSS of every SYN it gets,
// and with it empties the connection's buffers: bytes it had read from the
// host but not had acknowledged were lost, and the stream the guest got
// skipped them (an echo through a faulty wire then waited for ever).
#include <fcntl.h>
#include <poll.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eth_frames.h"
#include "links/slirp.h"
#include "peers.h"
#include "resident/settings.h"

namespace {

constexpr eth::Ip4 kGuestIp{10, 0, 2, 15};
constexpr eth::Ip4 kGatewayIp{10, 0, 2, 2};
constexpr eth::Mac kGuestMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr eth::Mac kGatewayMac{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};

struct Guest : resident::LinkHost {
  std::vector<eth::Frame> got;
  void frame_from_link(const std::uint8_t* f, std::size_t n) override { got.emplace_back(f, f + n); }
  void wake() override {}
};

// A segment from the guest, with an MSS option when `mss` is given.
eth::Frame segment(const eth::Tcp& s, std::optional<std::uint16_t> mss = std::nullopt) {
  std::vector<std::uint8_t> t = eth::tcp(kGuestIp, kGatewayIp, s);
  if (mss) {
    std::uint8_t opt[4] = {2, 4, std::uint8_t(*mss >> 8), std::uint8_t(*mss)};
    t.insert(t.begin() + 20, opt, opt + 4);
    t[12] = 0x60;
    t[16] = t[17] = 0;
    std::uint16_t c = eth::pseudo_checksum(kGuestIp, kGatewayIp, 6, t);
    t[16] = std::uint8_t(c >> 8);
    t[17] = std::uint8_t(c);
  }
  return eth::ipv4(kGatewayMac, kGuestMac, kGuestIp, kGatewayIp, 6, t);
}

class SlirpGuest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = rt::free_port();
    resident::Settings s = resident::Settings::defaults();
    s.isolate = true;
    s.mtu = 1500;
    s.forwards = {resident::Forward{false, 0x7F000001, port_, 7, 0}};
    std::string error;
    link_ = resident::links::make_slirp(s, guest_, &error);
    ASSERT_TRUE(link_) << error;
    // slirp learns the guest's Ethernet address from its frames
    eth::Frame a = eth::arp(kGatewayMac, eth::Arp{2, kGuestMac, kGuestIp, kGatewayMac, kGatewayIp});
    link_->send(a.data(), a.size());
  }
  // One turn of slirp's loop: poll its sockets, run its timers.
  void turn(int ms = 10) {
    std::vector<pollfd> fds;
    std::uint32_t t = std::uint32_t(ms);
    link_->fill(fds, &t);
    int n = poll(fds.data(), fds.size(), ms);
    link_->dispatch(fds, n < 0);
    link_->run_timers();
  }
  // Turns until slirp sends a TCP segment to the guest.
  std::optional<eth::Tcp> next_segment(int within_ms = 5000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    while (std::chrono::steady_clock::now() < end) {
      for (std::size_t i = 0; i < guest_.got.size(); ++i) {
        auto ip = eth::read_ipv4(guest_.got[i]);
        if (!ip || ip->proto != 6) continue;
        auto s = eth::read_tcp(ip->payload);
        guest_.got.erase(guest_.got.begin() + std::ptrdiff_t(i));
        if (s) return s;
        --i;
      }
      turn();
    }
    return std::nullopt;
  }
  void put(const eth::Frame& f) { link_->send(f.data(), f.size()); }
  // A host client's connection through the forward, brought up by the
  // test as the guest; the segment slirp's SYN was and the guest's ISS.
  struct Open {
    rt::Fd host;
    eth::Tcp syn;
    std::uint32_t iss = 7000;
  };
  std::optional<Open> open() {
    Open o;
    o.host = rt::tcp_connect(port_);
    auto syn = next_segment();
    if (o.host.get() < 0 || !syn || syn->flags != 0x02) return std::nullopt;
    o.syn = *syn;
    put(segment(eth::Tcp{7, syn->sport, o.iss, syn->seq + 1, 0x12, 8192, {}}, 1460));
    auto ack = next_segment();
    if (!ack || ack->flags != 0x10) return std::nullopt;
    return o;
  }

  Guest guest_;
  std::unique_ptr<resident::Link> link_;
  std::uint16_t port_ = 0;
};

TEST_F(SlirpGuest, ARepeatedSynAckLosesNoneOfTheHostsBytes) {
  rt::Fd host = rt::tcp_connect(port_);
  ASSERT_GE(host.get(), 0);
  auto syn = next_segment();
  ASSERT_TRUE(syn && syn->flags == 0x02) << "no SYN for the guest";
  const std::uint32_t iss = 7000;
  eth::Tcp synack{7, syn->sport, iss, syn->seq + 1, 0x12, 8192, {}};
  put(segment(synack, 1460));
  auto ack = next_segment();
  ASSERT_TRUE(ack && ack->flags == 0x10 && ack->ack == iss + 1);

  ASSERT_TRUE(rt::send_all(host.get(), std::string(100, 'A')));
  auto a = next_segment();
  ASSERT_TRUE(a && a->data.size() == 100 && a->data[0] == 'A');
  // The wire's copy of the SYN-ACK arrives while the A's wait for their ACK,
  // and more of the host's stream is on its way.
  put(segment(synack, 1460));
  ASSERT_TRUE(rt::send_all(host.get(), std::string(100, 'B')));
  for (int i = 0; i < 20; ++i) turn();
  put(segment(eth::Tcp{7, syn->sport, iss + 1, syn->seq + 101, 0x10, 8192, {}}));
  std::string stream;
  std::uint32_t next = syn->seq + 101;
  while (stream.size() < 100) {
    auto s = next_segment();
    ASSERT_TRUE(s) << "slirp sent nothing more after " << stream.size() << " B's";
    if (s->data.empty() || s->seq != next) continue;
    stream.append(s->data.begin(), s->data.end());
    next += std::uint32_t(s->data.size());
    put(segment(eth::Tcp{7, syn->sport, iss + 1, next, 0x10, 8192, {}}));
  }
  EXPECT_EQ(stream, std::string(100, 'B'));
}

// Turns that do not sleep (a request, the idle interrupt) and the checks
// whether the sleeper must wake take slirp's set as it was last filled,
// and skip slirp's walk of its sockets when nothing polled ready. slirp
// says "due in 2 ms" at every fill while an ACK waits: a check that fills
// again must not push the ACK's time back, or a program that keeps
// making requests never gets it.
TEST_F(SlirpGuest, TurnsThatDoNotSleepStillRunSlirpsTimers) {
  auto o = open();
  ASSERT_TRUE(o) << "the forward's connection did not come up";
  guest_.got.clear();
  // 10 bytes without PSH, with a new window (so not slirp's fast path):
  // slirp takes them and delays its ACK
  put(segment(eth::Tcp{7, o->syn.sport, o->iss + 1, o->syn.seq + 1, 0x10, 4096,
                       std::vector<std::uint8_t>(10, 'x')}));
  std::optional<eth::Tcp> ack;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!ack && std::chrono::steady_clock::now() < end) {
    std::vector<pollfd> check;
    std::uint32_t t = 0;
    link_->fill_kept(check, &t);  // the check after a request
    std::vector<pollfd> fds;
    link_->fill_kept(fds, &t);  // the request's own turn
    int n = poll(fds.data(), fds.size(), 0);
    link_->dispatch(fds, n < 0);
    for (const eth::Frame& f : guest_.got) {
      auto ip = eth::read_ipv4(f);
      auto s = ip && ip->proto == 6 ? eth::read_tcp(ip->payload) : std::nullopt;
      if (s && s->ack == o->iss + 11) ack = s;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  ASSERT_TRUE(ack) << "slirp's delayed ACK never came";
  char b[16];
  EXPECT_EQ(recv(o->host.get(), b, sizeof b, 0), 10);
}

// Out of descriptors, slirp's accept fails and leaves the peer queued, so
// the forward's socket stays readable: the link says so once, stops
// polling it for a moment instead of spinning, and takes the peer once
// descriptors are free again.
TEST_F(SlirpGuest, OutOfDescriptorsIsSaidOnceAndThePeerWaitsItsTurn) {
  int c = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(c, 0);
  rt::Fd client(c);
  // what the link says, caught before the descriptors run out
  int said_pipe[2];
  ASSERT_EQ(pipe2(said_pipe, O_NONBLOCK), 0);
  int err = dup(2);
  std::fflush(stderr);
  dup2(said_pipe[1], 2);
  rlimit was{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &was), 0);
  rlimit low = was;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> held;  // every free number below the limit
  for (int d; (d = dup(0)) >= 0;) held.push_back(d);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port_);
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

  int ready = 0;
  for (int i = 0; i < 10; ++i) {
    std::vector<pollfd> fds;
    std::uint32_t t = 10;
    link_->fill(fds, &t);
    int n = poll(fds.data(), fds.size(), 10);
    ready += n > 0 ? 1 : 0;
    link_->dispatch(fds, n < 0);
  }
  std::fflush(stderr);
  dup2(err, 2);
  close(err);
  for (int d : held) close(d);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &was), 0);
  std::string said(4096, '\0');
  ssize_t n = read(said_pipe[0], said.data(), said.size());
  said.resize(n > 0 ? std::size_t(n) : 0);
  close(said_pipe[0]);
  close(said_pipe[1]);

  EXPECT_LE(ready, 5) << "the loop spun on the forward's socket";
  const std::string line = "out of file descriptors";
  ASSERT_NE(said.find(line), std::string::npos) << said;
  EXPECT_EQ(said.find(line, said.find(line) + 1), std::string::npos) << "said more than once";
  EXPECT_TRUE(guest_.got.empty() || !next_segment(0)) << "a connection came without a descriptor";
  auto syn = next_segment();
  ASSERT_TRUE(syn && syn->flags == 0x02) << "the waiting peer was never taken";
}

}  // namespace
