// What the calls do with the data and the records, on the fake stack.
#include <chrono>
#include <mutex>
#include <thread>

#include "calls.h"

namespace calls {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Lists the ids of the 6/4 (close) requests in the order they reached the stack. The id is the
// word at byte 8 of the request block, where the fixture's open answers also put it. Tests compare
// the whole list, so both a wrong order and a surplus close show up.
std::vector<int16> closed_ids(const std::vector<Request>& rs) {
  std::vector<int16> ids;
  for (const Request& r : rs)
    if (r.major == 6 && r.minor == 4) ids.push_back(r.i16(8));
  return ids;
}

// Counts exact major/minor pairs. Lists from requests() have the tick's 6/3 announcements removed,
// so the timer's pace doesn't disturb the counts.
int count_of(const std::vector<Request>& rs, byte major, byte minor) {
  int n = 0;
  for (const Request& r : rs) n += (r.major == major && r.minor == minor);
  return n;
}

// The end (status 1) is raised while 10 bytes are still queued. recv looks at rx_count before it
// acts on the ended state, so the first call gives the data and the next one the error.
TEST_F(Calls, PeerCloseDeliversTheQueuedDataFirst) {
  SOCKET s = connected();
  ASSERT_EQ(deliver(s, "0123456789"), 10);
  ASSERT_TRUE(status(int16(rec(s)->tcp_tid), 1));
  char b[100];
  ASSERT_EQ(recv(s, b, sizeof b, 0), 10);
  EXPECT_EQ(std::string(b, 10), "0123456789");
  // The socket blocks, yet this call must come back: with rx_count 0 and the state no longer
  // established, recv fails before it reaches socklib_idle.
  EXPECT_EQ(recv(s, b, sizeof b, 0), -1);
  EXPECT_EQ(global_socket_error, ECONNRESET);
}

// A peek copies without taking, so rx_count stays 6 after the first call. The second asks for 16
// and gets 6, as a stream recv returns what is queued and doesn't wait to fill the buffer.
TEST_F(Calls, PeekLeavesTheBytesForTheNextRecv) {
  SOCKET s = connected();
  deliver(s, "abcdef");
  char b[16] = {};
  ASSERT_EQ(recv(s, b, 3, MSG_PEEK), 3);
  EXPECT_EQ(std::string(b, 3), "abc");
  ASSERT_EQ(recv(s, b, 16, 0), 6);
  EXPECT_EQ(std::string(b, 6), "abcdef");
  EXPECT_EQ(rec(s)->rx_count, 0);
}

// The second thread plays the interrupt: recv finds rx_count 0, goes round its yield and idle
// loop, and must notice the 4 bytes that arrive about 100 ms later.
TEST_F(Calls, BlockingRecvWakesForDataFromInterruptTime) {
  SOCKET s = connected();
  std::thread t([&] {
    std::this_thread::sleep_for(100ms);
    deliver(s, "late");
  });
  char b[8];
  EXPECT_EQ(recv(s, b, 8, 0), 4);
  t.join();
  EXPECT_EQ(std::string(b, 4), "late");
}

// A cut datagram fails with EMSGSIZE but still has effects: the first 100 of 300 bytes are copied,
// the sender is filled in and 200 bytes stay queued for the next call. Callers may therefore use
// the buffer and the address after this error.
TEST_F(Calls, DatagramCutToTheBufferIsReportedAndTheRestStays) {
  SOCKET s = bound(SOCK_DGRAM, 1024);
  std::string d(300, '\0');
  // The bytes count up and wrap at 256, so the rest must begin with the value 100. A second read
  // that started over at the front would begin with 0 and fail the comparison.
  for (int i = 0; i < 300; i++) d[i] = char(i);
  datagram(53, 1024, d);
  char b[300];
  sockaddr_in from{};
  int16 len = 16;
  EXPECT_EQ(recvfrom(s, b, 100, 0, sa(from), &len), -1);
  EXPECT_EQ(global_socket_error, EMSGSIZE);
  EXPECT_EQ(std::string(b, 100), d.substr(0, 100));
  EXPECT_EQ(ntohs(from.sin_port), 53) << "the sender's port in network order";
  EXPECT_EQ(from.sin_family, AF_INET);
  EXPECT_EQ(from.sin_addr.s_b1, 10);
  EXPECT_EQ(from.sin_addr.s_b4, 2);
  EXPECT_EQ(len, 16);
  // The size check uses the count from before the take, now 200, against a buffer of 300, so this
  // call succeeds.
  EXPECT_EQ(recvfrom(s, b, 300, 0, sa(from), &len), 200);
  EXPECT_EQ(std::string(b, 200), d.substr(100));

  datagram(53, 1024, "peeked");
  EXPECT_EQ(recvfrom(s, b, 300, MSG_PEEK, sa(from), &len), 6);
  EXPECT_EQ(recvfrom(s, b, 300, 0, sa(from), &len), 6);
  EXPECT_EQ(std::string(b, 6), "peeked");
}

TEST_F(Calls, ConnectedDatagramRecvAndItsCut) {
  SOCKET s = udp_connected(1024, 53);
  datagram(53, 1024, "0123456789");
  char b[16];
  // The cut is judged by the 10 bytes queued before the take, so a peek into 4 bytes reports
  // EMSGSIZE as well, though it removes nothing.
  EXPECT_EQ(recv(s, b, 4, MSG_PEEK), -1);
  EXPECT_EQ(global_socket_error, EMSGSIZE);
  EXPECT_EQ(rec(s)->rx_count, 10) << "a peek keeps the whole datagram";
  EXPECT_EQ(recv(s, b, 16, 0), 10);
}

// The largest datagram fills the 1024-byte transmit queue exactly. Header and body take 8 + 26 =
// 34 bytes, with the data length in the word at 32, so the data must follow from byte 34 without a
// gap.
TEST_F(Calls, DatagramOfAFullQueueGoesInOneContiguousRequest) {
  SOCKET s = udp_connected(1024, 53);
  std::string d(1024, '\0');
  for (int i = 0; i < 1024; i++) d[i] = char(i * 7);
  stack().clear();
  ASSERT_EQ(send(s, d.data(), 1024, 0), 1024);
  ASSERT_EQ(requests().size(), 1u);
  Request r = requests()[0];
  EXPECT_EQ(r.length, 546);
  EXPECT_EQ(r.u16(32), 1024);
  ASSERT_EQ(r.bytes.size(), 34u + 1024u);
  EXPECT_EQ(std::string(r.bytes.begin() + 34, r.bytes.end()), d);
  EXPECT_EQ(rec(s)->tx_max_size, 1024);
  // send_datagram flushes the transmit queue before adding to it. Without the flush, these 5 bytes
  // would find the queue still full of the previous datagram.
  ASSERT_EQ(send(s, "again", 5, 0), 5);
  Request again = requests().back();
  EXPECT_EQ(again.u16(32), 5);
  EXPECT_EQ(std::string(again.bytes.begin() + 34, again.bytes.end()), "again");
}

TEST_F(Calls, SendtoMakesTheDestinationThePeer) {
  SOCKET s = udp_connected(1024, 53);
  sockaddr_in to = inet(10, 0, 2, 7, 99);
  ASSERT_EQ(sendto(s, "a", 1, 0, sa(to), 16), 1);
  EXPECT_EQ(rec(s)->peer_ip[3], 7);
  EXPECT_EQ(rec(s)->peer_port, 99);
  stack().clear();
  ASSERT_EQ(send(s, "b", 1, 0), 1);
  Request r = requests().back();
  // The body starts at byte 8 with the source port (2), address (4) and hardware address (6),
  // which puts the destination port at 20 and its address at 22 to 25. Byte 25 is thus the last
  // part of the IP address.
  EXPECT_EQ(r.u16(20), 99);
  EXPECT_EQ(r.bytes[25], 7);
}

// The tick announces, and the stack pulls 700 bytes per announcement.
TEST_F(Calls, BlockingSendQueuesAsTheStackTakesPieces) {
  SOCKET s = connected();
  int16 tid = int16(rec(s)->tcp_tid);
  std::mutex m;
  std::string out;
  // This runs when the tick announces, while the test's own thread is inside send, hence the mutex
  // around out. 3000 bytes at 700 a time need five announcements: four full ones and a last one of
  // 200.
  stack().answer(6, 3, {.during = [&](FakeStack&, byte*) {
                          std::string got = pull(tid, 700);
                          std::lock_guard<std::mutex> g(m);
                          out += got;
                        }});
  std::string data(3000, '\0');
  for (int i = 0; i < 3000; i++) data[i] = char(i * 13);
  EXPECT_EQ(send(s, data.data(), 3000, 0), 3000);
  // send returns once the last byte is queued, not once it is taken, so up to 1024 bytes may still
  // be on their way. The deadline keeps a stalled queue from hanging the test.
  auto until = Clock::now() + 10s;
  for (;;) {
    {
      std::lock_guard<std::mutex> g(m);
      if (out.size() >= 3000 || Clock::now() > until) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The answer refers to locals of this test, so it is replaced before they go out of scope.
  stack().answer(6, 3, {});
  std::lock_guard<std::mutex> g(m);
  EXPECT_TRUE(out == data) << out.size();
}

std::string numbered(std::size_t n) {
  std::string d(n, '\0');
  for (std::size_t i = 0; i < n; i++) d[i] = char(i * 7 + i / 251);
  return d;
}

// A blocking send of more than the queue holds hands what the stack will
// take to it in a request of its own (here 16 KiB per request), once the
// bytes queued before it have gone: the call returns with every byte taken,
// in order, the tail too.
TEST_F(Calls, BigBlockingSendGoesToTheStackAfterWhatWasQueued) {
  SOCKET s = connected();
  int16 tid = int16(rec(s)->tcp_tid);
  std::mutex m;
  std::string out;
  stack().answer(6, 3, {.during = [&](FakeStack&, byte*) {
                          std::string got = pull(tid, 16384);
                          std::lock_guard<std::mutex> g(m);
                          out += got;
                        }});
  const std::string data = numbered(20300);
  rec(s)->block = 0;
  ASSERT_EQ(send(s, data.data(), 300, 0), 300);
  rec(s)->block = 1;
  ASSERT_EQ(send(s, data.data() + 300, 20000, 0), 20000);
  {
    std::lock_guard<std::mutex> g(m);
    EXPECT_EQ(rec(s)->tx_count, 0);
    EXPECT_TRUE(out == data) << out.size();
  }
  stack().answer(6, 3, {});
}

// A blocking recv into more than the queue holds takes the queue, then what
// the stack offers in the request that reopens the window, into the
// caller's buffer; what the buffer cannot take is queued behind it.
TEST_F(Calls, BigBlockingRecvTakesWhatTheStackOffersInOrder) {
  SOCKET s = connected();
  const std::string data = numbered(3000);
  ASSERT_EQ(deliver(s, data.substr(0, 100)), 100);
  uint16 consumed = 0, window = 0;
  stack().answer(6, 2, {.during = [&](FakeStack&, byte*) {
                          API_CB_RX rx{};
                          rx.ctrl.id = int16(rec(s)->tcp_tid);
                          rx.net_len = 2900;
                          rx.net_ptr = far_ptr<uint8>::cast(far_of(data.data() + 100));
                          stack().raise(Event::receive, &rx);
                          consumed = rx.consumed_len;
                          window = rx.window_size;
                        }});
  char b[2048];
  ASSERT_EQ(recv(s, b, sizeof b, 0), 2048);
  stack().answer(6, 2, {});
  EXPECT_TRUE(std::string(b, 2048) == data.substr(0, 2048));
  EXPECT_EQ(consumed, 2900);
  EXPECT_EQ(window, 1024 - 952) << "the queue's free room once the buffer is full";
  EXPECT_EQ(rec(s)->rx_count, 952);
  ASSERT_EQ(recv(s, b, sizeof b, 0), 952);
  EXPECT_TRUE(std::string(b, 952) == data.substr(2048));
}

// A peek and a non-blocking recv take only the queue; and once a lent
// buffer is back, the stack's later offers at interrupt time get no more
// than the queue holds, and the window shut, even after a request that
// opened it wider.
TEST_F(Calls, OnlyBlockingPlainRecvsLendTheirBuffer) {
  SOCKET s = connected();
  std::string late = "def";
  stack().answer(6, 2, {.during = [&](FakeStack&, byte*) { deliver(s, late); }});
  ASSERT_EQ(deliver(s, "abc"), 3);
  char b[2048];
  ASSERT_EQ(recv(s, b, sizeof b, 0), 6) << "the stack had no more";
  EXPECT_EQ(std::string(b, 6), "abcdef");
  stack().answer(6, 2, {});
  const std::string big = numbered(3000);
  API_CB_RX rx{};
  rx.ctrl.id = int16(rec(s)->tcp_tid);
  rx.net_len = 3000;
  rx.net_ptr = far_ptr<uint8>::cast(far_of(big.data()));
  ASSERT_TRUE(stack().raise(Event::receive, &rx));
  EXPECT_EQ(rx.consumed_len, 1024);
  EXPECT_EQ(rx.window_size, 0);

  late = "xyz";
  stack().answer(6, 2, {.during = [&](FakeStack&, byte*) { deliver(s, late); }});
  ASSERT_EQ(recv(s, b, sizeof b, MSG_PEEK), 1024);
  EXPECT_EQ(rec(s)->rx_count, 1024);
  rec(s)->block = 0;
  ASSERT_EQ(recv(s, b, sizeof b, 0), 1024);
  EXPECT_TRUE(std::string(b, 1024) == big.substr(0, 1024));
  EXPECT_EQ(rec(s)->rx_count, 3) << "the stack's offer went into the queue";
  stack().answer(6, 2, {});
  ASSERT_EQ(recv(s, b, sizeof b, 0), 3);
  EXPECT_EQ(std::string(b, 3), "xyz");
}

// Nothing pulls data here, so the 1024-byte queue just fills up: after 1000 bytes 24 are free, 25
// are refused as a whole and 24 fit. A send of 0 bytes succeeds even on the full queue, as 0 free
// is not less than 0.
TEST_F(Calls, NonBlockingSendIsAllOrNothing) {
  SOCKET s = connected();
  rec(s)->block = 0;
  char b[1024] = {};
  EXPECT_EQ(send(s, b, 1000, 0), 1000);
  EXPECT_EQ(send(s, b, 25, 0), -1);
  EXPECT_EQ(global_socket_error, EWOULDBLOCK);
  EXPECT_EQ(send(s, b, 24, 0), 24);
  EXPECT_EQ(send(s, b, 0, 0), 0);
}

// A reset with the queue full: the queue never drains again, so a
// would-block answer would keep a program retrying for ever.
TEST_F(Calls, NonBlockingSendOnAnEndedConnectionWithAFullQueueReportsTheEnd) {
  SOCKET s = connected();
  rec(s)->block = 0;
  char b[1024] = {};
  EXPECT_EQ(send(s, b, 1024, 0), 1024);
  ASSERT_TRUE(status(rec(s)->tcp_tid, 2));
  // With 0 bytes free for 100, send enters its would-block branch, and there the ended state has
  // to win over EWOULDBLOCK.
  EXPECT_EQ(send(s, b, 100, 0), -1);
  EXPECT_EQ(global_socket_error, ECONNRESET);
}

// The open itself succeeds and gets id 0; the refusal comes as status 3 during the receive-window
// request. connect must then give back the id and its table entry. What stays in the record is the
// status in conn_error and the peer it tried.
TEST_F(Calls, RefusedConnectLeavesTheRecordAsBefore) {
  SOCKET s = socket(2, 1, 0);
  open_outcome(3);
  sockaddr_in to = inet(10, 0, 2, 2, 81);
  ASSERT_EQ(connect(s, sa(to), 16), -1);
  EXPECT_EQ(global_socket_error, ETIMEDOUT);
  EXPECT_EQ(rec(s)->conn_state, CONN_NONE);
  EXPECT_EQ(rec(s)->tcp_tid, 0xFFFF);
  EXPECT_EQ(rec(s)->conn_error, 3);
  EXPECT_EQ(rec(s)->connect, 0);
  EXPECT_EQ(rec(s)->bind, 0);
  EXPECT_TRUE(sock_lib_t_tab[0].is_null());
  EXPECT_EQ(rec(s)->peer_port, 81);
}

TEST_F(Calls, NonBlockingConnectStillWaitsForTheOutcome) {
  SOCKET s = socket(2, 1, 0);
  rec(s)->block = 0;
  // Replaces the fixture's counter: the open gets the fixed id 4, which the thread below uses to
  // report the connection up, and a local port at byte 32.
  stack().answer(6, 0, {.fills = {fake::at(8, int16(4)), fake::at(32, uint16(1234))}});
  std::thread t([&] {
    std::this_thread::sleep_for(150ms);
    status(4, 0);
  });
  sockaddr_in to = inet(10, 0, 2, 2, 80);
  auto t0 = Clock::now();
  EXPECT_EQ(connect(s, sa(to), 16), 0);
  // The thread starts its 150 ms before t0 is read, so the bound is set lower, at 100 ms, to allow
  // for that head start.
  EXPECT_GE(Clock::now() - t0, 100ms);
  t.join();
  EXPECT_EQ(rec(s)->sock_port, 1234) << "the port the stack chose";
  EXPECT_EQ(rec(s)->bind, 1);
  EXPECT_EQ(rec(s)->connect, 1);
  EXPECT_EQ(sock_lib_t_tab[4].get(), rec(s));
}

// Backlog 3: three connections up, none waits in the stack; accept hands
// them out oldest first, each with the peer the stack reports.
TEST_F(Calls, AcceptKeepsTheOrderAndRefreshesThePeer) {
  SOCKET l = bound(SOCK_STREAM, 7);
  ASSERT_EQ(listen(l, 3), 0);
  // One record at a time waits in the stack. Each status 0 moves it to the finished connections,
  // and the yield lets the library place the next listen request, until three are up and the
  // backlog of 3 is used.
  for (int16 id = 0; id < 3; id++) {
    status(id, 0);
    yield_to_background(0);
  }
  EXPECT_EQ(count_of(requests(), 6, 1), 3) << "no fourth record waits";
  EXPECT_TRUE(rec(l)->listen_queue[0].is_null());
  uint16 port = 40000;
  // The answer holds port by reference, so each round below can set the port the stack reports for
  // that accept. It is written in host order, and accept has to swap it for sin_port.
  stack().answer(6, 6, {.during = [&](FakeStack&, byte* block) {
                          std::memcpy(block + 44, &port, 2);
                          std::memcpy(block + 46, "\x0a\x00\x02\x02", 4);
                        }});
  for (int16 id = 0; id < 3; id++) {
    sockaddr_in from{};
    int16 len = 16;
    port = uint16(40000 + id);
    SOCKET a = accept(l, sa(from), &len);
    ASSERT_GE(a, 0);
    EXPECT_EQ(rec(a)->tcp_tid, uint16(id));
    EXPECT_EQ(rec(a)->accept, 1);
    EXPECT_EQ(ntohs(from.sin_port), 40000 + id);
    EXPECT_EQ(from.sin_addr.s_b1, 10);
    EXPECT_EQ(len, 16);
  }
  // The first accept frees one of the three places and a fourth listen request goes out. The other
  // two accepts add none, as that record is still waiting.
  EXPECT_EQ(count_of(requests(), 6, 1), 4) << "a freed place is taken at once";
  rec(l)->block = 0;
  EXPECT_EQ(accept(l, nullptr, nullptr), -1);
  EXPECT_EQ(global_socket_error, EWOULDBLOCK);
}

TEST_F(Calls, ClosingAListenerClosesItsWaitingAndQueuedRecords) {
  SOCKET l = bound(SOCK_STREAM, 7);
  ASSERT_EQ(listen(l, 5), 0);
  for (int16 id = 0; id < 2; id++) {
    status(id, 0);
    yield_to_background(0);
  }
  ASSERT_FALSE(rec(l)->listen_queue[0].is_null());
  stack().clear();
  ASSERT_EQ(closesocket(l), 0);
  // Ids 0 and 1 are up and 2 is still waiting in the stack. The waiting record is closed first,
  // then the finished ones, oldest first.
  EXPECT_EQ(closed_ids(requests()), (std::vector<int16>{2, 0, 1}));
  for (int i = 0; i < 12; i++) EXPECT_EQ(rec(SOCKET(i))->inuse, 0) << i;
  for (int i = 0; i <= 20; i++) EXPECT_TRUE(sock_lib_t_tab[i].is_null()) << i;
}

class Linger : public Calls {
 protected:
  // Queues 500 bytes, lets the stack take them after 300 ms, closes; gives
  // how many bytes were still queued when the close request came.
  int close_with_data(SOCKET s, Clock::duration* took) {
    // Read before the close, which frees the record.
    int16 tid = int16(rec(s)->tcp_tid);
    char b[500] = {};
    EXPECT_EQ(send(s, b, 500, 0), 500);
    // Starts at -1 so that a close request that never came can't be mistaken for one that came
    // with an empty queue, which gives 0.
    std::atomic<int> seen{-1};
    stack().answer(6, 4, {.during = [&](FakeStack&, byte*) { seen = rec(s)->tx_count; }});
    std::thread t([&] {
      std::this_thread::sleep_for(300ms);
      pull(tid, 1024);
    });
    auto t0 = Clock::now();
    EXPECT_EQ(closesocket(s), 0);
    *took = Clock::now() - t0;
    t.join();
    return seen.load();
  }
};

// The data leaves after about 300 ms. A close that took less than 250 ms didn't wait for it, and a
// count above 0 would mean the request overtook the data.
TEST_F(Linger, CloseWaitsForTheQueueAndNoLonger) {
  SOCKET s = connected();
  Clock::duration took{};
  EXPECT_EQ(close_with_data(s, &took), 0);
  EXPECT_GE(took, 250ms);
  EXPECT_LT(took, 3s) << "the wait ends once the data has left";
}

// Without linger closesocket returns at once, yet what send accepted still
// goes: the close request comes once the stack has taken the queue.
struct NoLingerCase {
  const char* name;
  void (*set)(SOCKET);
};
// Two ways to switch linger off. The second also passes a time of 4, which must have no effect
// while the on/off field is 0.
const NoLingerCase kNoLinger[] = {
    {"so_dontlinger", [](SOCKET s) {
       int16 on = 1;
       EXPECT_EQ(setsockopt(s, 0, SO_DONTLINGER, &on, 2), 0);
     }},
    {"linger_off", [](SOCKET s) {
       linger l{0, 4};
       EXPECT_EQ(setsockopt(s, 0, SO_LINGER, &l, 4), 0);
     }},
};
// GoogleTest finds this overload by argument type and prints the name in place of the struct's raw
// bytes.
void PrintTo(const NoLingerCase& c, std::ostream* os) { *os << c.name; }

class NoLinger : public Calls, public ::testing::WithParamInterface<NoLingerCase> {};

// Follows one close through its stages: closesocket returns with 500 bytes queued, background
// calls hold the close back, the stack takes the data, and the next background call sends the
// close and frees the record.
TEST_P(NoLinger, ClosesAtOnceAndTheQueueStillGoes) {
  SOCKET s = connected();
  GetParam().set(s);
  int16 tid = int16(rec(s)->tcp_tid);
  std::string data(500, '\0');
  for (std::size_t i = 0; i < data.size(); i++) data[i] = char('a' + i % 26);
  ASSERT_EQ(send(s, data.data(), 500, 0), 500);
  stack().clear();
  auto t0 = Clock::now();
  ASSERT_EQ(closesocket(s), 0);
  EXPECT_LT(Clock::now() - t0, 250ms);
  EXPECT_TRUE(closed_ids(requests()).empty()) << "no close while bytes are queued";

  // To the program the handle is closed; the record is not yet free.
  char b[16];
  EXPECT_EQ(recv(s, b, sizeof b, 0), -1);
  EXPECT_EQ(global_socket_error, EINVAL);
  EXPECT_EQ(closesocket(s), 0);
  // The record still holds the queue and the connection, so a new socket must get another one.
  EXPECT_NE(socket(AF_INET, SOCK_STREAM, 0), s);
  yield_to_background(0);
  EXPECT_TRUE(closed_ids(requests()).empty());

  EXPECT_TRUE(pull(tid, 1024) == data);
  // Taking the data sends no close by itself; the background call finds the queue empty and does
  // it.
  yield_to_background(0);
  EXPECT_EQ(closed_ids(requests()), (std::vector<int16>{tid})) << "an orderly close";
  EXPECT_EQ(count_of(requests(), 6, 5), 0);
  EXPECT_EQ(rec(s)->inuse, 0);
  EXPECT_TRUE(sock_lib_t_tab[tid].is_null());
}

INSTANTIATE_TEST_SUITE_P(Calls, NoLinger, ::testing::ValuesIn(kNoLinger),
                         [](const auto& info) { return std::string(info.param.name); });

// The waits of a close in the background, shortened for the test.
class BackgroundClose : public Calls {
 protected:
  // The waits are globals, so the old values are saved here and put back in TearDown. They are
  // restored after Calls::TearDown, so that closing the library still runs with the short ones.
  void SetUp() override {
    Calls::SetUp();
    saved_close_ = sock_lib_close_wait_ticks;
    saved_exit_ = sock_lib_exit_wait_ticks;
    sock_lib_close_wait_ticks = 3;
    sock_lib_exit_wait_ticks = 3;
  }
  void TearDown() override {
    Calls::TearDown();
    sock_lib_close_wait_ticks = saved_close_;
    sock_lib_exit_wait_ticks = saved_exit_;
  }
  // A connection closed without linger with 500 bytes queued; its id.
  int16 closed_with_data() {
    SOCKET s = connected();
    rec(s)->so_dontlinger = 1;
    char b[500] = {};
    EXPECT_EQ(send(s, b, 500, 0), 500);
    int16 tid = int16(rec(s)->tcp_tid);
    EXPECT_EQ(closesocket(s), 0);
    return tid;
  }
  uint16 saved_close_ = 0, saved_exit_ = 0;
};

TEST_F(BackgroundClose, APeerThatNeverReadsIsAbortedAfterTheWait) {
  int16 tid = closed_with_data();
  stack().clear();
  // The delay must outlast the 3-tick wait, about 165 ms at the PC timer's 18.2 ticks a second.
  sock_delay(300);
  yield_to_background(0);
  EXPECT_TRUE(closed_ids(requests()).empty());
  ASSERT_EQ(count_of(requests(), 6, 5), 1) << "aborted: the peer must not take it as complete";
  EXPECT_TRUE(sock_lib_t_tab[tid].is_null());
  for (int i = 0; i < 12; i++) EXPECT_EQ(rec(SOCKET(i))->inuse, 0) << i;
}

// Two connections are closed with data queued, and the stack takes the data of just one. The
// library must wait for that one, abort the other when the time is up, and send its major 1
// request after both are settled.
TEST_F(BackgroundClose, CloseSockLibHandsTheQueueOverFirst) {
  sock_lib_exit_wait_ticks = 18;  // about a second
  int16 taken = closed_with_data();
  int16 stuck = closed_with_data();
  stack().clear();
  std::thread t([&] {
    std::this_thread::sleep_for(150ms);
    pull(taken, 1024);
  });
  ASSERT_EQ(close_sock_lib(), 0);
  t.join();
  std::vector<Request> r = requests();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].minor, 4) << "closed in order, once handed over";
  EXPECT_EQ(r[0].i16(8), taken);
  EXPECT_EQ(r[1].minor, 5) << "aborted: never taken";
  EXPECT_EQ(r[1].i16(8), stuck);
  EXPECT_EQ(r[2].major, 1);
}

}  // namespace
}  // namespace calls

