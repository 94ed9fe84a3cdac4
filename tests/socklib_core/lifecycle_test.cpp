// open_sock_lib and close_sock_lib on the fake stack, and the record helpers.
#include <cstring>

#include "code.h"
#include "core_fixture.h"

namespace {

using core::block;
using core::rec;
using fake::Request;

// Opens and closes the library against the fake stack, first over a table of block sizes and then
// in scenarios for refusals, clean-up and record lookup. Opening cuts the caller's block into
// 2400-byte records, registers with the stack and then reads SOCKET.CFG; a failure on the way must
// leave the library closed. Closing ends connections and port registrations before it deregisters.
// The tests read the library's globals and the block directly, relying on the fixture to reset
// that state around each test. A row here pairs a block size with the expected return value and,
// for -1, the expected error.
struct OpenCase {
  const char* name;
  uint16 size;
  int16 rc;
  int16 error;  // when rc is -1
};

// The record count is size / 2400 rounded down and capped at 12: 10000 gives 4 with 400 bytes
// over, and 65535 would hold 27 but still gives 12.
const OpenCase kOpen[] = {
    {"one byte short of a slice", 2399, -1, ESMALLBLOCK},
    {"nothing at all", 0, -1, ESMALLBLOCK},
    {"one slice", 2400, 1, 0},
    {"10000 bytes", 10000, 4, 0},
    {"twelve slices", 12 * 2400, 12, 0},
    {"65535 bytes", 65535, 12, 0},
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the bytes of the row.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenSizes : public core::Stacked, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(OpenSizes, CarvesTheBlock) {
  const OpenCase& c = GetParam();
  // The fill makes clearing visible: bytes the library zeroes differ from those it must leave
  // alone.
  std::memset(block(), 0xAA, 65536);
  // 1Ch is the BIOS timer tick vector. It is read before opening so that the test can tell hooked,
  // untouched and restored apart.
  far_void old1c = pc::get_vector(0x1C);
  ASSERT_EQ(open_sock_lib(block(), c.size), c.rc);
  if (c.rc < 0) {
    EXPECT_EQ(global_socket_error, c.error);
    EXPECT_EQ(sock_lib_initialized, 0);
    EXPECT_EQ(stack().count(), 0u) << "the stack is not looked for";
    EXPECT_TRUE(pc::get_vector(0x1C) == old1c);
    return;
  }
  EXPECT_EQ(sock_lib_initialized, 1);
  EXPECT_EQ(sock_lib_max_sock_id, uint16(c.rc));
  EXPECT_FALSE(pc::get_vector(0x1C) == old1c) << "the tick is hooked";
  for (int i = 0; i < SOCK_S_TAB_SIZE; ++i) {
    socket_struct* s = rec(i);
    if (i >= c.rc) {
      EXPECT_EQ(s, nullptr) << i;
      continue;
    }
    ASSERT_EQ(reinterpret_cast<byte*>(s), block() + i * 2400);
    EXPECT_EQ(s->sock_id, i);
    EXPECT_EQ(s->inuse, 0);
    EXPECT_EQ(s->tcp_tid, 0xFFFF);
    EXPECT_EQ(s->block, 1);
    EXPECT_EQ(s->linger_onoff, 1);
    EXPECT_EQ(s->linger_delay, 4);
    EXPECT_EQ(s->tcp_maxseg, 512);
    EXPECT_EQ(s->tx_max_size, 1024);
    EXPECT_EQ(s->rx_max_size, 1024);
    EXPECT_EQ(s->sock_family, AF_INET);
    EXPECT_EQ(s->peer_family, AF_INET);
    EXPECT_EQ(s->conn_state, CONN_NONE);
  }
  for (auto& t : sock_lib_t_tab) EXPECT_TRUE(t.is_null());
  // cleared to its end, used or not; nothing beyond it
  for (uint32 b = uint32(c.rc) * 2400; b < c.size; ++b) ASSERT_EQ(block()[b], 0) << b;
  // A slice is longer than the record at its start; this checks that the rest of the first slice
  // is cleared as well.
  for (uint32 b = 0; b < 2400 - sizeof(socket_struct); ++b)
    ASSERT_EQ(block()[sizeof(socket_struct) + b], 0);
  // The byte just past the given size must keep its fill. With 10000, bytes 9600 to 9999 belong to
  // no record yet are cleared, and byte 10000 is still 0xAA.
  if (c.size < 65535) {
    EXPECT_EQ(block()[c.size], 0xAA);
  }

  ASSERT_EQ(close_sock_lib(), 0);
  EXPECT_TRUE(pc::get_vector(0x1C) == old1c) << "the tick is given back";
}

// GoogleTest takes only letters, digits and underscores in these names, so "one slice" becomes
// one_slice. Row names have to stay distinct after that change.
INSTANTIATE_TEST_SUITE_P(Cases, OpenSizes, ::testing::ValuesIn(kOpen), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

// Starts with the library closed and a stack ready to register it, so each test does its own
// opening.
class Lifecycle : public core::Stacked {};

TEST_F(Lifecycle, RefusedStartsLeaveTheLibraryClosed) {
  EXPECT_EQ(open_sock_lib(nullptr, 10000), -1);
  EXPECT_EQ(global_socket_error, ENOBLOCK);

  stack().answer(1, 0, {.return_code = 5});  // registration refused
  EXPECT_EQ(open_sock_lib(block(), 10000), -1);
  EXPECT_EQ(global_socket_error, ENETDOWN);
  EXPECT_EQ(sock_lib_initialized, 0);
  EXPECT_EQ(sock_lib_max_sock_id, 4) << "the table is carved all the same";

  // Puts back the accepting answer from the fixture, which the refusal above replaced.
  stack().answer(1, 0, {.return_code = 0, .fills = {fake::at(44, core::kClientId)}});
  ASSERT_EQ(open_sock_lib(block(), 10000), 4);
  stack().clear();
  // This size would give one record, so a count that is still 4 shows the check for an open
  // library comes before any carving.
  EXPECT_EQ(open_sock_lib(block(), 2400), -1);
  EXPECT_EQ(global_socket_error, EALREADYOPEN);
  EXPECT_EQ(sock_lib_max_sock_id, 4) << "a second start changes nothing";
  EXPECT_EQ(stack().count(), 0u);
}

TEST_F(Lifecycle, MissingConfigurationDeregisters) {
  std::filesystem::remove("SOCKET.CFG");
  far_void old1c = pc::get_vector(0x1C);
  EXPECT_EQ(open_sock_lib(block(), 10000), -1);
  EXPECT_EQ(global_socket_error, ECONFIGFILE);
  EXPECT_EQ(sock_lib_initialized, 0);
  EXPECT_TRUE(pc::get_vector(0x1C) == old1c);
  std::vector<Request> r = stack().requests();
  // Registration comes before the configuration is read, so a missing file has to be undone with a
  // second request; otherwise the stack would keep calling entries of a closed library.
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[1].major, 1);
  EXPECT_EQ(r[1].minor, 1) << "deregistered";
  EXPECT_TRUE(stack().entry(fake::Event::status).is_null());
}

TEST_F(Lifecycle, CloseAbortsConnectionsAndUnregistersPorts) {
  ASSERT_EQ(open_sock_lib(block(), 10000), 4);
  ASSERT_FALSE(requests(2, 1).empty()) << "the configuration reached the stack";
  socket_struct* a = rec(0);  // connected stream
  a->inuse = 1;
  a->sock_type = SOCK_STREAM;
  a->connect = 1;
  a->tcp_tid = 7;
  socket_struct* b = rec(1);  // bound datagram
  b->inuse = 1;
  b->sock_type = SOCK_DGRAM;
  b->bind = 1;
  b->sock_port = 1024;
  socket_struct* c = rec(2);  // accepted stream
  c->inuse = 1;
  c->sock_type = SOCK_STREAM;
  c->accept = 1;
  c->tcp_tid = 9;
  // Neither connect nor accept is set, so this record must cause no request; the count of four
  // below depends on it.
  socket_struct* d = rec(3);  // stream without a connection, unbound datagram elsewhere
  d->inuse = 1;
  d->sock_type = SOCK_STREAM;
  d->bind = 1;

  std::vector<int16> inuse_seen;
  // Runs while the stack is serving the request, which is the only moment when the in-use mark can
  // be seen set.
  fake::Answer watch{.during = [&](fake::FakeStack&, byte*) {
    inuse_seen.push_back(shared_get(tcp_api_inuse));
  }};
  stack().answer(6, 5, watch);
  stack().answer(7, 1, watch);
  stack().answer(1, 1, watch);
  // Drops the requests made by opening but keeps the answers, as the four readings below show.
  stack().clear();
  ASSERT_EQ(close_sock_lib(), 0);
  // The watch refers to a local vector. The library is opened again below and closed by TearDown,
  // after that vector is gone, so the deregistration answer must be replaced first.
  stack().answer(1, 1, {});  // the watch ends with this test
  EXPECT_EQ(sock_lib_initialized, 0);

  std::vector<Request> r = stack().requests();
  // Records are handled in handle order, 7 then port 1024 then 9, and the deregistration comes
  // last because the other requests still need the registration.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].major, 6);
  EXPECT_EQ(r[0].minor, 5);
  EXPECT_EQ(r[0].i16(8), 7);
  EXPECT_EQ(r[1].major, 7);
  EXPECT_EQ(r[1].minor, 1);
  EXPECT_EQ(r[1].u16(8), 1024);
  EXPECT_EQ(r[1].u16(10), 1024);
  EXPECT_EQ(r[2].minor, 5);
  EXPECT_EQ(r[2].i16(8), 9);
  EXPECT_EQ(r[3].major, 1);
  EXPECT_EQ(r[3].minor, 1);
  EXPECT_EQ(inuse_seen, (std::vector<int16>{1, 1, 1, 1})) << "the deregistration too";
  EXPECT_EQ(shared_get(tcp_api_inuse), 0);
  EXPECT_EQ(a->inuse, 1) << "the records are left as they were";

  EXPECT_EQ(close_sock_lib(), -1);
  EXPECT_EQ(global_socket_error, ENOTOPEN);
  ASSERT_EQ(open_sock_lib(block(), 2400), 1) << "and it opens again";
  EXPECT_EQ(rec(0)->inuse, 0);
}

TEST_F(Lifecycle, SanityCheck) {
  EXPECT_EQ(sanity_check(0).get(), nullptr);
  EXPECT_EQ(global_socket_error, ENOTOPEN);
  ASSERT_EQ(open_sock_lib(block(), 10000), 4);
  const struct {
    int16 s;
    int16 error;
  } cases[] = {{-1, ENOTSOCK}, {13, ENOTSOCK}, {12, ENOSOCKREC}, {5, ENOSOCKREC}, {4, ENOSOCKREC}};
  // 10000 bytes give handles 0 to 3. -1 and 13 are outside the accepted range, while 12, 5 and 4
  // are inside it but have no record, hence the different error.
  for (auto c : cases) {
    global_socket_error = 0;
    EXPECT_EQ(sanity_check(c.s).get(), nullptr) << c.s;
    EXPECT_EQ(global_socket_error, c.error) << c.s;
  }
  global_socket_error = 0;
  EXPECT_EQ(sanity_check(3).get(), rec(3));
  EXPECT_EQ(global_socket_error, 0) << "success leaves the error alone";
}

TEST_F(Lifecycle, RecordHelpers) {
  ASSERT_EQ(open_sock_lib(block(), 10000), 4);
  far_ptr<socket_struct> s3 = far_of(rec(3));
  far_ptr<socket_struct> s1 = far_of(rec(1));

  rec(3)->inuse = 1;
  rec(3)->linger_delay = 99;
  rec(3)->tcp.dst_port = 80;
  uint8 bytes[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(transmit_q_add(s3, far_of(&bytes[0]), 5), 5);
  // The destination comes first. The copy includes the queued bytes, not just their count, but
  // must not carry the handle over.
  dup_sock_structure(s1, s3);
  EXPECT_EQ(rec(1)->sock_id, 1) << "the handle stays";
  EXPECT_EQ(rec(1)->inuse, 1);
  EXPECT_EQ(rec(1)->tcp.dst_port, 80);
  EXPECT_EQ(rec(1)->tx_count, 5);
  EXPECT_EQ(std::memcmp(rec(1)->tx_buf, bytes, 5), 0);

  init_sock_structure(s3);
  EXPECT_EQ(rec(3)->sock_id, 3);
  EXPECT_EQ(rec(3)->inuse, 0);
  EXPECT_EQ(rec(3)->linger_delay, 4);
  EXPECT_EQ(rec(3)->tx_count, 0);
  EXPECT_EQ(rec(3)->tcp.dst_port, 0);
  EXPECT_EQ(rec(3)->tcp_tid, 0xFFFF);

  // Handle 1 counts as taken because the copy brought inuse = 1 with it, and handle 3 is free
  // again after its reset. The lowest free handle wins: 0, then 2.
  EXPECT_EQ(find_free_socket().get(), rec(0));
  rec(0)->inuse = 1;
  EXPECT_EQ(find_free_socket().get(), rec(2));
  rec(2)->inuse = 1;
  rec(3)->inuse = 1;
  EXPECT_EQ(find_free_socket().get(), nullptr);

  EXPECT_EQ(get_socket_structure(-1).get(), nullptr);
  EXPECT_EQ(get_socket_structure(21).get(), nullptr);
  // This lookup goes by connection id, not by handle: id 20 is accepted and leads to the record of
  // handle 1, while 21 above is refused.
  table_set(sock_lib_t_tab[20], s1);
  EXPECT_EQ(get_socket_structure(20).get(), rec(1));
}

}  // namespace
