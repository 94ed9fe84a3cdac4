// A peer that sends its data and then shuts its sending side still gets
// every byte the client answers with, then the end of the stream.
#include <random>

#include "dos.h"
#include "fixture.h"
#include "manual_time.h"
#include "pattern.h"

namespace rt {
namespace {

// The host side: sends `data` while reading, then SHUT_WR, then reads to
// the end of the stream.
struct HalfClosingPeer {
  std::string got;
  bool eof = false;
  std::thread thread;

  HalfClosingPeer(uint16_t port, const std::string& data) {
    thread = std::thread([this, port, &data] {
      Fd fd = tcp_connect(port);
      if (fd.get() < 0) return;
      std::size_t sent = 0;
      bool shut = false;
      char buf[65536];
      for (;;) {
        if (sent == data.size() && !shut) {
          ::shutdown(fd.get(), SHUT_WR);
          shut = true;
        }
        pollfd p{fd.get(), short(POLLIN | (shut ? 0 : POLLOUT)), 0};
        if (poll(&p, 1, 10000) <= 0) return;
        if (p.revents & POLLOUT) {
          ssize_t n = ::send(fd.get(), data.data() + sent, std::min<std::size_t>(16384, data.size() - sent),
                             MSG_DONTWAIT | MSG_NOSIGNAL);
          if (n > 0) sent += std::size_t(n);
        }
        if (p.revents & (POLLIN | POLLHUP)) {
          ssize_t n = ::recv(fd.get(), buf, sizeof buf, MSG_DONTWAIT);
          if (n == 0) {
            eof = true;
            return;
          }
          if (n < 0) return;
          got.append(buf, std::size_t(n));
        }
      }
    });
  }
  ~HalfClosingPeer() {
    if (thread.joinable()) thread.join();
  }
};

// The client works as the library does: it takes what fits into a 1 KiB
// queue, closes the window after each delivery and reopens it once the
// program has read; the program echoes what it read and, after the last
// byte, answers with a trailer of its own a little later. The stack's
// clock moves only when the test says: the program's thinking is 100 ms
// of it, less than the grace after the peer's end, however loaded the host.
TEST_F(ClockedTest, HalfClosedPeerGetsTheWholeAnswerThenTheEnd) {
  uint16_t host_port = free_port();
  settings_.forwards = {resident::Forward{false, 0x7F000001, host_port, 7}};
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  c.receive_policy(1024, 0);
  API_TCPOPEN_STRUCT lb;
  ASSERT_EQ(c.listen(lb, 7, 1024), 0);
  int16 tid = lb.tid;
  advance(20ms);  // the new id's first status is held this long

  const std::string data = pattern(1 << 20, 11);
  const std::string trailer = "that was all";
  HalfClosingPeer peer(host_port, data);
  int16 st = -1;
  ASSERT_TRUE(c.wait_status(tid, &st));
  ASSERT_EQ(st, 0);

  std::size_t echoed = 0;
  bool ended = false;
  while (!ended && echoed < data.size()) {
    ASSERT_TRUE(c.wait([&] { return c.received(tid).size() > echoed || !c.statuses().empty(); }))
        << "stalled at " << echoed;
    if (!c.statuses().empty()) break;
    std::string in = c.received(tid).substr(echoed);
    echoed += in.size();
    ASSERT_EQ(c.send(tid, in), 0);
    ASSERT_EQ(c.window(tid, 1024), 0);
  }
  ASSERT_EQ(echoed, data.size());
  EXPECT_TRUE(c.statuses().empty()) << "the end came before the answer";
  advance(100ms);  // the program thinks about its answer
  settle();
  EXPECT_TRUE(c.statuses().empty()) << "the end came while the program was busy";
  ASSERT_EQ(c.send(tid, trailer), 0);
  ASSERT_TRUE(c.wait([&] { return c.unsent(tid) == 0; })) << "the trailer was not taken";
  advance(3s);  // past the longest the end waits for a client (2 s)

  ASSERT_TRUE(c.wait_status(tid, &st, 10s));
  EXPECT_EQ(st, 1) << "an orderly end";
  EXPECT_EQ(c.unsent(tid), 0u);
  peer.thread.join();
  EXPECT_TRUE(peer.eof) << "the stack's FIN after the answer";
  EXPECT_EQ(peer.got.size(), data.size() + trailer.size());
  EXPECT_TRUE(peer.got == data + trailer);
}

}  // namespace
}  // namespace rt
