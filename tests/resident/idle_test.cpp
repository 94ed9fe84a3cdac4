// The stack on the idle interrupt: when the program waits (its halt runs
// INT 28h), queued bytes leave without an announcement; a program with
// nothing to send still sleeps in its halt; the hook chains and unhooks.
#include <atomic>

#include "code.h"
#include "dos.h"
#include "fixture.h"
#include "manual_time.h"

namespace rt {
namespace {

struct IdleTest : ClockedTest {
  // A connection up through a host forward, its client taking everything.
  void connect_pair(Client& c, Fd* host, int16* tid) {
    ASSERT_EQ(c.register_client(), 0);
    c.receive_policy(0xFFFF, 0xFFFF);
    ASSERT_EQ(c.listen(lb_, 7, 1024), 0);
    *tid = lb_.tid;
    advance(20ms);  // past the hold on a new id's first status
    *host = tcp_connect(host_port_);
    ASSERT_GE(host->get(), 0);
    int16 st = -1;
    ASSERT_TRUE(c.wait_status(*tid, &st));
    ASSERT_EQ(st, 0);
  }
  void SetUp() override {
    ClockedTest::SetUp();
    host_port_ = free_port();
    settings_.forwards = {resident::Forward{false, 0x7F000001, host_port_, 7}};
  }
  uint16_t host_port_ = 0;
  API_TCPOPEN_STRUCT lb_{};
};

TEST_F(IdleTest, WaitingProgramsQueuedBytesLeaveWithoutAnAnnouncement) {
  load();
  Client c(vector());
  Fd host;
  int16 tid = -1;
  connect_pair(c, &host, &tid);
  for (const char* msg : {"first", "second"}) {
    advance(150ms);  // long after any earlier pull
    settle();
    c.queue(tid, msg);
    for (int i = 0; i < 20; ++i) {  // time in which a client still pulled is asked again
      advance(5ms);
      settle();
    }
    EXPECT_EQ(c.unsent(tid), std::strlen(msg)) << msg << ": not announced, not asked for";
    pc::foreground_idle(ms(10));
    EXPECT_EQ(recv_upto(host.get(), std::strlen(msg), 2000), msg);
    EXPECT_EQ(c.unsent(tid), 0u);
  }
}

// A program halted since its idle interrupt asked it for data has queued
// nothing since: the stack does not ask it again (every millisecond, for
// nothing) until the halt has ended, then asks as before.
TEST_F(IdleTest, AHaltedProgramIsAskedAgainOnlyOnceItRuns) {
  load();
  Client c(vector());
  Fd host;
  int16 tid = -1;
  connect_pair(c, &host, &tid);
  ASSERT_EQ(c.send(tid, "x"), 0);  // announced: asked again for a while after
  EXPECT_EQ(recv_upto(host.get(), 1, 2000), "x");
  auto asked = [&] {
    int before = c.event_count();
    for (int i = 0; i < 5; ++i) {
      advance(5ms);
      settle();
    }
    return c.event_count() - before;
  };
  EXPECT_GT(asked(), 0) << "a running program is asked again";
  pc::int86(0x28);  // its waiting point; the halt follows
  EXPECT_EQ(asked(), 0) << "halted, it has nothing new";
  pc::machine().cpu().idle(ms(0));  // the halt ends
  c.queue(tid, "y");
  advance(5ms);
  settle();
  EXPECT_EQ(recv_upto(host.get(), 1, 2000), "y") << "running again, it is asked";
}

// While data moves, the idle interrupt works on the program's own thread:
// what the host sent reaches the client inside it, the network thread kept
// off the CPU (the test holds it, as the interrupted program does). Once
// the program has been quiet a while its halts leave that to the network
// thread, or every halt of an idle program would turn the loop.
TEST_F(IdleTest, IdleInterruptDeliversOnTheProgramsThreadWhileDataMoves) {
  load();
  Client c(vector());
  Fd host;
  int16 tid = -1;
  connect_pair(c, &host, &tid);
  advance(150ms);
  settle();
  pc::Cpu& cpu = pc::machine().cpu();
  bool was = cpu.save_and_cli();
  ASSERT_EQ(c.send(tid, "x"), 0);
  EXPECT_EQ(recv_upto(host.get(), 1, 2000), "x");
  ASSERT_EQ(::send(host.get(), "ping", 4, 0), 4);
  pc::int86(0x28);
  EXPECT_EQ(c.received(tid), "ping");
  advance(50ms);  // quiet since
  ASSERT_EQ(::send(host.get(), "pong", 4, 0), 4);
  pc::int86(0x28);
  EXPECT_EQ(c.received(tid), "ping") << "a quiet program's halt turned the loop";
  cpu.restore(was);
  EXPECT_TRUE(c.wait_received(tid, 8));
  EXPECT_EQ(c.received(tid), "pingpong");
}

// The data path's turns on the caller's thread keep the hold on a new id's
// first status: a send on another connection does not report it before the
// client named it, waited (INT 28h) or the hold ended.
TEST_F(IdleTest, InPlaceTurnsKeepTheHoldOnANewIdsFirstStatus) {
  load();
  Client c(vector());
  Fd host;
  int16 tid = -1;
  connect_pair(c, &host, &tid);
  advance(150ms);
  settle();
  c.clear_events();
  int16 fresh = -1;
  ASSERT_EQ(c.open(rt::ip("10.0.2.15"), 80, 1024, &fresh), 0);  // refused at once
  auto reported = [&] {
    for (const API_CB_CTRL& s : c.statuses())
      if (s.id == fresh) return true;
    return false;
  };
  ASSERT_EQ(c.send(tid, "x"), 0);
  EXPECT_EQ(recv_upto(host.get(), 1, 2000), "x");
  EXPECT_FALSE(reported()) << "reported inside the hold";
  advance(20ms);
  settle();
  EXPECT_TRUE(c.wait([&] { return reported(); }, 5s));
}

// Every halt runs INT 28h; with nothing to send it must not wake the
// program, or its waiting loop would spin.
TEST_F(IdleTest, IdleInterruptDoesNotTurnHaltsIntoASpin) {
  load();
  Client c(vector());
  Fd host;
  int16 tid = -1;
  connect_pair(c, &host, &tid);
  advance(150ms);
  settle();
  int halts = 0;
  // Real time: what is counted is how many halts fit into it.
  auto end = std::chrono::steady_clock::now() + 500ms;
  while (std::chrono::steady_clock::now() < end) {
    pc::foreground_idle(ms(100));
    ++halts;
  }
  EXPECT_LT(halts, 250) << "halts that return at once";
}

TEST_F(IdleTest, IdleHookChainsToThePreviousHandlerAndIsGivenBack) {
  std::atomic<int> earlier{0};
  far_void before = pc::get_vector(0x28);
  far_void mine = pc::make_entry([&](pc::Regs&) { ++earlier; });
  pc::set_vector(0x28, mine);
  load();
  EXPECT_NE(pc::get_vector(0x28), mine) << "the stack hooks INT 28h";
  pc::int86(0x28);
  EXPECT_EQ(earlier.load(), 1) << "and passes it on";
  stack_.reset();
  EXPECT_EQ(pc::get_vector(0x28), mine) << "unloading gives the vector back";
  pc::set_vector(0x28, before);
  pc::machine().code().remove(mine);
}

// A handler hooked over the stack's keeps a working chain after the stack
// is gone.
TEST_F(IdleTest, LaterHookStillChainsAfterTheStackUnloads) {
  std::atomic<int> first{0};
  far_void before = pc::get_vector(0x28);
  far_void base = pc::make_entry([&](pc::Regs&) { ++first; });
  pc::set_vector(0x28, base);
  load();
  far_void stacks = pc::get_vector(0x28);
  far_void later = pc::make_entry([stacks](pc::Regs&) { pc::call_as_interrupt(stacks); });
  pc::set_vector(0x28, later);
  stack_.reset();
  EXPECT_EQ(pc::get_vector(0x28), later);
  pc::int86(0x28);
  EXPECT_EQ(first.load(), 1);
  pc::set_vector(0x28, before);
  pc::machine().code().remove(later);
  pc::machine().code().remove(base);
}

}  // namespace
}  // namespace rt
