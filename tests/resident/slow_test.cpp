// Cases that need seconds of real time: the LAN's own retries.
#include <set>

#include "fixture.h"

namespace rt {
namespace {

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

}  // namespace
}  // namespace rt
