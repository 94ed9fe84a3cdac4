// The name and address services against the fake stack: the service and
// protocol tables, the inet_ and byte-order calls, the address helpers,
// gethostbyname's and pinghostbyaddr's requests and how their waits end.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bios.h"
#include "fake_stack.h"
#include "sockint.h"
#include "sockutil.h"

namespace {

using fake::Event;
using fake::FakeStack;

// Copies n raw bytes in memory order, so an expected list can be written as the bytes lie in the
// record or on the wire, whatever the type behind p.
std::vector<uint8> bytes_of(const void* p, std::size_t n) {
  auto* b = static_cast<const uint8*>(p);
  return std::vector<uint8>(b, b + n);
}
std::vector<uint8> bytes4(uint32 v) { return bytes_of(&v, 4); }

// Building a std::string from a null pointer is undefined, and the table of texts has a null row,
// so the trace text needs this substitute.
std::string name_of(const char* s) { return s != nullptr ? s : "(null)"; }

// --- byte order, address text, network numbers ----------------------------

TEST(ByteOrder, NetworkOrderIsMostSignificantFirst) {
  uint16 s = htons(7);
  // The bytes are compared, not the number: on this little-endian machine htons(7) is the number
  // 0x0700, which would tell a reader less than {0, 7}.
  EXPECT_EQ(bytes_of(&s, 2), (std::vector<uint8>{0, 7}));
  uint32 l = htonl(0x0A000102);
  EXPECT_EQ(bytes_of(&l, 4), (std::vector<uint8>{10, 0, 1, 2}));
  EXPECT_EQ(ntohs(htons(0x1234)), 0x1234);
  // The round trip above would also pass if both calls did nothing. A fixed input proves the swap:
  // bytes 0x34 and 0x12 change places.
  EXPECT_EQ(ntohs(0x3412), 0x1234);
  EXPECT_EQ(ntohl(htonl(0xDEADBEEF)), 0xDEADBEEFu);
  EXPECT_EQ(ntohl(0x04030201), 0x01020304u);
}

struct TextCase {
  const char* text;
  // Both lists are in network order, first dotted part first. Text that is not an address gives
  // four zero bytes from both calls.
  std::vector<uint8> addr;     // inet_addr
  std::vector<uint8> network;  // inet_network
};
// The network follows the address class: a first part up to 127 keeps one byte, 128 to 191 two,
// and 192 upwards three. The rows sit on both sides of each border. A part above 255 is not
// refused but keeps its low byte: 300 - 256 = 44. Too few parts, too many parts, letters, empty
// text and null all give zero.
const TextCase kText[] = {
    {"192.168.0.1", {192, 168, 0, 1}, {192, 168, 0, 0}},
    {"130.5.6.7", {130, 5, 6, 7}, {130, 5, 0, 0}},
    {"200.5.6.7", {200, 5, 6, 7}, {200, 5, 6, 0}},
    {"10.5.6.7", {10, 5, 6, 7}, {10, 0, 0, 0}},
    {"127.1.2.3", {127, 1, 2, 3}, {127, 0, 0, 0}},
    {"128.1.2.3", {128, 1, 2, 3}, {128, 1, 0, 0}},
    {"191.1.2.3", {191, 1, 2, 3}, {191, 1, 0, 0}},
    {"192.1.2.3", {192, 1, 2, 3}, {192, 1, 2, 0}},
    {"1.2.3.300", {1, 2, 3, 44}, {1, 0, 0, 0}},
    {"1.2.3", {0, 0, 0, 0}, {0, 0, 0, 0}},
    {"1.2.3.4.5", {0, 0, 0, 0}, {0, 0, 0, 0}},
    {"a.b.c.d", {0, 0, 0, 0}, {0, 0, 0, 0}},
    {"", {0, 0, 0, 0}, {0, 0, 0, 0}},
    {nullptr, {0, 0, 0, 0}, {0, 0, 0, 0}},
};

TEST(AddressText, InetAddrAndInetNetwork) {
  for (const TextCase& c : kText) {
    SCOPED_TRACE(name_of(c.text));
    EXPECT_EQ(bytes4(inet_addr(c.text)), c.addr);
    EXPECT_EQ(bytes4(inet_network(c.text)), c.network);
    // Rows that give zero are left out, so inet_netof is tried on real addresses and must agree
    // with what inet_network made of the same text.
    if (c.text != nullptr && c.addr != std::vector<uint8>{0, 0, 0, 0}) {
      EXPECT_EQ(bytes4(inet_netof(inet_addr(c.text))), c.network) << "inet_netof on the value";
    }
  }
}

TEST(AddressText, InetNtoaWritesOneStaticBuffer) {
  in_addr a{};
  a.s_b1 = 192, a.s_b2 = 168, a.s_b3 = 0, a.s_b4 = 1;
  char* first = inet_ntoa(a);
  // This text has to be checked before the next call, because first and second point to the same
  // buffer and the old text is gone afterwards.
  EXPECT_STREQ(first, "192.168.0.1");
  a.S_addr = 0xFFFFFFFF;
  char* second = inet_ntoa(a);
  EXPECT_EQ(first, second) << "the next call overwrites";
  EXPECT_STREQ(second, "255.255.255.255");
  a.S_addr = 0;
  EXPECT_STREQ(inet_ntoa(a), "0.0.0.0");
}

// --- address helpers --------------------------------------------------------

TEST(AddressHelpers, ReadTheSockaddrInPlace) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(1025);
  a.sin_addr.s_b1 = 10, a.sin_addr.s_b2 = 0, a.sin_addr.s_b3 = 2, a.sin_addr.s_b4 = 15;
  far_ptr<sockaddr_in> fa = far_of(&a);
  // The value is returned as it lies in the record, in network order. Of these helpers only the
  // port one converts, giving 1025 back.
  EXPECT_EQ(get_ip_long(fa), a.sin_addr.S_addr);
  EXPECT_EQ(get_ip_byte(fa).get(), &a.sin_addr.s_b1) << "a pointer into the caller's record";
  EXPECT_EQ(get_host_order_ip(fa).get(), &a.sin_addr.s_b1) << "unconverted, network order";
  EXPECT_EQ(get_host_order_port(fa), 1025);
  uint8 ip[4] = {1, 2, 3, 4};
  EXPECT_EQ(bytes4(convert_ip_byte_to_long(far_of(&ip[0]))), (std::vector<uint8>{1, 2, 3, 4}));

