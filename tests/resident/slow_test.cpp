// Cases that need seconds of real time: time-outs.
#include <cstring>
#include <set>

#include "fixture.h"

namespace rt {
namespace {

TEST_F(StackTest, SilentResolverEndsWithExactlyOneFailure) {
  DnsResponder dns({}, true);
  settings_.dns_port = dns.port();
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  ASSERT_EQ(use_host_alias_dns(c), 0);
  API_DNS_STRUCT q{};
  std::strcpy(q.name, "quiet.test");
  ASSERT_EQ(c.request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_RESOLVE), 0);
  ASSERT_TRUE(c.wait([&] { return !c.lookups().empty(); }, 10s));
  std::this_thread::sleep_for(1500ms);
  auto ev = c.lookups();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_NE(ev[0].ctrl.status, 0);
  EXPECT_EQ(ev[0].count, 0);
  EXPECT_GE(dns.queries(), 2) << "the query was retried";
}

TEST_F(StackTest, PingNobodyAnswersEndsWithStatusOne) {
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  API_PING_STRUCT p = ping_block("\x0a\x00\x02\x63", 1);  // no such host on the LAN
  ASSERT_EQ(c.request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  ASSERT_TRUE(c.wait([&] { return !c.pings().empty(); }, 10s));
  std::this_thread::sleep_for(1500ms);
  auto ev = c.pings();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ctrl.status, 1);
  EXPECT_EQ(ev[0].count, 0);
}

// An aborted ping or lookup is withdrawn: no event follows.
TEST_F(StackTest, AbortedPingAndLookupSendNoEvent) {
  DnsResponder dns({}, true);
  settings_.dns_port = dns.port();
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  ASSERT_EQ(use_host_alias_dns(c), 0);
  API_PING_STRUCT p = ping_block("\x0a\x00\x02\x63", 0);
  ASSERT_EQ(c.request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  API_DNS_STRUCT q{};
  std::strcpy(q.name, "quiet.test");
  ASSERT_EQ(c.request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_RESOLVE), 0);
  ASSERT_EQ(c.request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_ABORT), 0);
  ASSERT_EQ(c.request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_ABORT), 0);
  EXPECT_NE(c.request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_ABORT), 0) << "nothing left";
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  EXPECT_EQ(c.event_count(), 0);
}

// Peers that arrive while their server has no listen waiting are held for
// its next listens, not completed and reset: 32 at once, and those beyond
// are refused before their handshake completes, so they try again and are
// served too. (Seconds: the last ones wait for the LAN's SYN retry.)
TEST_F(StackTest, PeersBeyondTheWaitingListensWaitAndAreServed) {
  uint16_t host_port = free_port();
  settings_.forwards = {resident::Forward{false, 0x7F000001, host_port, 7}};
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  constexpr int kPeers = 1 + 32 + 2;
  std::vector<Fd> peers;
  std::vector<API_TCPOPEN_STRUCT> blocks(kPeers);
  std::set<std::string> served;
  // The listen for peer i goes out first; `before` is what its id had from
  // earlier connections (ids come round again).
  std::size_t before = 0;
  auto listen = [&](int i) {
    ASSERT_EQ(c.listen(blocks[std::size_t(i)], 7, 1024), 0);
    before = c.received(blocks[std::size_t(i)].tid).size();
  };
  auto take = [&](int i) {
    int16 tid = blocks[std::size_t(i)].tid, st = -1;
    ASSERT_TRUE(c.wait_status(tid, &st, 30s)) << "listen " << i << " got nobody";
    ASSERT_EQ(st, 0);
    ASSERT_TRUE(c.wait_received(tid, before + 3));
    served.insert(c.received(tid).substr(before));
    ASSERT_EQ(c.close(tid), 0);
  };
  listen(0);
  for (int i = 0; i < kPeers; ++i) {
    peers.push_back(tcp_connect(host_port));
    ASSERT_GE(peers.back().get(), 0) << i;
    char name[16];
    std::snprintf(name, sizeof name, "%03d", i);
    ASSERT_TRUE(send_all(peers.back().get(), name));
    if (i == 0) take(0);  // from here on no listen waits
  }
  for (int i = 1; i < kPeers; ++i) {
    listen(i);
    take(i);
  }
  EXPECT_EQ(served.size(), std::size_t(kPeers));
  for (int i = 0; i < kPeers; ++i) {
    char b;
    EXPECT_TRUE(readable(peers[std::size_t(i)].get(), 5000)) << "peer " << i;
    EXPECT_EQ(::recv(peers[std::size_t(i)].get(), &b, 1, MSG_DONTWAIT), 0)
        << "peer " << i << ": its orderly end";
  }
}

// A ping abort withdraws only the ping its block names: one naming no ping
// finds nothing, even with another of the client's pings to that address.
TEST_F(StackTest, PingAbortWithdrawsOnlyThePingItNames) {
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  API_PING_STRUCT first = ping_block("\x0a\x00\x02\x63", 0);  // nobody answers
  API_PING_STRUCT second = first;
  ASSERT_EQ(c.request(&first, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  ASSERT_EQ(c.request(&second, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  ASSERT_NE(first.pid, second.pid);
  API_PING_STRUCT stranger = first;
  stranger.pid = int16(first.pid ^ second.pid ^ 0x4000);  // neither of them
  EXPECT_EQ(c.request(&stranger, API_LEN_PING, API_MAJOR_PING, API_PING_ABORT), 8);
  EXPECT_EQ(c.request(&first, API_LEN_PING, API_MAJOR_PING, API_PING_ABORT), 0);
  ASSERT_TRUE(c.wait([&] { return !c.pings().empty(); }, 10s)) << "the second still answers";
  std::this_thread::sleep_for(1500ms);
  auto ev = c.pings();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ctrl.id, second.pid);
  EXPECT_EQ(ev[0].ctrl.status, 1);
}

}  // namespace
}  // namespace rt
