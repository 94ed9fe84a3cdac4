// Socket options, ioctlsocket and the address queries against the fake
// stack, over a socket table carved by hand.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_stack.h"
#include "sockint.h"

namespace {

using fake::FakeStack;

constexpr int16 kClientId = 9;
// Fewer than the table has entries, so handles from 4 up to the table's last are in range but have
// no record.
constexpr int16 kSockets = 4;

std::vector<uint8> bytes4(const void* p) {
  auto* b = static_cast<const uint8*>(p);
  return std::vector<uint8>(b, b + 4);
}

// A registered client, an open library with four records; socket 0 is a
// new stream socket.
class Options : public ::testing::Test {
 protected:
  // Registers with the fake stack, then builds by hand what opening the library would have set up:
  // a table of records, the highest id and the initialized mark.
  void SetUp() override {
    tcp_loaded_flag = 0;
    clientid = 0xFFFF;
    stack_ = std::make_unique<FakeStack>(0x61);
    stack_->answer(1, 0, {.return_code = 0, .fills = {fake::at(44, kClientId)}});
    ASSERT_EQ(init_tcp_protocol(), 0);
    stack_->clear();
    // Allocated in 16-bit words so that the records are aligned for their fields. SOCK_SLICE_SIZE
    // is in bytes, hence the division by 2.
    block_ = std::make_unique<uint16[]>(kSockets * SOCK_SLICE_SIZE / 2);
    // The entire table is emptied first, so entries beyond the four records are null whatever ran
    // before.
    for (int16 i = 0; i < SOCK_S_TAB_SIZE; ++i) table_set(sock_lib_s_tab[i], far_ptr<socket_struct>::null());
    for (int16 i = 0; i < kSockets; ++i) {
      auto* rec = reinterpret_cast<socket_struct*>(reinterpret_cast<uint8*>(block_.get()) +
                                                   i * SOCK_SLICE_SIZE);
      // The entry has to point to the record before init_sock_structure is called, since that call
      // finds the record through the table. The id is written last so that the initialisation
      // cannot overwrite it.
      table_set(sock_lib_s_tab[i], far_of(rec));
      init_sock_structure(sock_lib_s_tab[i]);
      rec->sock_id = i;
    }
    sock_lib_max_sock_id = kSockets;
    sock_lib_initialized = 1;
    // Only socket 0 is marked in use. The other three have a record but were never opened.
    s0().inuse = 1;
    s0().sock_type = SOCK_STREAM;
    global_socket_error = 0;
  }
  void TearDown() override {
    sock_lib_initialized = 0;
    sock_lib_max_sock_id = 0;
    // The table is emptied here because block_, where the records lie, is freed with the fixture
    // right after. Otherwise the global table would point into freed memory.
    for (int16 i = 0; i < SOCK_S_TAB_SIZE; ++i) table_set(sock_lib_s_tab[i], far_ptr<socket_struct>::null());
    stack_.reset();
    tcp_loaded_flag = 0;
    clientid = 0xFFFF;
  }
  // For ids below kSockets only: the other entries are null and must not be dereferenced.
  socket_struct& rec(int16 s) { return *sock_lib_s_tab[s].get(); }
  socket_struct& s0() { return rec(0); }
  FakeStack& stack() { return *stack_; }