  // tcp_ip is a global that other tests also read, so it is saved and put back. The check in
  // between is an EXPECT, which carries on after a failure, so the restore still runs.
  uint8 saved[4];
  std::memcpy(saved, tcp_ip, 4);
  const uint8 mine[4] = {10, 0, 2, 15};
  std::memcpy(tcp_ip, mine, 4);
  EXPECT_EQ(bytes4(get_my_ip_long()), (std::vector<uint8>{10, 0, 2, 15}));
  std::memcpy(tcp_ip, saved, 4);
}

TEST(AddressHelpers, CopyAndCompareTouchOnlyTheirBytes) {
  uint8 src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  uint8 dst[8];
  // The 0xEE fill marks bytes the copy has no business with: after four address bytes or six
  // Ethernet bytes the rest must still be 0xEE. The return value is the number of bytes copied.
  std::memset(dst, 0xEE, sizeof dst);
  EXPECT_EQ(ip_copy(far_of(&dst[0]), far_of(&src[0])), 4);
  EXPECT_EQ(bytes_of(dst, 8), (std::vector<uint8>{1, 2, 3, 4, 0xEE, 0xEE, 0xEE, 0xEE}));
  std::memset(dst, 0xEE, sizeof dst);
  EXPECT_EQ(eth_copy(far_of(&dst[0]), far_of(&src[0])), 6);
  EXPECT_EQ(bytes_of(dst, 8), (std::vector<uint8>{1, 2, 3, 4, 5, 6, 0xEE, 0xEE}));

  uint8 a[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(ip_cmp(far_of(&a[0]), far_of(&src[0])), 0);
  EXPECT_EQ(eth_cmp(far_of(&a[0]), far_of(&src[0])), 0);
  // Index 6 lies past the four bytes of ip_cmp and the six of eth_cmp, so a difference there must
  // go unnoticed.
  a[6] = 0;  // beyond both
  EXPECT_EQ(eth_cmp(far_of(&a[0]), far_of(&src[0])), 0);
  // One byte differs per round. Rounds 0 to 3 are seen by both compares. Rounds 4 and 5 lie past
  // the IP address, so only eth_cmp reports them.
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    std::memcpy(a, src, 8);
    // Byte 0 wraps from 1 to 255 while the others drop by two, so the changed byte is higher in
    // one round and lower in the rest. The result must be plain 1 both ways, never a sign.
    a[i] = uint8(a[i] - 2);  // lower: still "different", no ordering
    EXPECT_EQ(eth_cmp(far_of(&a[0]), far_of(&src[0])), 1);
    EXPECT_EQ(ip_cmp(far_of(&a[0]), far_of(&src[0])), i < 4 ? 1 : 0);
  }
}

