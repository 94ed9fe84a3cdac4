// The stack requests each call makes, in order, with the words of each block
// that matter; then the behaviours the requests alone do not show.
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "calls.h"

namespace calls {
namespace {

using namespace std::chrono_literals;

// One expected request. Only the listed words are compared, so an empty list checks just the major
// and minor numbers. Offsets count bytes from the start of the block.
struct Want {
  byte major, minor;
  std::vector<std::pair<std::size_t, uint16>> words;  // offset, value
};

// The requests made by setup are dropped before call runs, so want lists only those of the call
// itself. An empty want means the call must not reach the stack at all.
struct SequenceCase {
  const char* name;
  std::function<SOCKET(Calls&)> setup;  // the socket the call works on
  std::function<int16(Calls&, SOCKET)> call;
  int16 result;
  std::vector<Want> want;
};

char buf[2048];

const SequenceCase kSequences[] = {
    {"bind_stream_asks_nothing", [](Calls&) { return socket(2, 1, 0); },
     [](Calls&, SOCKET s) {
       sockaddr_in in = inet(0, 0, 0, 0, 7);
       return bind(s, sa(in), 16);
     },
     0, {}},
    {"bind_datagram_registers_its_port", [](Calls&) { return socket(2, 2, 0); },
     [](Calls&, SOCKET s) {
       sockaddr_in in = inet(0, 0, 0, 0, 1024);
       return bind(s, sa(in), 16);
     },
     0, {{7, 0, {{0, 12}, {8, 1024}, {10, 1024}}}}},
    {"listen_puts_one_record_into_the_stack", [](Calls& t) { return t.bound(SOCK_STREAM, 7); },
     [](Calls&, SOCKET s) { return listen(s, 3); }, 0,
     {{6, 1, {{0, 62}, {44, 7}, {58, 0}, {60, 1024}, {32, 0}}}}},
    {"connect_opens_then_opens_the_window", [](Calls& t) {
       t.open_outcome(0);
       return socket(2, 1, 0);
     },
     [](Calls&, SOCKET s) {
       // Words are read low byte first while addresses lie in network order, so 10, 0, 2, 2 is
       // expected as 0x000A and 0x0202. The port 8080 is expected as a plain number.
       sockaddr_in to = inet(10, 0, 2, 2, 8080);
       return connect(s, sa(to), 16);
     },
     0,
     {{6, 0, {{0, 62}, {44, 8080}, {46, 0x000A}, {48, 0x0202}, {58, 1024}, {60, 1024}, {32, 0}}},
      {6, 2, {{0, 12}, {8, 0}, {10, 1024}}}}},
    {"connect_with_an_id_beyond_the_table_fails_at_once", [](Calls& t) {
       // The stack answers the open with id 30, written at offset 8 of the block. The call must
       // fail, leave no id in the record and send nothing more, so the open stays the only
       // request.
       t.stack().answer(6, 0, {.fills = {fake::at(8, int16(30))}});
       return socket(2, 1, 0);
     },
     [](Calls& t, SOCKET s) {
       sockaddr_in to = inet(10, 0, 2, 2, 80);
       int16 rc = connect(s, sa(to), 16);
       EXPECT_EQ(global_socket_error, ETIMEDOUT);
       EXPECT_EQ(t.rec(s)->tcp_tid, 0xFFFF);
       EXPECT_EQ(t.rec(s)->conn_state, CONN_NONE);
       return rc;
     },
     -1, {{6, 0, {}}}},
    {"connect_datagram_to_broadcast_looks_nothing_up",
     [](Calls& t) { return t.bound(SOCK_DGRAM, 1024); },
     [](Calls& t, SOCKET s) {
       // The broadcast address needs no lookup: the hardware address is filled with 0xFF directly.
       sockaddr_in to = inet(255, 255, 255, 255, 67);
       int16 rc = connect(s, sa(to), 16);
       for (int i = 0; i < 6; i++) EXPECT_EQ(t.rec(s)->peer_eth[i], 0xFF);
       return rc;
     },
     0, {}},
    {"arp_ten_lookups_asking_on_the_first_fifth_ninth",
     [](Calls& t) { return t.bound(SOCK_DGRAM, 1024); },
     [](Calls&, SOCKET s) {
       // Nobody answers for this host, so all ten tries are made. Word 8 is 1 on tries 1, 5 and 9,
       // every fourth one, and 0 on those between.
       sockaddr_in to = inet(10, 0, 2, 9, 53);
       return connect(s, sa(to), 16);
     },
     -1,
     {{12, 1, {{0, 20}, {8, 1}, {10, 0x000A}, {12, 0x0902}, {14, 0}}},
      {12, 1, {{8, 0}}}, {12, 1, {{8, 0}}}, {12, 1, {{8, 0}}},
      {12, 1, {{8, 1}}}, {12, 1, {{8, 0}}}, {12, 1, {{8, 0}}}, {12, 1, {{8, 0}}},
      {12, 1, {{8, 1}}}, {12, 1, {{8, 0}}}}},
    {"arp_stops_at_the_first_answer", [](Calls& t) {
       // The counter is used after setup has returned, and copies of the lambda must share it,
       // hence the shared pointer. The third lookup gets the six address bytes at offset 14, so
       // three requests are expected instead of ten.
       auto n = std::make_shared<int>(0);
       t.stack().answer(12, 1, {.during = [n](FakeStack&, byte* block) {
                                  if (++*n == 3) std::memcpy(block + 14, "\x52\x55\x0a\x00\x02\x09", 6);
                                }});
       return t.bound(SOCK_DGRAM, 1024);
     },
     [](Calls& t, SOCKET s) {
       sockaddr_in to = inet(10, 0, 2, 9, 53);
       int16 rc = connect(s, sa(to), 16);
       EXPECT_EQ(std::memcmp(t.rec(s)->peer_eth, "\x52\x55\x0a\x00\x02\x09", 6), 0);
       EXPECT_EQ(t.rec(s)->connect, 1);
       return rc;
     },
     0, {{12, 1, {{8, 1}}}, {12, 1, {{8, 0}}}, {12, 1, {{8, 0}}}}},
    {"connect_on_an_accepted_socket_sends_nothing",
     [](Calls& t) { return t.accepted(); },
     [](Calls& t, SOCKET a) {
       // The call fails, and the failure must not touch what the socket has: id 0 and its slot in
       // the table still belong to this record.
       sockaddr_in to = inet(10, 0, 2, 2, 80);
       int16 rc = connect(a, sa(to), 16);
       EXPECT_EQ(t.rec(a)->tcp_tid, 0) << "its connection stays";
       EXPECT_EQ(sock_lib_t_tab[0].get(), t.rec(a));
       return rc;
     },
     -1, {}},
    {"connect_on_a_listener_sends_nothing",
     [](Calls& t) { return t.listening(); },
     [](Calls& t, SOCKET l) {
       sockaddr_in to = inet(10, 0, 2, 2, 80);
       int16 rc = connect(l, sa(to), 16);
       EXPECT_FALSE(t.rec(l)->listen_queue[0].is_null()) << "its waiting record stays";
       EXPECT_EQ(t.rec(l)->tcp.dst_port, 7);
       return rc;
     },
     -1, {}},
    {"listen_again_keeps_the_waiting_record",
     [](Calls& t) {
       SOCKET l = t.bound(SOCK_STREAM, 7);
       EXPECT_EQ(listen(l, 2), 0);
       t.status(0, 0);
       yield_to_background(0);
       return l;
     },
     [](Calls& t, SOCKET l) {
       // Remembered before the second listen, which must succeed without replacing either record
       // or asking the stack for another one.
       socket_struct* queued = t.rec(l)->accept_queue[0].get();
       socket_struct* waiting = t.rec(l)->listen_queue[0].get();
       int16 rc = listen(l, 2);
       EXPECT_EQ(t.rec(l)->accept_queue[0].get(), queued);
       EXPECT_EQ(t.rec(l)->listen_queue[0].get(), waiting);
       return rc;
     },
     0, {}},
    {"closesocket_datagram_unregisters_even_port_0", [](Calls&) { return socket(2, 2, 0); },
     [](Calls&, SOCKET s) { return closesocket(s); }, 0, {{7, 1, {{0, 12}, {8, 0}, {10, 0}}}}},
    {"closesocket_unconnected_stream_asks_nothing", [](Calls& t) { return t.bound(SOCK_STREAM, 7); },
     [](Calls&, SOCKET s) { return closesocket(s); }, 0, {}},
    {"closesocket_free_record", [](Calls&) { return SOCKET(6); },
     [](Calls&, SOCKET s) { return closesocket(s); }, 0, {}},
    {"closesocket_connected_closes_its_id", [](Calls& t) { return t.connected(); },
     [](Calls&, SOCKET s) { return closesocket(s); }, 0, {{6, 4, {{0, 12}, {8, 0}}}}},
    {"recv_reopens_the_window_by_what_it_took",
     [](Calls& t) {
       // Ten bytes arrive and four are taken, so six stay in the buffer. The window word is
       // therefore 1024 - 6 = 1018.
       SOCKET s = t.connected();
       t.deliver(s, "0123456789");
       return s;
     },
     [](Calls&, SOCKET s) { return recv(s, buf, 4, 0); }, 4, {{6, 2, {{0, 12}, {8, 0}, {10, 1018}}}}},
    {"recv_peek_reopens_too",
     [](Calls& t) {
       // Peeking returns all ten bytes but leaves them in the buffer, so the window word is 1024 -
       // 10 = 1014.
       SOCKET s = t.connected();
       t.deliver(s, "0123456789");
       return s;
     },
     [](Calls&, SOCKET s) { return recv(s, buf, 100, MSG_PEEK); }, 10, {{6, 2, {{8, 0}, {10, 1014}}}}},
    {"send_datagram_from_the_record",
     [](Calls& t) { return t.udp_connected(1024, 53); },
     [](Calls&, SOCKET s) { return send(s, "hello", 5, 0); }, 5,
     {{7, 2, {{0, 546}, {8, 1024}, {10, 0xA8C0}, {12, 0x0501}, {14, 0}, {20, 53}, {22, 0x000A},
              {24, 0x0202}, {26, 0x5552}, {32, 5}, {34, 0x6568}}}}},
    {"sendto_looks_up_then_sends", [](Calls& t) {
       // Makes the lookup succeed on the first try, so one lookup and one send follow.
       t.know_hardware(true);
       return t.bound(SOCK_DGRAM, 1024);
     },
     [](Calls&, SOCKET s) {
       sockaddr_in to = inet(10, 0, 2, 7, 5353);
       return sendto(s, "x", 1, 0, sa(to), 16);
     },
     1, {{12, 1, {{8, 1}, {12, 0x0702}}}, {7, 2, {{20, 5353}, {24, 0x0702}, {32, 1}}}}},
};

void PrintTo(const SequenceCase& c, std::ostream* os) { *os << c.name; }

class Sequences : public Calls, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(Sequences, AsTheStackReceivesThem) {
  const SequenceCase& c = GetParam();
  SOCKET s = c.setup(*this);
  // Setup may bind, connect or listen, and those requests must not count as the call's.
  stack().clear();
  EXPECT_EQ(c.call(*this, s), c.result);
  std::vector<Request> got = requests();
  // Has to stop the test on a mismatch, because the loop indexes want by the position in got.
  ASSERT_EQ(got.size(), c.want.size());
  for (std::size_t i = 0; i < got.size(); i++) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(got[i].major, c.want[i].major);
    EXPECT_EQ(got[i].minor, c.want[i].minor);
    EXPECT_EQ(got[i].clientid, 3);
    for (auto [off, value] : c.want[i].words) EXPECT_EQ(got[i].u16(off), value) << "at " << off;
  }
}

INSTANTIATE_TEST_SUITE_P(Calls, Sequences, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

// Sockets sharing a datagram port (SO_REUSEADDR): the port is registered
// for the first and unregistered with the last, by closesocket and
// close_sock_lib alike.
TEST_F(Calls, ASharedDatagramPortIsRegisteredOnceAndKeptForTheLast) {
  // Counts the requests for port 1024 with the given minor: 0 registers the port, 1 unregisters
  // it.
  auto udp = [this](byte minor) {
    int n = 0;
    for (const Request& r : requests()) n += (r.major == 7 && r.minor == minor && r.u16(8) == 1024);
    return n;
  };
  SOCKET a = bound(SOCK_DGRAM, 1024);
  int16 on = 1;
  SOCKET b = socket(AF_INET, SOCK_DGRAM, 0);
  // Must come before the bind, which would otherwise find the port in use. The first socket needs
  // no flag, as the port is free then.
  ASSERT_EQ(setsockopt(b, 0, SO_REUSEADDR, &on, 2), 0);
  sockaddr_in in = inet(0, 0, 0, 0, 1024);
  ASSERT_EQ(bind(b, sa(in), 16), 0);
  SOCKET c = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(setsockopt(c, 0, SO_REUSEADDR, &on, 2), 0);
  ASSERT_EQ(bind(c, sa(in), 16), 0);
  EXPECT_EQ(udp(0), 1) << "registered once";
  // This is the socket that caused the registration, yet closing it must leave the port registered
  // for the other two.
  ASSERT_EQ(closesocket(a), 0);
  EXPECT_EQ(udp(1), 0) << "two sockets still use it";
  // Closes with two sockets still on the port, so an unregister for each record would count 2
  // here.
  ASSERT_EQ(close_sock_lib(), 0);
  EXPECT_EQ(udp(1), 1) << "close_sock_lib: once for the two left";
  (void)b;
  (void)c;
}

}  // namespace
}  // namespace calls