  std::unique_ptr<FakeStack> stack_;
  std::unique_ptr<uint16[]> block_;
};

// --- the option table -------------------------------------------------------

struct OptionCase {
  int16 optname;
  bool get_ok;          // getsockopt answers (else 42)
  // The second word of the linger pair is not in the table. The test checks it by itself.
  uint16 get_value;     // on a new stream socket (SO_LINGER: l_onoff)
  bool set_ok;          // setsockopt takes it (else 42)
  // Since offset 0 means none, an option kept in the very first word of the record could not be
  // described here.
  std::size_t field;    // the word setsockopt changes; 0: none
};
#define F(name) offsetof(socket_struct, name)
// One row for each number from -1 to 16, known or not. SO_ERROR, SO_TYPE and TCP_MAXSEG can be
// read but not set. The two buffer sizes accept a set yet have no field, because nothing in the
// record may change.
const OptionCase kOptions[] = {
    {-1, false, 0, false, 0},
    {0, false, 0, false, 0},
    {1, false, 0, false, 0},
    {SO_BROADCAST, true, 0, true, F(so_broadcast)},
    {SO_DEBUG, true, 0, true, F(so_debug)},
    {SO_DONTLINGER, true, 0, true, F(so_dontlinger)},
    {SO_DONTROUTE, true, 0, true, F(so_dontroute)},
    {SO_ERROR, true, 0, false, 0},
    {SO_KEEPALIVE, true, 0, true, F(so_keepalive)},
    {SO_LINGER, true, 1, true, F(linger_onoff)},
    {SO_OOBINLINE, true, 0, true, F(so_oobinline)},
    {SO_RCVBUF, true, 1024, true, 0},
    {SO_REUSEADDR, true, 0, true, F(so_reuseaddr)},
    {SO_SNDBUF, true, 1024, true, 0},
    {SO_TYPE, true, SOCK_STREAM, false, 0},
    {TCP_MAXSEG, true, 512, false, 0},
    {TCP_NODELAY, true, 0, true, F(tcp_nodelay)},
    {16, false, 0, false, 0},
};
#undef F

// Copied byte by byte because off is a plain byte offset, and reading through a cast pointer would
// break the aliasing rules.
uint16 word_at(socket_struct& r, std::size_t off) {
  uint16 v;
  std::memcpy(&v, reinterpret_cast<uint8*>(&r) + off, 2);
  return v;
}

TEST_F(Options, EveryNumberFromMinusOneTo16) {
  // Guards the table: 18 rows cover -1 to 16, so a row that was lost would be noticed.
  ASSERT_EQ(sizeof kOptions / sizeof kOptions[0], 18u);
  // The level plays no part in the result. A made-up one such as 12345 must behave exactly like
  // SOL_SOCKET, which makes 4 x 18 = 72 rounds.
  for (int16 level : {int16(SOL_SOCKET), int16(0), int16(6), int16(12345)}) {
    for (const OptionCase& c : kOptions) {
      SCOPED_TRACE(::testing::Message() << "option " << c.optname << " level " << level);
      // The previous round may have set an option, so each round starts from a new record. The
      // snapshot below is taken after this.
      init_sock_structure(sock_lib_s_tab[0]);
      s0().inuse = 1;
      s0().sock_type = SOCK_STREAM;
      const std::vector<uint8> before(reinterpret_cast<uint8*>(&s0()),
                                      reinterpret_cast<uint8*>(&s0()) + sizeof(socket_struct));
      global_socket_error = 0;

      // The value starts at out[1], an odd address. A plain option fills out[1] and out[2], linger
      // fills out[1] to out[4], and the first byte after that must still be 0xEE.
      uint8 out[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
      // The 99 must be replaced by the size written, 2 or 4, and must survive when the option is
      // refused.
      int16 len = 99;
      int16 rc = getsockopt(0, level, c.optname, out + 1, &len);  // any alignment
      if (!c.get_ok) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(global_socket_error, ENOPROTOOPT);
        EXPECT_EQ(len, 99);
        EXPECT_EQ(out[1], 0xEE);
      } else {
        EXPECT_EQ(rc, 0);
        uint16 v = uint16(out[1] | out[2] << 8);
        EXPECT_EQ(v, c.get_value);
        if (c.optname == SO_LINGER) {
          EXPECT_EQ(len, 4);
          // A new record's linger delay is 4, next to an on/off word of 1.
          EXPECT_EQ(out[3] | out[4] << 8, 4) << "l_linger";
          EXPECT_EQ(out[5], 0xEE);
        } else {
          EXPECT_EQ(len, 2);
          EXPECT_EQ(out[3], 0xEE);
        }
      }

      global_socket_error = 0;
      const uint8 in[5] = {0, 7, 0, 9, 0};  // 7, then l_linger 9, at an odd address
      // The length given is 1, shorter than the linger pair, yet both its words are taken: the
      // option decides how much is read, not this argument.
      rc = setsockopt(0, level, c.optname, in + 1, 1);
      const std::vector<uint8> after(reinterpret_cast<uint8*>(&s0()),
                                     reinterpret_cast<uint8*>(&s0()) + sizeof(socket_struct));
      if (!c.set_ok) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(global_socket_error, ENOPROTOOPT);
        EXPECT_EQ(after, before) << "nothing changed";
        continue;
      }
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(global_socket_error, 0);
      // The expected record is the snapshot with one change, so a write to any other byte of the
      // record fails the comparison.
      std::vector<uint8> expect = before;
      if (c.field != 0) {
        // Setting the low byte is enough: the words are little-endian and their high bytes are 0
        // in a new record, so 0 or 1 becomes 7. For linger the delay next to it goes from 4 to 9.
        expect[c.field] = 7;
        if (c.optname == SO_LINGER) expect[offsetof(socket_struct, linger_delay)] = 9;
      }
      EXPECT_EQ(after, expect) << "exactly its word";
      if (c.field != 0) {
        EXPECT_EQ(word_at(s0(), c.field), 7);
      }
    }
  }
  EXPECT_EQ(stack().count(), 0u) << "options are the library's own";
}