// --- services and protocols -------------------------------------------------

struct ServiceRow {
  const char* name;
  // Host order, unlike s_port in the record, which the tests convert before comparing.
  int16 port;
};
const ServiceRow kServices[] = {
    {"echo", 7},    {"discard", 9},     {"systat", 11},      {"daytime", 13},
    {"netstat", 15}, {"ftp", 21},       {"telnet", 23},      {"smtp", 25},
    {"timeserver", 37}, {"nameserver", 42}, {"whois", 43},  {"tftp", 69},
    {"finger", 79}, {"rlogin", 513},    {"whoserver", 513},
};

TEST(Services, EveryRowByNameAndByNumber) {
  for (const ServiceRow& r : kServices) {
    SCOPED_TRACE(r.name);
    // Protocol 6 must give the text "tcp", and 17 in the look-up by number below must give "udp".
    servent* s = getservbyname(r.name, 6);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->s_name, r.name);
    // s_port is a signed word in network order, so it is cast to unsigned before the swap: port 7
    // is stored as 0x0700.
    EXPECT_EQ(ntohs(uint16(s->s_port)), r.port);
    EXPECT_STREQ(s->s_proto, "tcp");
    EXPECT_EQ(s->s_aliases, nullptr);
    // This call refills the record s already points to, so everything about the first look-up had
    // to be checked before it.
    s = getservbynumber(r.port, 17);
    // 513 is listed twice: the first row wins
    EXPECT_STREQ(s->s_name, r.port == 513 ? "rlogin" : r.name);
    EXPECT_EQ(ntohs(uint16(s->s_port)), r.port);
    EXPECT_STREQ(s->s_proto, "udp");
  }
}

TEST(Services, MissesAndTheProtocolText) {
  // A successful look-up goes first so that the record holds a name and a port. The miss that
  // follows must wipe both, or the caller would take echo's data for an answer.
  servent* s = getservbyname("echo", 6);
  s = getservbyname("ECHO", 6);
  // A miss is told by a null name inside a valid record. The returned pointer is not null, so
  // callers have to test s_name.
  EXPECT_EQ(s->s_name, nullptr) << "the match is case-sensitive";
  EXPECT_EQ(s->s_port, 0);
  s = getservbyname("ech", 6);
  EXPECT_EQ(s->s_name, nullptr) << "a prefix is not a match";
  s = getservbyname("echoes", 6);
  EXPECT_EQ(s->s_name, nullptr);
  s = getservbyname(nullptr, 6);
  EXPECT_EQ(s->s_name, nullptr);
  // Port 0 is also what a miss leaves in s_port, so it must not match anything.
  s = getservbynumber(0, 6);
  EXPECT_EQ(s->s_name, nullptr);
  EXPECT_EQ(s->s_port, 0);
  s = getservbynumber(8, 6);
  EXPECT_EQ(s->s_name, nullptr);

  // Leaves "udp" in the shared record. Protocol 1 is neither 6 nor 17, so the next call finds the
  // service but does not touch the protocol text.
  getservbyname("ftp", 17);
  s = getservbyname("ftp", 1);
  EXPECT_STREQ(s->s_proto, "udp") << "another protocol keeps what the last call left";
  EXPECT_STREQ(s->s_name, "ftp");
  EXPECT_EQ(getservbyname("smtp", 6), s) << "one static record";
}

