// The status, receive, transmit, PPP and UDP entries as the stack calls them,
// and entries raised from another thread while the foreground works.
#include <atomic>
#include <thread>

#include "core_fixture.h"

namespace {

using core::rec;
using fake::Event;

// Plays the stack's part: raises events on the fake stack and checks what the library's entries do
// to the socket records and to the control block they are handed. Stream events find their record
// by connection id, through the table that established() fills; datagrams are matched by bound
// port. The entries answer by writing into the raised block, so several answer fields start as
// 0xEEEE to tell a written zero from an untouched one. The last two tests raise events from a
// second thread, and there the foreground turns interrupts off around its queue calls because both
// sides change the same record.
class Events : public core::Open {};

TEST_F(Events, StatusSetsStateAndAsksForAPass) {
  socket_struct* s = established(1, 6);
  // established() leaves the state at CONN_ESTABLISHED; stepping back to CONN_OPENING makes the
  // event's effect visible.
  shared_set(s->conn_state, CONN_OPENING);
  API_CB_CTRL up = core::status_event(6, 0);
  ASSERT_TRUE(stack().raise(Event::status, &up));
  EXPECT_EQ(s->conn_state, CONN_ESTABLISHED);
  EXPECT_EQ(shared_get(sock_lib_check_connection_flag), 1);

  // 54 is ECONNRESET. A nonzero status closes the connection and is kept as its error, and the
  // flag goes up by one again, from 1 to 2.
  API_CB_CTRL reset = core::status_event(6, 54);
  ASSERT_TRUE(stack().raise(Event::status, &reset));
  EXPECT_EQ(s->conn_state, CONN_CLOSED);
  EXPECT_EQ(s->conn_error, 54);
  EXPECT_EQ(shared_get(sock_lib_check_connection_flag), 2);

  // 5 has an empty table entry, and -1, 21 and 300 find no record either. Status 0 would mark a
  // record established, so the state staying closed shows that none of them reached connection 6.
  for (int16 id : {int16(5), int16(-1), int16(21), int16(300)}) {
    API_CB_CTRL stray = core::status_event(id, 0);
    ASSERT_TRUE(stack().raise(Event::status, &stray));
  }
  EXPECT_EQ(s->conn_state, CONN_CLOSED) << "ids without a record are dropped";
  EXPECT_EQ(shared_get(sock_lib_check_connection_flag), 2);

  // The id and the nonzero status would count as a closing through the status entry; through the
  // PPP entry they leave the record and the flag alone.
  API_CB_CTRL ppp = core::status_event(6, 1);
  ASSERT_TRUE(stack().raise(Event::ppp, &ppp));
  EXPECT_EQ(s->conn_state, CONN_CLOSED);
  EXPECT_EQ(shared_get(sock_lib_check_connection_flag), 2);
}

TEST_F(Events, ReceiveTakesWhatFits) {
  socket_struct* s = established(0, 3);
  std::vector<uint8> held(900, 1);
  // The queue holds 1024 bytes, so 900 held leave room for 1024 - 900 = 124 of the 1500 offered
  // below, and a window of 0 afterwards.
  ASSERT_EQ(receive_q_add(far_of(s), far_of(held.data()), 900), 900);
  std::vector<uint8> net = core::bytes(1500);

  API_CB_RX rx{};
  rx.ctrl.id = 3;
  rx.net_len = 1500;
  rx.net_ptr = far_of(net.data());
  rx.consumed_len = 0xEEEE;
  rx.window_size = 0xEEEE;
  ASSERT_TRUE(stack().raise(Event::receive, &rx));
  EXPECT_EQ(rx.consumed_len, 124);
  EXPECT_EQ(rx.window_size, 0);
  EXPECT_EQ(s->rx_count, 1024);
  EXPECT_EQ(std::memcmp(s->rx_buf + 900, net.data(), 124), 0);

  rx.ctrl.id = 4;  // no record
  // Set again because the first event has already written both fields; an unknown id must also be
  // answered with zeros, or the caller would read stale lengths.
  rx.consumed_len = rx.window_size = 0xEEEE;
  ASSERT_TRUE(stack().raise(Event::receive, &rx));
  EXPECT_EQ(rx.consumed_len, 0);
  EXPECT_EQ(rx.window_size, 0);
}

TEST_F(Events, TransmitGivesWhatIsQueued) {
  socket_struct* s = established(2, 8);
  std::vector<uint8> data = core::bytes(300);
  ASSERT_EQ(transmit_q_add(far_of(s), far_of(data.data()), 300), 300);
  std::vector<uint8> net(600, 0);

  API_CB_TX tx{};
  tx.ctrl.id = 8;
  // net_len is the room on offer. Of 300 queued bytes 100 go now and 200 stay; the next event
  // offers 500 and gets those 200, starting at data + 100.
  tx.net_len = 100;
  tx.net_ptr = far_of(net.data());
  tx.urgent_flag = 0xEEEE;
  ASSERT_TRUE(stack().raise(Event::transmit, &tx));
  EXPECT_EQ(tx.filled_len, 100);
  EXPECT_EQ(tx.urgent_flag, 0);
  EXPECT_EQ(s->tx_count, 200);
  EXPECT_EQ(std::memcmp(net.data(), data.data(), 100), 0);

  tx.net_len = 500;
  ASSERT_TRUE(stack().raise(Event::transmit, &tx));
  EXPECT_EQ(tx.filled_len, 200);
  EXPECT_EQ(s->tx_count, 0);
  EXPECT_EQ(std::memcmp(net.data(), data.data() + 100, 200), 0);

  tx.ctrl.id = 9;
  tx.filled_len = tx.urgent_flag = 0xEEEE;
  ASSERT_TRUE(stack().raise(Event::transmit, &tx));
  EXPECT_EQ(tx.filled_len, 0);
  EXPECT_EQ(tx.urgent_flag, 0);
}

// --- datagrams --------------------------------------------------------------

API_CB_UDP datagram_from(const uint8 (&ip)[4], uint16 src_port, uint16 dst_port,
                         std::vector<uint8>& data) {
  // The block only points at `data`, so the vector must outlive the raise. Port 2000 is 07D0h and
  // is stored as D007h, which a little-endian host holds in memory as 07 D0.
  API_CB_UDP u{};
  u.src_port = uint16((src_port >> 8) | (src_port << 8));  // network order
  u.dst_port = uint16((dst_port >> 8) | (dst_port << 8));
  std::memcpy(u.src_ip, ip, 4);
  u.data_len = uint16(data.size());
  u.data_ptr = far_of(data.data());
  return u;
}

TEST_F(Events, UdpPortsArriveInNetworkOrder) {
  socket_struct* s = datagram(1, 1024);
  std::vector<uint8> data = core::bytes(5);
  API_CB_UDP u{};
  // The bytes are laid down by hand instead of through datagram_from, so a swap mistake there
  // could not hide one in the library. {0, 53} is port 53 and {4, 0} is 4 * 256 = 1024, the bound
  // port.
  const byte src[2] = {0, 53}, dst[2] = {4, 0};
  std::memcpy(&u.src_port, src, 2);
  std::memcpy(&u.dst_port, dst, 2);
  u.data_len = 5;
  u.data_ptr = far_of(data.data());
  ASSERT_TRUE(stack().raise(Event::udp, &u));
  EXPECT_EQ(s->peer_port, 53);
  EXPECT_EQ(s->rx_count, 5);
}

TEST_F(Events, UdpDelivery) {
  const uint8 peer[4] = {10, 0, 2, 2}, stranger[4] = {10, 0, 2, 3};
  socket_struct* low = datagram(1, 2000);
  socket_struct* high = datagram(2, 2000);
  socket_struct* conn = datagram(3, 3000);
  conn->connect = 1;
  std::memcpy(conn->peer_ip, peer, 4);
  conn->peer_port = 53;
  // The port number alone must not attract datagrams: this record has one, but its bind flag is
  // cleared.
  socket_struct* unbound = datagram(0, 4000);
  unbound->bind = 0;

  std::vector<uint8> first = core::bytes(10), second = core::bytes(1500, 100);
  API_CB_UDP a = datagram_from(peer, 7, 2000, first);
  API_CB_UDP b = datagram_from(stranger, 8, 2000, second);
  ASSERT_TRUE(stack().raise(Event::udp, &a));
  ASSERT_TRUE(stack().raise(Event::udp, &b));
  EXPECT_EQ(high->rx_count, 0) << "the lower handle gets every datagram";
  EXPECT_EQ(low->rx_count, 1024) << "the second replaced the first, cut to the queue";
  // The count cannot tell replacing from appending, since 10 bytes plus 1014 more would also give
  // 1024. Finding the second datagram's bytes at the start of the buffer does.
  EXPECT_EQ(std::memcmp(low->rx_buf, second.data(), 1024), 0);
  EXPECT_EQ(low->rx_front, 1024);
  EXPECT_EQ(std::memcmp(low->peer_ip, stranger, 4), 0);
  EXPECT_EQ(low->peer_port, 8);

  // The three datagrams for port 3000 vary one thing at a time: wrong address with the right port,
  // right address with the wrong port, then both right.
  API_CB_UDP c = datagram_from(stranger, 53, 3000, first);
  ASSERT_TRUE(stack().raise(Event::udp, &c));
  EXPECT_EQ(conn->rx_count, 0) << "a connected socket hears only its peer";
  EXPECT_EQ(std::memcmp(conn->peer_ip, peer, 4), 0);
  API_CB_UDP d = datagram_from(peer, 54, 3000, first);
  ASSERT_TRUE(stack().raise(Event::udp, &d));
  EXPECT_EQ(conn->rx_count, 0) << "nor from the peer's other ports";
  API_CB_UDP e = datagram_from(peer, 53, 3000, first);
  ASSERT_TRUE(stack().raise(Event::udp, &e));
  EXPECT_EQ(conn->rx_count, 10);

  API_CB_UDP f = datagram_from(peer, 53, 4000, first);
  ASSERT_TRUE(stack().raise(Event::udp, &f));
  EXPECT_EQ(unbound->rx_count, 0) << "no bound socket: dropped";
}

// --- entries from another thread ------------------------------------------

// The stack's receive events come from an interrupt thread while the
// foreground takes with interrupts off: every byte arrives once, in order.
TEST_F(Events, ReceiveFromAnotherThreadWhileTheForegroundTakes) {
  socket_struct* s = established(0, 2);
  // Nearly 200 times the queue's 1024 bytes, so the queue has to fill and empty again and again.
  constexpr uint32 kTotal = 200000;
  std::atomic<bool> done{false};
  std::thread net([&] {
    std::vector<uint8> chunk(700);
    uint32 sent = 0;
    while (sent < kTotal) {
      uint16 n = uint16(std::min<uint32>(700, kTotal - sent));
      // Each value follows from its offset in the stream, so a lost, repeated or swapped piece
      // shows up as a mismatch unless it shifts the data by a multiple of 256.
      for (uint16 i = 0; i < n; ++i) chunk[i] = uint8((sent + i) * 7);
      API_CB_RX rx{};
      rx.ctrl.id = 2;
      rx.net_len = n;
      rx.net_ptr = far_of(chunk.data());
      stack().raise(Event::receive, &rx);
      // The next chunk is rebuilt from this offset: if 124 of 700 bytes were taken, it starts with
      // byte 124.
      sent += rx.consumed_len;  // the rest is offered again
      if (rx.consumed_len == 0) std::this_thread::yield();
    }
    done = true;
  });
  uint32 got = 0;
  std::vector<uint8> buf(333);
  bool in_order = true;
  while (got < kTotal) {
    // This look happens with interrupts on and is only a hint; the take below returns how much it
    // really got.
    if (shared_get(s->rx_count) == 0) {
      socklib_idle();
      continue;
    }
    socklib_int_off();
    uint16 n = receive_q_take(far_of(s), far_of(buf.data()), uint16(buf.size()), 0);
    socklib_int_on();
    for (uint16 i = 0; i < n; ++i) in_order &= buf[i] == uint8((got + i) * 7);
    got += n;
  }
  // The last byte can be taken while the raise that delivered it is still returning, so the thread
  // has to end before `done` and the plain read of rx_count.
  net.join();
  EXPECT_TRUE(done);
  EXPECT_TRUE(in_order);
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(s->rx_count, 0);
}

// And the transmit side: the foreground adds, the stack pulls.
TEST_F(Events, TransmitFromAnotherThreadWhileTheForegroundAdds) {
  socket_struct* s = established(3, 11);
  constexpr uint32 kTotal = 200000;
  // Atomic because the network thread writes these while the test's own thread owns them; its
  // result is collected here since the thread makes no checks itself.
  std::atomic<uint32> pulled{0};
  std::atomic<bool> in_order{true};
  std::thread net([&] {
    std::vector<uint8> room(512);
    uint32 got = 0;
    while (got < kTotal) {
      API_CB_TX tx{};
      tx.ctrl.id = 11;
      tx.net_len = 512;
      tx.net_ptr = far_of(room.data());
      stack().raise(Event::transmit, &tx);
      for (uint16 i = 0; i < tx.filled_len; ++i)
        if (room[i] != uint8((got + i) * 3)) in_order = false;
      got += tx.filled_len;
      pulled = got;
      if (tx.filled_len == 0) std::this_thread::yield();
    }
  });
  uint32 sent = 0;
  std::vector<uint8> chunk(900);
  while (sent < kTotal) {
    uint16 n = uint16(std::min<uint32>(900, kTotal - sent));
    for (uint16 i = 0; i < n; ++i) chunk[i] = uint8((sent + i) * 3);
    socklib_int_off();
    // May take less than n: with 900 bytes still queued only 124 more fit. `sent` moves by what
    // was added, and the next chunk starts there.
    uint16 added = transmit_q_add(far_of(s), far_of(chunk.data()), n);
    socklib_int_on();
    sent += added;
    if (added == 0) socklib_idle();
  }
  // The foreground is finished once everything is queued, when up to 1024 bytes may still wait to
  // be pulled; joining lets the thread drain them.
  net.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(pulled.load(), kTotal);
}

}  // namespace