TEST_F(Options, BufferSizesAreReportedNotChanged) {
  const uint16 big = 4096;
  // Asking for 4096 succeeds, so programs that insist on setting a buffer size carry on, but the
  // next read still gives 1024.
  EXPECT_EQ(setsockopt(0, 0, SO_RCVBUF, &big, 2), 0);
  uint16 v = 0;
  int16 len = 0;
  EXPECT_EQ(getsockopt(0, 0, SO_RCVBUF, &v, &len), 0);
  EXPECT_EQ(v, 1024);
  // Changed in the record directly, to show that SO_TYPE reads the socket and not a constant.
  s0().sock_type = SOCK_DGRAM;
  EXPECT_EQ(getsockopt(0, 0, SO_TYPE, &v, &len), 0);
  EXPECT_EQ(v, SOCK_DGRAM);
}

TEST_F(Options, SoErrorReadsAndClearsTheLibraryError) {
  uint16 v = 0;
  int16 len = 0;
  EXPECT_EQ(getsockopt(0, 0, 1, &v, &len), -1);  // fails with 42
  // Socket 1 is not even in use: the error belongs to the library as a whole, not to the socket
  // that caused it. Reading it also sets it back to 0.
  EXPECT_EQ(getsockopt(1, 0, SO_ERROR, &v, &len), 0) << "any socket reports it";
  EXPECT_EQ(v, ENOPROTOOPT);
  EXPECT_EQ(len, 2);
  EXPECT_EQ(global_socket_error, 0);
  // A value no error has, so the 0 expected below must have been written by the call.
  v = 0xFFFF;
  EXPECT_EQ(getsockopt(0, 0, SO_ERROR, &v, &len), 0);
  EXPECT_EQ(v, 0) << "the second read";

  // The handle is judged before the option, so this call does not read the error but sets a new
  // one, ENOTSOCK, which the next read returns.
  EXPECT_EQ(getsockopt(-1, 0, SO_ERROR, &v, &len), -1) << "a bad handle fails first";
  EXPECT_EQ(getsockopt(0, 0, SO_ERROR, &v, &len), 0);
  EXPECT_EQ(v, ENOTSOCK);
}

TEST_F(Options, MissingBuffersAreRefused) {
  uint16 v = 1;
  int16 len = 0;
  EXPECT_EQ(getsockopt(0, 0, SO_DEBUG, nullptr, &len), -1);
  EXPECT_EQ(global_socket_error, EFAULT);
  EXPECT_EQ(getsockopt(0, 0, SO_DEBUG, &v, nullptr), -1);
  EXPECT_EQ(setsockopt(0, 0, SO_DEBUG, nullptr, 2), -1);
  EXPECT_EQ(global_socket_error, EFAULT);
  EXPECT_EQ(ioctlsocket(0, FIONBIO, nullptr), -1);
  EXPECT_EQ(global_socket_error, EFAULT);
  // The refused FIONBIO must leave the socket blocking, as it was.
  EXPECT_EQ(s0().block, 1);
  // the option or command is judged first
  EXPECT_EQ(getsockopt(0, 0, 16, nullptr, nullptr), -1);
  // Here the buffers are null as well, but the unknown option wins over EFAULT. The same order
  // holds for a read-only option in setsockopt and an unknown command in ioctlsocket.
  EXPECT_EQ(global_socket_error, ENOPROTOOPT);
  EXPECT_EQ(setsockopt(0, 0, SO_TYPE, nullptr, 2), -1);
  EXPECT_EQ(global_socket_error, ENOPROTOOPT);
  EXPECT_EQ(ioctlsocket(0, 4, nullptr), -1);
  EXPECT_EQ(global_socket_error, EINVAL);
}