TEST(Protocols, ByNameAndByNumber) {
  struct Row {
    const char* name;
    int16 number;
  };
  // "ip" has number 0, the same number a miss leaves in p_proto. Only p_name tells the two apart.
  const Row rows[] = {{"ip", 0}, {"icmp", 1}, {"ggp", 2}, {"tcp", 6}, {"udp", 17}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    protoent* p = getprotobyname(r.name);
    EXPECT_STREQ(p->p_name, r.name);
    EXPECT_EQ(p->p_proto, r.number);
    EXPECT_EQ(p->p_aliases, nullptr);
    p = getprotobynumber(r.number);
    EXPECT_STREQ(p->p_name, r.name);
  }
  // The last hit was udp, so a null name and a zero number here show that the miss cleared the
  // record.
  protoent* p = getprotobynumber(99);
  EXPECT_EQ(p->p_name, nullptr);
  EXPECT_EQ(p->p_proto, 0);
  p = getprotobyname("UDP");
  EXPECT_EQ(p->p_name, nullptr);
  EXPECT_EQ(p->p_proto, 0);
}

// --- hosts ------------------------------------------------------------------

constexpr int16 kClientId = 9;

// Builds the event the stack posts when a look-up ends. ip1 must hold at least four bytes, as four
// are copied without regard to its size.
API_CB_DNS dns_event(const char* name, int16 status, int16 count, std::vector<uint8> ip1) {
  API_CB_DNS e{};
  e.ctrl.length = 66;
  e.ctrl.majorfunct = 9;
  e.ctrl.status = status;
  e.ctrl.id = 1;
  // The record starts zeroed and one byte less than the field is copied, so even a name that fills
  // it stays terminated.
  std::strncpy(reinterpret_cast<char*>(e.name), name, sizeof e.name - 1);
  e.count = count;
  std::memcpy(e.ip1, ip1.data(), 4);
  // Gives the second address a recognisable value. A result that took its address from ip2 would
  // not match the expected bytes.
  e.ip2[0] = 99;
  return e;
}

API_CB_PING ping_event(int16 status) {
  API_CB_PING e{};
  e.ctrl.length = 24;
  e.ctrl.majorfunct = 8;
  e.ctrl.status = status;
  return e;
}

// For a look-up that succeeded: the first list entry is read without a test, so h and that entry
// must not be null.
std::vector<uint8> first_address(const hostent* h) {
  return bytes_of(h->h_addr_list[0], 4);
}

// A registered client on a fake stack, the cache empty, the waits short,
// the BIOS clock ticking.
class Names : public ::testing::Test {
 protected:
  void SetUp() override {
    bios_ = std::make_unique<pc::Bios>([](std::string_view) {}, false);
    timer_ = std::make_unique<pc::Timer>();
    // With the loaded flag and the client id at their unregistered values, init_tcp_protocol has
    // to find the stack and register again, instead of building on the last test's state.
    tcp_loaded_flag = 0;
    clientid = 0xFFFF;
    stack_ = std::make_unique<FakeStack>(0x61);
    // The reply to the registration: the stack writes the client id 9 at offset 44 of the request
    // block. Later requests are checked for carrying this id.
    stack_->answer(1, 0, {.return_code = 0, .fills = {fake::at(44, kClientId)}});
    ASSERT_EQ(init_tcp_protocol(), 0);
    // Drops the registration from the record of requests, so the counts in the tests start at
    // zero.
    stack_->clear();
    saved_dns_ = sock_lib_dns_wait_ticks;
    saved_ping_ = sock_lib_ping_wait_ticks;
    // Three ticks keep the tests of a silent stack short. The normal limits are saved above and
    // restored in TearDown, as they are globals.
    sock_lib_dns_wait_ticks = 3;
    sock_lib_ping_wait_ticks = 3;
    global_socket_error = 0;
  }
  // Pending events are drained while the stack still exists, then the stack goes, then the
  // library's globals return to rest. Clock and BIOS go last, in the reverse of the order they
  // were made.
  void TearDown() override {
    stack_->drain();
    stack_.reset();
    tcp_loaded_flag = 0;
    clientid = 0xFFFF;
    // A refused or unanswered request can leave its done flag at 0. Setting both flags to 1 keeps
    // one test's unfinished wait out of the next.
    shared_set(ping_done_flag, 1);
    shared_set(dns_done_flag, 1);
    sock_lib_dns_wait_ticks = saved_dns_;
    sock_lib_ping_wait_ticks = saved_ping_;
    // Names that a test resolved or added would otherwise answer a later test from the cache, and
    // its request count would come out too low.
    init_hostcache();
    timer_.reset();
    bios_.reset();
  }
  FakeStack& stack() { return *stack_; }

