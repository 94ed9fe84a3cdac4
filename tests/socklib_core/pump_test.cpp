// The pump's accept machinery, the timer tick and sock_delay.
#include <atomic>
#include <chrono>
#include <thread>

#include "code.h"
#include "core_fixture.h"
#include "cpu.h"
#include "machine.h"

namespace {

using core::rec;
using fake::Event;

constexpr uint16 kPort = 7;

class Pump : public core::Open {
 protected:
  Pump() : core::Open(8) {}

  void SetUp() override {
    core::Open::SetUp();
    // Each listen gets the next connection id; the pump must see
    // tcp_api_inuse set while it is inside the request.
    stack().answer(6, 1, {.during = [this](fake::FakeStack&, byte* block) {
      int16 tid = next_tid_++;
      std::memcpy(block + 8, &tid, 2);
      inuse_ok_ &= shared_get(tcp_api_inuse) == 1;
    }});
  }

  // A listening socket as listen leaves it.
  socket_struct* listener(int i, uint16 backlog) {
    socket_struct* s = rec(i);
    s->inuse = 1;
    s->sock_type = SOCK_STREAM;
    s->bind = 1;
    s->sock_port = kPort;
    s->listen = 1;
    s->max_queue = backlog;
    s->tcp.dst_port = kPort;
    s->tcp.init_rxbuf_size = 0;
    s->tcp.max_rxbuf_size = 1024;
    return s;
  }

  std::size_t listens() const { return requests(6, 1).size(); }

  // The stack reports the waiting record's connection up from a client at
  // `port`: it writes the remote port into the block, then the status.
  void connect_client(socket_struct* s, uint16 port) {
    socket_struct* l = s->listen_queue[0].get();
    ASSERT_NE(l, nullptr) << "a record waits in the stack";
    l->tcp.dst_port = port;
    API_CB_CTRL up = core::status_event(int16(l->tcp_tid), 0);
    ASSERT_TRUE(stack().raise(Event::status, &up));
    yield_to_background(0);
  }

  void end(socket_struct* a, int16 status = 1) {
    API_CB_CTRL down = core::status_event(int16(a->tcp_tid), status);
    ASSERT_TRUE(stack().raise(Event::status, &down));
  }

  // What accept does with the oldest queued connection.
  socket_struct* take(socket_struct* s) {
    socket_struct* a = s->accept_queue[0].get();
    for (int j = 0; j + 1 < SOCK_ACCEPT_SLOTS; ++j) s->accept_queue[j] = s->accept_queue[j + 1];
    shared_add(sock_lib_check_connection_flag, 1);
    yield_to_background(1);
    return a;
  }

  std::vector<uint16> queued_ports(socket_struct* s) {
    std::vector<uint16> ports;
    for (auto& q : s->accept_queue)
      if (!q.is_null()) ports.push_back(q->peer_port);
    return ports;
  }