namespace calls {
namespace {

// The stack frees the id of a connection that ended and may hand it to a
// later connection; closing the dead socket afterwards must not close the
// new connection.
TEST_F(Calls, ClosingAnEndedSocketLeavesItsIdsNewOwnerAlone) {
  SOCKET dead = connected();
  int16 tid = int16(rec(dead)->tcp_tid);
  ASSERT_TRUE(status(tid, 1));
  // Sets the counter back, as connected() draws its id from it. The dead record and the new one
  // then hold the same tcp_tid, and the table entry alone tells who owns it.
  next_tid_ = tid;  // the next open gets the same id
  SOCKET alive = connected();
  ASSERT_EQ(rec(alive)->tcp_tid, uint16(tid));
  stack().clear();
  ASSERT_EQ(closesocket(dead), 0);
  EXPECT_TRUE(closed_ids(requests()).empty());
  EXPECT_EQ(sock_lib_t_tab[tid].get(), rec(alive));
  ASSERT_EQ(closesocket(alive), 0);
  // The counterpart: the present owner's close does reach the stack, once.
  EXPECT_EQ(closed_ids(requests()), std::vector<int16>{tid});
}

}  // namespace
}  // namespace calls

namespace calls {
namespace {

// A refused open writes no id: the connect fails at once and the socket
// that owns id 0 keeps it (the new record's block held 0 from its clearing).
TEST_F(Calls, OpenRefusedWithoutAnIdTakesNoOtherSocketsConnection) {
  SOCKET owner = connected();
  ASSERT_EQ(rec(owner)->tcp_tid, 0);
  // Set after connected(), which installs its own answer for 6/0. This one returns an error and
  // leaves the block's id field as the library filled it.
  stack().answer(6, 0, {.return_code = 5});
  SOCKET s = socket(2, 1, 0);
  sockaddr_in to = inet(10, 0, 2, 2, 80);
  stack().clear();
  EXPECT_EQ(connect(s, sa(to), 16), -1);
  EXPECT_EQ(global_socket_error, ETIMEDOUT);
  EXPECT_EQ(count_of(requests(), 6, 2), 0) << "no window for an id that is not ours";
  EXPECT_EQ(sock_lib_t_tab[0].get(), rec(owner));
  // 0xFFFF marks a record without a connection. 0 can't serve for that, as it is a valid id, here
  // the owner's.
  EXPECT_EQ(rec(s)->tcp_tid, 0xFFFF);
  EXPECT_EQ(rec(s)->conn_state, CONN_NONE);
}

}  // namespace
}  // namespace calls
