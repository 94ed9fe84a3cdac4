// The stack's own timers on a clock the test moves: retries, give-ups and
// withdrawals happen at the moment the clock reaches them, not before, and
// nothing waits on the wall clock for them.
#include <cstring>

#include "dos.h"

#include "fixture.h"
#include "manual_time.h"
#include "status.h"

namespace rt {
namespace {

using TimersTest = ClockedTest;

// A host peer on the forward sends `text` and half-closes: the listen's id
// comes up and the bytes are in.
void half_closing_peer(Client& c, uint16_t host_port, int16 tid, const std::string& text, Fd* host) {
  *host = tcp_connect(host_port);
  ASSERT_GE(host->get(), 0);
  ASSERT_TRUE(send_all(host->get(), text));
  ::shutdown(host->get(), SHUT_WR);
  int16 st = -1;
  ASSERT_TRUE(c.wait_status(tid, &st));
  ASSERT_EQ(st, 0);
  ASSERT_TRUE(c.wait_received(tid, text.size()));
}

// A resolver that never answers: three tries a second apart, then exactly
// one failure, and nothing after it.
TEST_F(TimersTest, SilentResolverIsAskedThreeTimesThenEndsWithOneFailure) {
  DnsResponder dns({}, true);
  settings_.dns_port = dns.port();
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  ASSERT_EQ(use_host_alias_dns(c), 0);
  API_DNS_STRUCT q{};
  std::strcpy(q.name, "quiet.test");
  ASSERT_EQ(c.request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_RESOLVE), 0);
  for (int tries = 1; tries <= 3; ++tries) {
    SCOPED_TRACE(tries);
    ASSERT_TRUE(c.wait([&] { return dns.queries() == tries; })) << "asked " << dns.queries();
    advance(999ms);
    settle();
    EXPECT_EQ(dns.queries(), tries) << "asked again before the second was up";
    EXPECT_TRUE(c.lookups().empty());
    advance(1ms);
  }
  ASSERT_TRUE(c.wait([&] { return !c.lookups().empty(); }));
  advance(10s);
  settle();
  auto ev = c.lookups();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ctrl.status, resident::dns_status::kTimedOut);
  EXPECT_EQ(ev[0].count, 0);
  EXPECT_EQ(dns.queries(), 3);
}

// A ping nobody answers, one lost request allowed: it ends with status 1
// when the second wait is over, not a moment before.
TEST_F(TimersTest, PingNobodyAnswersEndsWhenItsLastWaitIsOver) {
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  API_PING_STRUCT p = ping_block("\x0a\x00\x02\x63", 1);  // no such host on the LAN
  ASSERT_EQ(c.request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  settle();
  advance(1000ms);  // the first is lost, the second goes
  settle();
  advance(999ms);
  settle();
  EXPECT_TRUE(c.pings().empty()) << "gave up before the retry's wait was over";
  advance(1ms);
  ASSERT_TRUE(c.wait([&] { return !c.pings().empty(); }));
  advance(5s);
  settle();
  auto ev = c.pings();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ctrl.status, 1);
  EXPECT_EQ(ev[0].count, 0);
}

// A ping abort withdraws only the ping its block names: one naming no ping
// finds nothing, even with another of the client's pings to that address.
TEST_F(TimersTest, PingAbortWithdrawsOnlyThePingItNames) {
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
  settle();
  advance(1000ms);  // the second's only wait is over
  ASSERT_TRUE(c.wait([&] { return !c.pings().empty(); })) << "the second still answers";
  advance(5s);
  settle();
  auto ev = c.pings();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ctrl.id, second.pid);
  EXPECT_EQ(ev[0].ctrl.status, 1);
}

// An aborted ping or lookup is withdrawn: no event follows, however long.
TEST_F(TimersTest, AbortedPingAndLookupSendNoEvent) {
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
  for (int i = 0; i < 5; ++i) {
    advance(1s);
    settle();
  }
  EXPECT_EQ(c.event_count(), 0);
  EXPECT_LE(dns.queries(), 1) << "a withdrawn look-up asked again";
}