  int16 next_tid_ = 1;
  bool inuse_ok_ = true;
};

TEST_F(Pump, BacklogOne) {
  socket_struct* s = listener(0, 1);
  yield_to_background(1);
  ASSERT_EQ(listens(), 1u);
  socket_struct* l = s->listen_queue[0].get();
  ASSERT_EQ(l, rec(1)) << "the lowest free record";
  EXPECT_EQ(l->conn_state, CONN_LISTENING);
  EXPECT_EQ(l->tcp_tid, 1);
  EXPECT_EQ(sock_lib_t_tab[1].get(), l);
  EXPECT_EQ(l->accept, 1);
  EXPECT_EQ(l->listen, 0);
  EXPECT_EQ(l->inuse, 1);
  EXPECT_EQ(l->sock_id, 1);
  auto req = requests(6, 1).back().as<API_TCPOPEN_STRUCT>();
  EXPECT_EQ(req.dst_port, kPort);
  EXPECT_EQ(req.max_rxbuf_size, 1024);
  EXPECT_EQ(req.init_rxbuf_size, 0);
  EXPECT_TRUE(req.ctrl.length == 62 && req.ctrl.majorfunct == 6 && req.ctrl.minorfunct == 1);

  connect_client(s, 40001);
  EXPECT_EQ(queued_ports(s), (std::vector<uint16>{40001}));
  EXPECT_TRUE(s->listen_queue[0].is_null()) << "n + 1 = 2 > 1: nothing waits";
  EXPECT_EQ(listens(), 1u);
  yield_to_background(1);
  EXPECT_EQ(listens(), 1u);

  EXPECT_EQ(take(s), l);
  EXPECT_EQ(listens(), 2u) << "taken: the next one is waited for";
  EXPECT_EQ(s->listen_queue[0].get(), rec(2));
  EXPECT_TRUE(inuse_ok_);
  EXPECT_EQ(shared_get(tcp_api_inuse), 0);
}

TEST_F(Pump, BacklogThreeWithFourClients) {
  socket_struct* s = listener(0, 3);
  yield_to_background(1);
  for (uint16 c = 0; c < 3; ++c) connect_client(s, uint16(50000 + c));
  EXPECT_EQ(queued_ports(s), (std::vector<uint16>{50000, 50001, 50002}));
  EXPECT_TRUE(s->listen_queue[0].is_null()) << "the fourth client is left to the stack";
  EXPECT_EQ(listens(), 3u);
  yield_to_background(1);
  EXPECT_EQ(listens(), 3u);
  take(s);
  EXPECT_EQ(listens(), 4u);
  connect_client(s, 50003);
  EXPECT_EQ(queued_ports(s), (std::vector<uint16>{50001, 50002, 50003}));
}

TEST_F(Pump, DeadEntriesGoOnePerPass) {
  socket_struct* s = listener(0, 5);
  yield_to_background(1);
  for (uint16 c = 0; c < 5; ++c) connect_client(s, uint16(100 + c));
  ASSERT_EQ(queued_ports(s), (std::vector<uint16>{100, 101, 102, 103, 104}));
  ASSERT_EQ(listens(), 5u);

  socket_struct* dead = s->accept_queue[1].get();
  uint16 dead_tid = dead->tcp_tid;
  end(dead);
  yield_to_background(0);
  EXPECT_EQ(queued_ports(s), (std::vector<uint16>{100, 102, 103, 104}));
  EXPECT_TRUE(s->accept_queue[4].is_null());
  EXPECT_TRUE(sock_lib_t_tab[dead_tid].is_null());
  EXPECT_EQ(listens(), 6u) << "room again: a record waits";
  EXPECT_EQ(s->listen_queue[0].get(), dead) << "in the freed record";
  EXPECT_EQ(dead->tcp_tid, 6);
  EXPECT_EQ(dead->conn_state, CONN_LISTENING);

  // two at once: one per pass
  end(s->accept_queue[1].get());
  end(s->accept_queue[2].get());
  yield_to_background(0);
  EXPECT_EQ(queued_ports(s), (std::vector<uint16>{100, 103, 104}));
  yield_to_background(0);
  EXPECT_EQ(queued_ports(s), (std::vector<uint16>{100, 104}));
  EXPECT_EQ(shared_get(sock_lib_check_connection_flag), 0);
}

TEST_F(Pump, WaitingRecordThatDiesIsReplaced) {
  socket_struct* s = listener(0, 2);
  yield_to_background(1);
  socket_struct* l = s->listen_queue[0].get();
  uint16 tid = l->tcp_tid;
  end(l, 3);
  yield_to_background(0);
  EXPECT_TRUE(sock_lib_t_tab[tid].is_null());
  EXPECT_EQ(listens(), 2u);
  EXPECT_EQ(s->listen_queue[0].get(), rec(1)) << "the freed record waits again";
  EXPECT_EQ(s->listen_queue[0]->tcp_tid, 2);
  EXPECT_TRUE(queued_ports(s).empty());
}

TEST_F(Pump, NothingToDoWithoutAPendingCheck) {
  listener(0, 1);
  yield_to_background(0);
  EXPECT_EQ(listens(), 0u);
  shared_add(sock_lib_check_connection_flag, 2);
  yield_to_background(0);
  EXPECT_EQ(listens(), 1u);
  EXPECT_EQ(shared_get(sock_lib_check_connection_flag), 1);
}

TEST_F(Pump, NoFreeRecordNoListen) {
  socket_struct* s = listener(0, 5);
  for (int i = 1; i < 8; ++i) rec(i)->inuse = 1;
  yield_to_background(1);
  EXPECT_EQ(listens(), 0u);
  EXPECT_TRUE(s->listen_queue[0].is_null());
  rec(5)->inuse = 0;
  yield_to_background(1);
  EXPECT_EQ(s->listen_queue[0].get(), rec(5));
}

// The stack frees an ended connection's id and may hand it to a newer
// connection of ours before the pump gets to the dead record: freeing the
// dead one must leave the newer one's table entry alone.
TEST_F(Pump, DeadRecordLeavesItsIdToANewerConnection) {
  socket_struct* s = listener(0, 2);
  yield_to_background(1);
  connect_client(s, 100);
  socket_struct* queued = s->accept_queue[0].get();
  socket_struct* waiting = s->listen_queue[0].get();
  ASSERT_NE(queued, nullptr);
  ASSERT_NE(waiting, nullptr);
  const int16 queued_tid = int16(queued->tcp_tid);
  const int16 waiting_tid = int16(waiting->tcp_tid);
  end(queued);
  end(waiting);
  socket_struct* newer1 = established(6, queued_tid);
  socket_struct* newer2 = established(7, waiting_tid);

  yield_to_background(0);
  EXPECT_TRUE(queued_ports(s).empty()) << "the dead entry is gone";
  EXPECT_EQ(sock_lib_t_tab[queued_tid].get(), newer1);
  EXPECT_EQ(sock_lib_t_tab[waiting_tid].get(), newer2);
  socket_struct* fresh = s->listen_queue[0].get();
  ASSERT_NE(fresh, nullptr) << "a fresh record waits instead";
  EXPECT_EQ(fresh->tcp_tid, 3);
  EXPECT_EQ(sock_lib_t_tab[3].get(), fresh);
  EXPECT_EQ(waiting->inuse, 0);
}

// A stack that refuses the listen and writes no id must not have the new
// record take over the entry of a live connection.
TEST_F(Pump, RefusedListenTakesNoOtherConnection) {
  socket_struct* live = established(1, 0);
  socket_struct* s = listener(0, 1);
  s->tcp.tid = 0;  // what the copy would carry
  stack().answer(6, 1, {.return_code = 5});
  yield_to_background(1);
  EXPECT_EQ(listens(), 1u);
  EXPECT_EQ(sock_lib_t_tab[0].get(), live);
  EXPECT_TRUE(s->listen_queue[0].is_null());
  EXPECT_EQ(rec(2)->inuse, 0) << "the record is free again";
  stack().answer(6, 1, {.fills = {fake::at(8, int16(4))}});
  yield_to_background(1);
  EXPECT_EQ(s->listen_queue[0].get(), rec(2)) << "a later pass tries again";
  EXPECT_EQ(sock_lib_t_tab[4].get(), rec(2));
}

// --- the tick -----------------------------------------------------------------

class Tick : public core::Open {};

TEST_F(Tick, AnnouncesQueuedDataUnlessARequestIsUnderWay) {
  socket_struct* s = established(2, 5);
  std::vector<uint8> data = core::bytes(300);
  ASSERT_EQ(transmit_q_add(far_of(s), far_of(data.data()), 300), 300);
  socket_struct* idle = established(0, 6);  // nothing queued
  (void)idle;
  socket_struct* opening = established(1, 7);
  ASSERT_EQ(transmit_q_add(far_of(opening), far_of(data.data()), 10), 10);
  shared_set(opening->conn_state, CONN_OPENING);

  shared_set(tcp_api_inuse, 1);
  pc::int86(0x1C);  // through the hooked vector, as the BIOS calls it
  EXPECT_TRUE(requests(6, 3).empty());

  shared_set(tcp_api_inuse, 0);
  pc::int86(0x1C);
  auto sends = requests(6, 3);
  ASSERT_EQ(sends.size(), 1u);
  auto send = sends[0].as<API_TCPSEND_STRUCT>();
  EXPECT_EQ(send.tid, 5);
  EXPECT_EQ(send.datalen, 300);
  EXPECT_EQ(send.flag, 0) << "never a push";

  pc::int86(0x1C);
  EXPECT_EQ(requests(6, 3).size(), 2u) << "repeated while bytes remain";

  ASSERT_EQ(close_sock_lib(), 0);
  stack().clear();
  pc::int86(0x1C);
  EXPECT_TRUE(requests(6, 3).empty()) << "unhooked";
}

// Ticks from an interrupt thread while the foreground sends and makes its own
// requests: the stack pulls what each tick announces, during the tick's
// request as a real stack may, and gets the stream whole and in order.
TEST_F(Tick, TicksFromAnotherThreadWhileTheForegroundSends) {
  socket_struct* s = established(1, 3);
  std::vector<uint8> sink;
  stack().answer(6, 3, {.during = [&](fake::FakeStack& st, byte*) {
    std::vector<uint8> room(400);
    API_CB_TX tx{};
    tx.ctrl.id = 3;
    tx.net_len = 400;
    tx.net_ptr = far_of(room.data());
    st.raise(Event::transmit, &tx);
    sink.insert(sink.end(), room.begin(), room.begin() + tx.filled_len);
  }});
  std::atomic<bool> stop{false};
  std::thread timer([&] {
    while (!stop) {
      {
        pc::InterruptContext ic(pc::machine().cpu());
        pc::int86(0x1C);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  constexpr uint32 kTotal = 100000;
  std::vector<uint8> chunk(700);
  uint32 sent = 0;
  while (sent < kTotal) {
    uint16 n = uint16(std::min<uint32>(700, kTotal - sent));
    for (uint16 i = 0; i < n; ++i) chunk[i] = uint8((sent + i) * 5);
    socklib_int_off();
    uint16 added = transmit_q_add(far_of(s), far_of(chunk.data()), n);
    socklib_int_on();
    sent += added;
    shared_set(tcp_api_inuse, 1);
    read_tcp(3, 100);  // a foreground request the tick must keep out of
    shared_set(tcp_api_inuse, 0);
    if (added == 0) socklib_idle();
  }
  while (shared_get(s->tx_count) != 0) socklib_idle();
  stop = true;
  timer.join();
  ASSERT_EQ(sink.size(), kTotal);
  for (uint32 i = 0; i < kTotal; ++i) ASSERT_EQ(sink[i], uint8(i * 5)) << i;
}

// --- sock_delay ------------------------------------------------------------

// Sets the BIOS tick count, then advances it every few milliseconds from an
// interrupt thread, wrapping at midnight as the BIOS does.
class Ticker {
 public:
  explicit Ticker(uint32 start) {
    pc::InterruptContext ic(pc::machine().cpu());
    pc::machine().memory().poke32(0x46C, start);
    thread_ = std::thread([this] {
      while (!stop_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
        pc::InterruptContext ic(pc::machine().cpu());
        auto& mem = pc::machine().memory();
        mem.poke32(0x46C, (mem.peek32(0x46C) + 1) % SOCK_TICKS_PER_DAY);
        ticks_++;
      }
    });
  }
  ~Ticker() {
    stop_ = true;
    thread_.join();
  }
  uint32 ticks() const { return ticks_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<uint32> ticks_{0};
  std::thread thread_;
};

struct DelayCase {
  const char* name;
  uint32 start;
  uint16 msec;
  uint32 ticks;  // the count must move on this much: msec / 55 + 2
};

const DelayCase kDelays[] = {
    {"zero", 1000, 0, 2},
    {"a second", 1000, 1000, 20},
    {"across midnight", SOCK_TICKS_PER_DAY - 3, 220, 6},
    {"in the last 640 ticks of the day", SOCK_TICKS_PER_DAY - 600, 1000, 20},
    {"from the last tick of the day", SOCK_TICKS_PER_DAY - 1, 10, 2},
};

void PrintTo(const DelayCase& c, std::ostream* os) { *os << c.name; }

class Delay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(Delay, WaitsTheTicksWhateverTheTime) {
  const DelayCase& c = GetParam();
  Ticker t(c.start);
  uint32 before = t.ticks();
  sock_delay(c.msec);
  uint32 gone = t.ticks() - before;
  EXPECT_GE(gone, c.ticks);
  // a loaded machine may wake late; never a day late
  EXPECT_LE(gone, c.ticks + 10);
}

INSTANTIATE_TEST_SUITE_P(Cases, Delay, ::testing::ValuesIn(kDelays), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// The linger wait on close sits out a second per round while data stays
// queued, whatever the time of day (it returned at once in the day's last
// 35 seconds).
class LingerClock : public core::Open, public ::testing::WithParamInterface<uint32> {};

TEST_P(LingerClock, LingersASecondWhateverTheTime) {
  socket_struct* s = established(0, 3);
  s->linger_delay = 1;
  std::vector<uint8> data = core::bytes(100);
  ASSERT_EQ(transmit_q_add(far_of(s), far_of(data.data()), 100), 100);
  Ticker t(GetParam());
  uint32 before = t.ticks();
  close_tcp_socket(far_of(s));
  uint32 gone = t.ticks() - before;
  EXPECT_GE(gone, 19u);
  EXPECT_LE(gone, 30u);
  EXPECT_EQ(requests(6, 4).size(), 1u) << "then the close";
  EXPECT_EQ(s->inuse, 0);
}

INSTANTIATE_TEST_SUITE_P(Starts, LingerClock,
                         ::testing::Values(uint32(1000), SOCK_TICKS_PER_DAY - 600,
                                           SOCK_TICKS_PER_DAY - 5));

}  // namespace