// --- ioctlsocket ------------------------------------------------------------

TEST_F(Options, Ioctlsocket) {
  struct Case {
    uint32 cmd;
    int16 arg;
    int16 rc;
    int16 error;
    int16 arg_after;
    // 1 means the socket's calls wait and 0 that they do not, the reverse of the argument to
    // FIONBIO.
    uint16 block_after;
  };
  // For FIONBIO any non-zero argument counts as on, so -5 acts like 1. FIONREAD gives back the 300
  // bytes recorded as received. The last three commands have bits in the high word: compared in 16
  // bits, 0x00010001 would pass for 1, so all 32 must count.
  const Case cases[] = {
      {FIONBIO, 1, 0, 0, 1, 0},
      {FIONBIO, 0, 0, 0, 0, 1},
      {FIONBIO, -5, 0, 0, -5, 0},
      {FIONREAD, 77, 0, 0, 300, 1},
      {SIOCATMARK, 77, 0, 0, 0, 1},
      {0, 77, -1, EINVAL, 77, 1},
      {4, 77, -1, EINVAL, 77, 1},
      {0x00010001, 77, -1, EINVAL, 77, 1},
      {0x00020002, 77, -1, EINVAL, 77, 1},
      {0xFFFF0003, 77, -1, EINVAL, 77, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cmd " << std::hex << c.cmd << " arg " << c.arg);
    // FIONBIO changes this word, so it is set again for each case. Otherwise a later row expecting
    // 1 would see the result of an earlier one.
    s0().block = 1;
    s0().rx_count = 300;
    global_socket_error = 0;
    int16 arg = c.arg;
    EXPECT_EQ(ioctlsocket(0, c.cmd, &arg), c.rc);
    EXPECT_EQ(global_socket_error, c.error);
    EXPECT_EQ(arg, c.arg_after);
    EXPECT_EQ(s0().block, c.block_after);
  }
}

// The caller's argument word may lie at any address, as the option buffers.
TEST_F(Options, IoctlsocketArgumentAtAnOddAddress) {
  // Aligned to 2 so that raw + 1 is certain to be odd. The outer 0xEE bytes show whether more than
  // the two bytes of the word are written.
  alignas(2) uint8 raw[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  int16* arg = reinterpret_cast<int16*>(raw + 1);
  s0().rx_count = 0x0102;
  ASSERT_EQ(ioctlsocket(0, FIONREAD, arg), 0);
  // 0x0102 is stored low byte first: 0x02, then 0x01. The same word is then a non-zero argument
  // for FIONBIO, which turns waiting off.
  EXPECT_EQ(std::vector<uint8>(raw, raw + 4), (std::vector<uint8>{0xEE, 0x02, 0x01, 0xEE}));
  ASSERT_EQ(ioctlsocket(0, FIONBIO, arg), 0);
  EXPECT_EQ(s0().block, 0);
}

// --- address queries --------------------------------------------------------

const uint8 kMine[4] = {10, 0, 2, 15};
const uint8 kPeer[4] = {10, 0, 2, 2};

struct Name {
  int16 rc;
  sockaddr_in addr{};
  // Goes in as the size of the buffer and comes back as the size of the address.
  int16 len = 16;
};
Name peer_of(SOCKET s, int16 len = 16) {
  Name n;
  n.len = len;
  // Filled with 0xEE rather than left at zero, so that a field the call skips cannot pass for one
  // it cleared.
  std::memset(&n.addr, 0xEE, sizeof n.addr);
  n.rc = getpeername(s, reinterpret_cast<sockaddr*>(&n.addr), &n.len);
  return n;
}
Name name_of(SOCKET s, int16 len = 16) {
  Name n;
  n.len = len;
  std::memset(&n.addr, 0xEE, sizeof n.addr);
  n.rc = getsockname(s, reinterpret_cast<sockaddr*>(&n.addr), &n.len);
  return n;
}

TEST_F(Options, AddressQueriesCheckStateThenLength) {
  struct Case {
    const char* what;
    uint16 bind, connect, accept;
    int16 len;
    int16 peer_error;  // 0: succeeds
    int16 name_error;
  };
  // State comes before length: a new socket with a 15-byte buffer gives ENOTCONN or EINVAL, not
  // EFAULT. A peer needs connect or accept, a local name needs bind, and both need 16 bytes.
  const Case cases[] = {
      {"new", 0, 0, 0, 16, ENOTCONN, EINVAL},
      {"new, short buffer", 0, 0, 0, 15, ENOTCONN, EINVAL},
      {"bound", 1, 0, 0, 16, ENOTCONN, 0},
      {"bound, short buffer", 1, 0, 0, 15, ENOTCONN, EFAULT},
      {"connected, short buffer", 1, 1, 0, 15, EFAULT, EFAULT},
      {"accepted, short buffer", 1, 0, 1, 0, EFAULT, EFAULT},
  };
  // For a stream connection these queries would ask the stack. A datagram socket answers from its
  // record, which keeps the count at 0.
  s0().sock_type = SOCK_DGRAM;  // no status requests
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    s0().bind = c.bind;
    s0().connect = c.connect;
    s0().accept = c.accept;
    global_socket_error = 0;
    Name p = peer_of(0, c.len);
    EXPECT_EQ(p.rc, c.peer_error == 0 ? 0 : -1);
    EXPECT_EQ(global_socket_error, c.peer_error);
    if (c.peer_error != 0) {
      // A failed query leaves the caller's length as it was.
      EXPECT_EQ(p.len, c.len);
    }
    global_socket_error = 0;
    Name n = name_of(0, c.len);
    EXPECT_EQ(n.rc, c.name_error == 0 ? 0 : -1);
    EXPECT_EQ(global_socket_error, c.name_error);
  }
  // len merely lends a non-null address. It is far smaller than an address record, so the null
  // length pointer has to be refused before anything is written.
  int16 len = 16;
  s0().bind = 1;
  s0().connect = 1;
  EXPECT_EQ(getpeername(0, reinterpret_cast<sockaddr*>(&len), nullptr), -1);
  EXPECT_EQ(global_socket_error, EFAULT);
  EXPECT_EQ(getsockname(0, reinterpret_cast<sockaddr*>(&len), nullptr), -1);
  EXPECT_EQ(stack().count(), 0u);
}

TEST_F(Options, BoundSocketReportsItsOwnAddress) {
  s0().bind = 1;
  s0().sock_port = 7;
  std::memcpy(s0().sock_ip, kMine, 4);
  // A buffer larger than needed is accepted, and the length comes back as the 16 bytes written,
  // not the 40 offered.
  Name n = name_of(0, 40);
  ASSERT_EQ(n.rc, 0);
  EXPECT_EQ(n.len, 16);
  EXPECT_EQ(n.addr.sin_family, AF_INET);
  // The record keeps ports in host order, so 7 is stored as it is and the query swaps it for the
  // caller.
  EXPECT_EQ(ntohs(n.addr.sin_port), 7);
  EXPECT_EQ(bytes4(&n.addr.sin_addr), bytes4(kMine));
  EXPECT_EQ(std::vector<uint8>(n.addr.sin_zero, n.addr.sin_zero + 8), std::vector<uint8>(8, 0))
      << "the whole record is written, as accept writes it";
  EXPECT_EQ(stack().count(), 0u) << "a listening or datagram socket needs no stack";

  // a connected datagram socket: the recorded peer
  s0().sock_type = SOCK_DGRAM;
  // With connect set, the peer is answered from peer_port and peer_ip in the record, where the
  // test puts them by hand.
  s0().connect = 1;
  s0().peer_port = 53;
  std::memcpy(s0().peer_ip, kPeer, 4);
  Name p = peer_of(0);
  ASSERT_EQ(p.rc, 0);
  EXPECT_EQ(ntohs(p.addr.sin_port), 53);
  EXPECT_EQ(bytes4(&p.addr.sin_addr), bytes4(kPeer));
  EXPECT_EQ(stack().count(), 0u);
}

TEST_F(Options, TcpConnectionsAskTheStack) {
  const std::size_t tcp = offsetof(socket_struct, tcp);
  (void)tcp;
  // The reply to the status request, with ports in host order. 49153 is above 32767, so a port
  // treated as signed on the way would come out wrong.
  stack().answer(6, 6, {.return_code = 0,
                        .fills = {fake::at(offsetof(API_TCPOPEN_STRUCT, src_port), uint16(49153)),
                                  fake::at(offsetof(API_TCPOPEN_STRUCT, src_ip), kMine),
                                  fake::at(offsetof(API_TCPOPEN_STRUCT, dst_port), uint16(7007)),
                                  fake::at(offsetof(API_TCPOPEN_STRUCT, dst_ip), kPeer)}});
  for (int which = 0; which < 2; ++which) {
    SCOPED_TRACE(which == 0 ? "connected" : "accepted");
    // Clears the addresses the first pass stored, so the second pass has to fetch them again for
    // an accepted socket.
    init_sock_structure(sock_lib_s_tab[0]);
    s0().inuse = 1;
    s0().sock_type = SOCK_STREAM;
    s0().bind = 1;
    (which == 0 ? s0().connect : s0().accept) = 1;
    // The connection id is set in both places the record keeps it, and each status request must
    // carry this 5.
    s0().tcp.tid = 5;
    s0().tcp_tid = 5;
    stack().clear();

    Name n = name_of(0);
    ASSERT_EQ(n.rc, 0);
    EXPECT_EQ(ntohs(n.addr.sin_port), 49153);
    EXPECT_EQ(bytes4(&n.addr.sin_addr), bytes4(kMine));
    EXPECT_EQ(s0().sock_port, 49153) << "the record takes what the stack reports";
    EXPECT_EQ(bytes4(s0().sock_ip), bytes4(kMine));

    Name p = peer_of(0);
    ASSERT_EQ(p.rc, 0);
    EXPECT_EQ(ntohs(p.addr.sin_port), 7007);
    EXPECT_EQ(bytes4(&p.addr.sin_addr), bytes4(kPeer));
    // As with the socket's own address, the peer is not just returned but also kept in the record.
    EXPECT_EQ(s0().peer_port, 7007);

    auto rs = stack().requests();
    // One request per query: the reply to getsockname holds the peer too, yet getpeername asks
    // again.
    ASSERT_EQ(rs.size(), 2u);
    for (const fake::Request& r : rs) {
      EXPECT_EQ(r.length, 62);
      EXPECT_EQ(r.major, 6);
      EXPECT_EQ(r.minor, 6);
      EXPECT_EQ(r.as<API_TCPOPEN_STRUCT>().tid, 5);
      // The request is made from the record's own tcp block, so the stack's reply lands in the
      // record and not in a temporary copy.
      EXPECT_EQ(r.where.off, far_of(&s0().tcp).off) << "the record's own block";
    }
    EXPECT_EQ(tcp_api_inuse, 0);
  }
}

TEST_F(Options, BadHandlesFailFirst) {
  uint16 v = 0;
  int16 len = 16;
  sockaddr_in a{};
  // 12 is the table's last index and 13 the first beyond it. 4 and 12 are in range but their
  // entries are null, which gives ENOSOCKREC. -1 and 13 give ENOTSOCK.
  for (SOCKET s : {SOCKET(-1), SOCKET(13), SOCKET(12), SOCKET(kSockets)}) {
    SCOPED_TRACE(s);
    const int16 want = (s < 0 || s > 12) ? ENOTSOCK : ENOSOCKREC;
    global_socket_error = 0;
    // Option 99, command 99 and the null pointers are wrong as well, so the handle's error can
    // only appear if the handle is judged before everything else.
    EXPECT_EQ(getsockopt(s, 0, 99, &v, &len), -1);
    EXPECT_EQ(global_socket_error, want);
    global_socket_error = 0;
    EXPECT_EQ(setsockopt(s, 0, 99, &v, 2), -1);
    EXPECT_EQ(global_socket_error, want);
    global_socket_error = 0;
    EXPECT_EQ(ioctlsocket(s, 99, nullptr), -1);
    EXPECT_EQ(global_socket_error, want);
    global_socket_error = 0;
    EXPECT_EQ(getpeername(s, reinterpret_cast<sockaddr*>(&a), nullptr), -1);
    EXPECT_EQ(global_socket_error, want);
    global_socket_error = 0;
    EXPECT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), nullptr), -1);
    EXPECT_EQ(global_socket_error, want);
  }
}

}  // namespace