  // The stack answers a resolve request with `e`, after the request.
  void answer_dns(const API_CB_DNS& e) {
    // The event is captured by value because the stack runs this code later, during the request,
    // when the caller's temporary is gone. The request itself returns 0, meaning accepted, and the
    // result comes only through the event.
    stack().answer(9, 0, {.return_code = 0, .during = [e](FakeStack& s, byte*) {
                            s.post(Event::dns, &e, sizeof e);
                          }});
  }
  void answer_ping(const API_CB_PING& e) {
    stack().answer(8, 0, {.return_code = 0, .during = [e](FakeStack& s, byte*) {
                            s.post(Event::ping, &e, sizeof e);
                          }});
  }

  std::unique_ptr<pc::Bios> bios_;
  std::unique_ptr<pc::Timer> timer_;
  std::unique_ptr<FakeStack> stack_;
  uint16 saved_dns_ = 0, saved_ping_ = 0;
};

TEST_F(Names, DottedTextNeedsNoStack) {
  char text[] = "10.1.2.3";
  hostent* h = gethostbyname(text);
  ASSERT_NE(h, nullptr);
  // Overwrites the eight characters of the caller's text after the call and keeps its terminator.
  // A result that pointed into text would now read 10.9.9.9.
  std::memcpy(text, "10.9.9.9", 8);
  EXPECT_STREQ(h->h_name, "10.1.2.3") << "a copy of its own, not the caller's buffer";
  EXPECT_EQ(h->h_addrtype, 2);
  EXPECT_EQ(h->h_length, 4);
  EXPECT_EQ(first_address(h), (std::vector<uint8>{10, 1, 2, 3}));
  EXPECT_EQ(h->h_addr_list[1], nullptr);
  EXPECT_EQ(h->h_aliases[0], nullptr);
  EXPECT_EQ(h->h_aliases[1], nullptr);
  // The address value 0 doubles as the sign for no address, so this text, though well formed,
  // cannot be returned as a host.
  EXPECT_EQ(gethostbyname("0.0.0.0"), nullptr) << "0.0.0.0 is unresolved";
  EXPECT_EQ(gethostbyname("..."), nullptr) << "the shape of an address, the value 0";
  EXPECT_EQ(stack().count(), 0u);
  EXPECT_EQ(global_socket_error, 0);
}

TEST_F(Names, CachedNameIgnoresCaseAndNeedsNoStack) {
  uint8 ip[4] = {10, 0, 2, 2};
  // Filled by hand in capitals and asked for in mixed case, with no answer prepared on the stack,
  // so only a case-blind match in the cache can succeed.
  addto_hostcache(far_of("HOSTALIAS"), far_of(&ip[0]), 0);
  hostent* h = gethostbyname("HostAlias");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(first_address(h), (std::vector<uint8>{10, 0, 2, 2}));
  EXPECT_EQ(stack().count(), 0u);
}

