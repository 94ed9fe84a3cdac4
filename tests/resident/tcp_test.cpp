#include <random>

#include "fixture.h"

namespace rt {
namespace {

std::string pattern(std::size_t n, unsigned seed) {
  std::mt19937 g(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = char(g());
  return s;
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
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(c.event_count(), before) << "no events for a closed id";
}

}  // namespace
}  // namespace rt