// After the peer's FIN: a connection whose client never reads (the library
// holds it, unaccepted, in its queue) is not ended under it, however long
// it waits; once it has read and answered, the grace runs on the clock.
TEST_F(TimersTest, HalfClosedConnectionWaitsForAClientThatHasNotRead) {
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

  Fd host;
  ASSERT_NO_FATAL_FAILURE(half_closing_peer(c, host_port, tid, "ping\n", &host));
  int16 st = -1;
  for (int i = 0; i < 4; ++i) {
    advance(2500ms);  // past the 2 s bound each time
    settle();
  }
  EXPECT_TRUE(c.statuses().empty()) << "ended before the program read";

  ASSERT_EQ(c.send(tid, "pong\n"), 0);
  ASSERT_EQ(c.window(tid, 1024), 0);
  EXPECT_EQ(recv_upto(host.get(), 5, 5000), "pong\n");
  advance(249ms);
  settle();
  EXPECT_TRUE(c.statuses().empty()) << "ended inside the grace";
  advance(1ms);
  ASSERT_TRUE(c.wait_status(tid, &st));
  EXPECT_EQ(st, 1);
}

// The program waits (its halt runs INT 28h) with everything read and
// nothing more to send: the end comes at once, with no time passing. One
// that made a request since its last for this connection (a look-up, a
// new connection: it may still be working on the answer) waits the grace.
// The library's next listen on the port, made when the next peer arrives,
// is no such request: a server taking one client after another would
// otherwise keep each next client waiting out the grace.
TEST_F(TimersTest, WaitingProgramThatIsDoneHearsTheEndAtOnce) {
  uint16_t host_port = free_port();
  settings_.forwards = {resident::Forward{false, 0x7F000001, host_port, 7}};
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  c.receive_policy(1024, 0);
  enum class Since { Nothing, OtherRequest, NextListen };
  for (Since since : {Since::OtherRequest, Since::NextListen, Since::Nothing}) {
    SCOPED_TRACE(since == Since::OtherRequest ? "another request since"
                 : since == Since::NextListen ? "the next listen on the port since"
                                              : "done");
    c.clear_events();
    API_TCPOPEN_STRUCT lb;
    ASSERT_EQ(c.listen(lb, 7, 1024), 0);
    int16 tid = lb.tid;
    advance(20ms);
    Fd host;
    ASSERT_NO_FATAL_FAILURE(half_closing_peer(c, host_port, tid, "question", &host));
    int16 st = -1;
    // A real wait: the FIN follows the bytes through slirp a turn or two
    // later, and nothing the client sees says it is in.
    std::this_thread::sleep_for(50ms);
    c.queue(tid, "answer");
    ASSERT_EQ(c.window(tid, 1024), 0);
    API_TCPOPEN_STRUCT next;
    if (since == Since::OtherRequest) {
      ASSERT_EQ(c.status(lb.tid == 0 ? 1 : 0, &next), 3);  // any request will do
    } else if (since == Since::NextListen) {
      ASSERT_EQ(c.listen(next, 7, 1024), 0);
    }
    // The program's own waits: each runs INT 28h, which pulls the answer,
    // then finds nothing more. The clock stands still meanwhile, so waiting
    // longer for a FIN that is late cannot let a grace run out.
    int halts = since == Since::OtherRequest ? 40 : 1000;
    for (int i = 0; i < halts && c.statuses().empty(); ++i) pc::foreground_idle(ms(5));
    EXPECT_EQ(recv_upto(host.get(), 6, 5000), "answer");
    if (since == Since::OtherRequest) {
      settle();
      EXPECT_TRUE(c.statuses().empty()) << "ended while the program may still be answering";
      advance(250ms);
    } else {
      EXPECT_FALSE(c.statuses().empty()) << "the end waited for the grace";
    }
    ASSERT_TRUE(c.wait_status(tid, &st));
    EXPECT_EQ(st, 1);
    if (since == Since::NextListen) {
      EXPECT_EQ(c.close(next.tid), 0);
    }
  }
}

}  // namespace
}  // namespace rt