TEST_F(Names, UnknownNameIsAskedOfTheStackAndCached) {
  // The event reports two addresses. The result must list the one from ip1 and then end, so the 99
  // in ip2 must not appear.
  answer_dns(dns_event("www.example.org", 0, 2, {93, 184, 216, 34}));
  hostent* h = gethostbyname("www.example.org");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(first_address(h), (std::vector<uint8>{93, 184, 216, 34})) << "the first address only";
  EXPECT_EQ(h->h_addr_list[1], nullptr);
  ASSERT_EQ(stack().count(), 1u);
  fake::Request r = stack().last();
  EXPECT_EQ(r.length, 74);
  EXPECT_EQ(r.major, 9);
  // Minor 0 asks for the look-up. The same major number with minor 1 withdraws it, as the test of
  // the silent stack shows.
  EXPECT_EQ(r.minor, 0);
  EXPECT_EQ(r.clientid, kClientId);
  EXPECT_STREQ(r.as<API_DNS_STRUCT>().name, "www.example.org");
  // The in-use mark is back at 0, so the next request can enter the stack.
  EXPECT_EQ(tcp_api_inuse, 0);

  // No new answer is prepared. A second look-up that reached the stack would show in the count
  // below, and the capitals test the case-blind match on an entry made by the resolver itself.
  stack().clear();
  h = gethostbyname("WWW.EXAMPLE.ORG");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(stack().count(), 0u) << "the answer came from the cache";
}

TEST_F(Names, FailedLookupsGiveNull) {
  struct Case {
    const char* why;
    API_CB_DNS event;
  };
  const Case cases[] = {
      {"status not 0", dns_event("nowhere.example", 3, 1, {1, 2, 3, 4})},
      {"no address", dns_event("nowhere.example", 0, 0, {1, 2, 3, 4})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    answer_dns(c.event);
    EXPECT_EQ(gethostbyname("nowhere.example"), nullptr);
    // Clears out what this case left in the stack before the checks and before the next case
    // prepares its own event.
    stack().drain();
    EXPECT_EQ(global_socket_error, 0) << "an unknown host sets no error";
    EXPECT_EQ(hostcache.entry[0].name[0], 0) << "nothing cached";
  }
}

TEST_F(Names, RefusedLookupEndsAtOnce) {
  // A non-zero return code means the request was never taken up, so no event will follow. The call
  // must report ENETDOWN without waiting and without sending a withdrawal.
  stack().answer(9, 0, {.return_code = 6});
  EXPECT_EQ(gethostbyname("refused.example"), nullptr);
  EXPECT_EQ(global_socket_error, ENETDOWN);
  EXPECT_EQ(stack().count(), 1u) << "no abort: nothing is outstanding";
  EXPECT_EQ(dns_check_done(), 0) << "the done flag was cleared, so a wait would never end";

  global_socket_error = 0;
  // With the flag at 0 the library's own gate refuses before the stack is reached, and the caller
  // must see the same error as for a refusal by the stack.
  tcp_loaded_flag = 0;  // the gate gives -1
  EXPECT_EQ(gethostbyname("refused.example"), nullptr);
  EXPECT_EQ(global_socket_error, ENETDOWN);
}

TEST_F(Names, SilentStackIsGivenUpAndAborted) {
  stack().answer(9, 0, {.return_code = 0});  // accepted, never answered
  uint32 start = socklib_get_ticks();
  EXPECT_EQ(gethostbyname("silent.example"), nullptr);
  // The difference is unsigned, so it stays right even if the tick count wraps during the wait. 3
  // is the limit set in SetUp.
  EXPECT_GE(socklib_get_ticks() - start, 3u) << "waited its limit";
  EXPECT_EQ(global_socket_error, ETIMEDOUT);
  auto rs = stack().requests();
  // One request for the look-up and one to withdraw it. Without the second, a late answer could
  // arrive for a call that has already returned.
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[1].major, 9);
  EXPECT_EQ(rs[1].minor, 1) << "the look-up is withdrawn";
  EXPECT_STREQ(rs[1].as<API_DNS_STRUCT>().name, "silent.example");
  EXPECT_EQ(tcp_api_inuse, 0);
}

// The cache keeps 39 characters. A longer name must not be answered by the
// entry of another name that shares its first 39, nor leave its own cut
// entry behind for such a name.
TEST_F(Names, LongNamesAreNotMatchedOnTheirFirst39) {
  // 39 characters fill a cache entry exactly. With the endings the names are 51 characters long:
  // too long for the cache, yet within what the stack carries.
  const std::string common(39, 'a');
  const std::string one = common + ".one.example";
  const std::string two = common + ".two.example";
  answer_dns(dns_event(one.c_str(), 0, 1, {10, 0, 0, 1}));
  hostent* h = gethostbyname(one.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(first_address(h), (std::vector<uint8>{10, 0, 0, 1}))
      << "a resolved long name is found";
  EXPECT_STREQ(stack().last().as<API_DNS_STRUCT>().name, one.c_str()) << "sent in full";

  answer_dns(dns_event(two.c_str(), 0, 1, {10, 0, 0, 2}));
  h = gethostbyname(two.c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(first_address(h), (std::vector<uint8>{10, 0, 0, 2}));
  EXPECT_EQ(stack().count(), 2u) << "both were asked";

  // The bare 39 characters do fit an entry. The stack is told to answer that the name is unknown,
  // so any address returned here could only come from a cut entry left by the two names above.
  answer_dns(dns_event(common.c_str(), 3, 0, {0, 0, 0, 0}));
  EXPECT_EQ(gethostbyname(common.c_str()), nullptr) << "no cut-short entry answers the prefix";
  EXPECT_EQ(stack().count(), 3u);
}

// The stack carries 63 characters of a name: a longer one, cut, would be
// another host's.
TEST_F(Names, NamesLongerThanTheStackCarriesAreNotAsked) {
  // 59 letters and ".org" make 63, the longest name that is sent. Adding "x" gives 64, the first
  // that is not.
  const std::string n63 = std::string(59, 'a') + ".org";
  // The event brings back only the first 39 characters of the name, and the look-up must still
  // succeed on it.
  answer_dns(dns_event(n63.substr(0, 39).c_str(), 0, 1, {10, 6, 3, 1}));
  ASSERT_NE(gethostbyname(n63.c_str()), nullptr);
  ASSERT_EQ(stack().count(), 1u);
  EXPECT_EQ(std::string(stack().last().as<API_DNS_STRUCT>().name), n63) << "sent whole";
  stack().clear();
  global_socket_error = 0;
  EXPECT_EQ(gethostbyname((n63 + "x").c_str()), nullptr);
  EXPECT_EQ(gethostbyname((n63 + ".example").c_str()), nullptr);
  EXPECT_EQ(stack().count(), 0u) << "no query";
  EXPECT_EQ(global_socket_error, 0) << "as a name nobody knows";
}

TEST_F(Names, GethostbyaddrDoesNoLookUp) {
  gethostbyname("10.1.2.3");
  uint8 addr[4] = {1, 2, 3, 4};
  hostent* h = gethostbyaddr(reinterpret_cast<const char*>(addr), 4, 2);
  // The list holds the caller's own pointer, not a copy, so the address must stay in place for as
  // long as the result is used.
  EXPECT_EQ(h->h_addr_list[0], reinterpret_cast<char*>(addr));
  EXPECT_EQ(h->h_aliases[0], nullptr);
  EXPECT_EQ(h->h_length, 4);
  EXPECT_EQ(h->h_addrtype, 2);
  EXPECT_STREQ(h->h_name, "1.2.3.4") << "not in the cache: its dotted text";
  uint8 alias[4] = {10, 0, 2, 2};
  addto_hostcache(far_of("hostalias"), far_of(&alias[0]), 0);
  h = gethostbyaddr(reinterpret_cast<const char*>(alias), 4, 2);
  EXPECT_STREQ(h->h_name, "hostalias") << "the name the cache holds for it";
  // Length and type are handed back as given, 16 and 7 here, although the address has four bytes.
  h = gethostbyaddr(reinterpret_cast<const char*>(addr), 16, 7);
  EXPECT_EQ(h->h_length, 16);
  EXPECT_EQ(h->h_addrtype, 7);
  EXPECT_EQ(stack().count(), 0u);
}

sockaddr_in address(std::vector<uint8> ip) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  std::memcpy(&a.sin_addr, ip.data(), 4);
  return a;
}

TEST_F(Names, PingOfTheOwnAddressSendsNothing) {
  uint8 saved[4];
  std::memcpy(saved, tcp_ip, 4);
  const uint8 mine[4] = {10, 0, 2, 15};
  std::memcpy(tcp_ip, mine, 4);
  sockaddr_in a = address({10, 0, 2, 15});
  EXPECT_EQ(pinghostbyaddr(reinterpret_cast<sockaddr*>(&a)), 0);
  EXPECT_EQ(stack().count(), 0u);
  std::memcpy(tcp_ip, saved, 4);
}

TEST_F(Names, PingRequestAndItsAnswers) {
  sockaddr_in a = address({10, 0, 2, 2});
  answer_ping(ping_event(0));
  EXPECT_EQ(pinghostbyaddr(reinterpret_cast<sockaddr*>(&a)), 0);
  ASSERT_EQ(stack().count(), 1u);
  fake::Request r = stack().last();
  EXPECT_EQ(r.length, 26);
  EXPECT_EQ(r.major, 8);
  EXPECT_EQ(r.minor, 0);
  auto p = r.as<API_PING_STRUCT>();
  EXPECT_EQ(bytes_of(p.ip, 4), (std::vector<uint8>{10, 0, 2, 2}));
  // One echo with up to 3 retries and 64 bytes of data. These values are fixed by the library, as
  // the caller passes nothing but the address.
  EXPECT_EQ(p.count, 1);
  EXPECT_EQ(p.retries, 3);
  EXPECT_EQ(p.len, 64);
  EXPECT_EQ(p.roundtrip, 0u);
  EXPECT_EQ(p.ttl, 255);
  EXPECT_EQ(tcp_api_inuse, 0);

  // Status 1 gives -1 with no error set. That is how a caller tells a host that does not reply
  // from a failed or timed-out request, which does set one.
  answer_ping(ping_event(1));
  EXPECT_EQ(pinghostbyaddr(reinterpret_cast<sockaddr*>(&a)), -1) << "no reply";
  EXPECT_EQ(global_socket_error, 0) << "an unreachable host is no library error";
}

TEST_F(Names, PingEndsWhenRefusedOrSilent) {
  sockaddr_in a = address({10, 0, 2, 2});
  stack().answer(8, 0, {.return_code = 6});
  EXPECT_EQ(pinghostbyaddr(reinterpret_cast<sockaddr*>(&a)), -1);
  EXPECT_EQ(global_socket_error, ENETDOWN);
  // A refused ping leaves nothing outstanding, so no withdrawal follows.
  EXPECT_EQ(stack().count(), 1u);

  struct Case {
    const char* why;
    std::optional<API_CB_PING> event;
  };
  // An event with status 2 is neither the success of status 0 nor the no-reply of status 1. It
  // must lead to the same result as silence: the time limit, ETIMEDOUT and a withdrawal.
  const Case cases[] = {{"no event", std::nullopt}, {"an event of status 2", ping_event(2)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // Forgets the refused ping and the previous case, so the two requests counted below belong to
    // this case alone.
    stack().clear();
    global_socket_error = 0;
    if (c.event)
      answer_ping(*c.event);
    else
      stack().answer(8, 0, {.return_code = 0});
    EXPECT_EQ(pinghostbyaddr(reinterpret_cast<sockaddr*>(&a)), -1);
    EXPECT_EQ(global_socket_error, ETIMEDOUT);
    auto rs = stack().requests();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[1].major, 8);
    EXPECT_EQ(rs[1].minor, 1) << "the ping is withdrawn";
    EXPECT_EQ(tcp_api_inuse, 0);
  }
}

}  // namespace

