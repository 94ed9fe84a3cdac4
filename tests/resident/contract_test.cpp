// Configuration, validation of request blocks, deregistration, unload and
// reload, capture and trace.
#include <array>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "fixture.h"
#include "trace.h"

namespace rt {
namespace {

// The index travels as the minor code of the request. strnlen bounds the read, so a reply that
// fills the field without a terminator is still read within it.
std::string text_item(Client& c, uint8 index) {
  API_STR_STRUCT s{};
  EXPECT_EQ(c.request(&s, API_LEN_STR, API_MAJOR_GET_STR, index), 0) << int(index);
  return std::string(s.string, strnlen(s.string, sizeof s.string));
}

std::string ip_item(Client& c, uint8 index) {
  API_IP_STRUCT b{};
  EXPECT_EQ(c.request(&b, API_LEN_IP, API_MAJOR_GET_IP, index), 0) << int(index);
  // Sixteen bytes hold the longest address, 15 characters, and its terminator.
  char t[16];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", b.ip[0], b.ip[1], b.ip[2], b.ip[3]);
  return t;
}

TEST_F(StackTest, ConfigurationHoldsTheLansDefaultsAndTakesNewValues) {
  uint16_t host_port = free_port();
  settings_.forwards = {resident::Forward{false, 0x7F000001, host_port, 7}};
  load();
  Client c(vector());  // configuration needs no registration, as the stack tester shows
  EXPECT_EQ(ip_item(c, 1), "10.0.2.15");
  EXPECT_EQ(ip_item(c, 2), "255.255.255.0");
  EXPECT_EQ(ip_item(c, 3), "10.0.2.2");
  EXPECT_EQ(ip_item(c, 4), "10.0.2.3");
  EXPECT_EQ(ip_item(c, 5), "0.0.0.0");
  EXPECT_EQ(ip_item(c, 6), "0.0.0.0");
  EXPECT_NE(text_item(c, 1).find("TCP V2.00"), std::string::npos);
  EXPECT_EQ(text_item(c, 2), "0x61");
  EXPECT_NE(text_item(c, 3).find("slirp"), std::string::npos);
  std::string info = text_item(c, 4);
  EXPECT_NE(info.find("10.0.2.0/24"), std::string::npos) << info;
  EXPECT_NE(info.find("tcp:" + std::to_string(host_port) + ":7"), std::string::npos) << info;
  EXPECT_EQ(text_item(c, 5), "");
  // Item 6 is six raw bytes, not text. text_item() would stop at the zero in third place and
  // return two of them, so the block is compared directly.
  API_STR_STRUCT eth{};
  ASSERT_EQ(c.request(&eth, API_LEN_STR, API_MAJOR_GET_STR, 6), 0);
  EXPECT_EQ(std::memcmp(eth.string, "\x52\x54\x00\x12\x34\x56", 6), 0);

  API_STR_STRUCT dom{};
  std::memset(dom.string, 'x', sizeof dom.string);  // no terminator: 47 are taken
  ASSERT_EQ(c.request(&dom, API_LEN_STR, API_MAJOR_SET_STR, 5), 0);
  EXPECT_EQ(text_item(c, 5), std::string(47, 'x'));
  std::strcpy(dom.string, "lan.test");
  ASSERT_EQ(c.request(&dom, API_LEN_STR, API_MAJOR_SET_STR, 5), 0);
  EXPECT_EQ(text_item(c, 5), "lan.test");
  EXPECT_NE(c.request(&dom, API_LEN_STR, API_MAJOR_SET_STR, 1), 0) << "the version is fixed";

  // A new address reconfigures the interface, and the forward follows it.
  API_IP_STRUCT a{};
  // The last octet is 0x14, so the address becomes 10.0.2.20.
  std::memcpy(a.ip, "\x0a\x00\x02\x14", 4);
  ASSERT_EQ(c.request(&a, API_LEN_IP, API_MAJOR_SET_IP, 1), 0);
  EXPECT_EQ(ip_item(c, 1), "10.0.2.20");
  std::memcpy(a.ip, "\x0a\x00\x02\x63", 4);
  ASSERT_EQ(c.request(&a, API_LEN_IP, API_MAJOR_SET_IP, 5), 0);
  EXPECT_EQ(ip_item(c, 5), "10.0.2.99");
  // Up to here no client was registered; listening needs one.
  ASSERT_EQ(c.register_client(), 0);
  API_TCPOPEN_STRUCT lb;
  ASSERT_EQ(c.listen(lb, 7, 1024), 0);
  Fd host = tcp_connect(host_port);
  ASSERT_GE(host.get(), 0);
  int16 st = -1;
  ASSERT_TRUE(c.wait_status(lb.tid, &st));
  ASSERT_EQ(st, 0);
  API_TCPOPEN_STRUCT s;
  ASSERT_EQ(c.status(lb.tid, &s), 0);
  // The connection that came in through the host port ends at the new address, so the forward was
  // moved along with the interface.
  EXPECT_EQ(std::memcmp(s.src_ip, "\x0a\x00\x02\x14", 4), 0);
}

// A block of exactly `len` bytes on the heap, so a read or write past it is
// caught by the address sanitizer build.
struct Block {
  // Zeroed, so that a case without a fill function sends a known body.
  explicit Block(std::size_t len) : n(len), p(new uint8[len]) { std::memset(p.get(), 0, len); }
  // The casts do not look at n: a fill function may touch just the fields that lie within the
  // bytes its case allocates.
  API_CTRL* h() { return reinterpret_cast<API_CTRL*>(p.get()); }
  template <typename T>
  T* as() {
    return reinterpret_cast<T*>(p.get());
  }
  std::size_t n;
  std::unique_ptr<uint8[]> p;
};

TEST_F(StackTest, BadBlocksAreRefusedUntouched) {
  load();
  Client c(vector()), other(vector());
  ASSERT_EQ(c.register_client(), 0);
  ASSERT_EQ(other.register_client(), 0);
  // Stays in scope for the whole test, since a listen's block must stay put while the listen
  // stands.
  API_TCPOPEN_STRUCT theirs;
  ASSERT_EQ(other.listen(theirs, 2300, 1024), 0);

  struct Case {
    const char* what;
    uint8 major, minor;
    int16 length;
    std::size_t alloc;  // bytes the client really has
    void (*fill)(Block&, int16 their_tid);
    bool unregistered = false;
  };
  // For cases where the codes, the length or the client id alone must bring the refusal.
  auto none = [](Block&, int16) {};
  const Case cases[] = {
      {"unknown group", 11, 0, 8, 8, none},
      {"unknown TCP request", 6, 9, 12, 12, none},
      {"configuration index 0", 3, 0, 12, 12, none},
      {"configuration index 7", 5, 7, 56, 56, none},
      {"short IP block", 3, 1, 11, 11, none},
      {"long open block", 6, 0, 63, 63, none},
      {"short statistics block", 10, 0, 155, 155, none},
      {"short registration", 1, 0, 47, 47, none},
      {"UDP data_len 1025", 7, 2, 546, 546,
       [](Block& b, int16) {
         // A usable destination and port are filled in as well, so data_len is what is left to
         // refuse. The next case gives the same 1025 in a block of 546 + 1025 = 1571 bytes, where
         // the length agrees with data_len and the limit on data_len must do the refusing.
         b.as<API_UDPSEND_STRUCT>()->data_len = 1025;
         std::memcpy(b.as<API_UDPSEND_STRUCT>()->dst_ip, "\x0a\x00\x02\x02", 4);
         b.as<API_UDPSEND_STRUCT>()->dst_port = 9;
       }},
      {"UDP data_len 1025 in a tester block", 7, 2, 1571, 1571,
       [](Block& b, int16) { b.as<API_UDPSEND_STRUCT>()->data_len = 1025; }},
      {"UDP length neither 546 nor data_len + 546", 7, 2, 547, 547,
       [](Block& b, int16) { b.as<API_UDPSEND_STRUCT>()->data_len = 10; }},
      {"UDP shorter than its body", 7, 2, 300, 300, none},
      {"connection id -1", 6, 2, 12, 12,
       [](Block& b, int16) { b.as<API_TCPREAD_STRUCT>()->tid = -1; }},
      {"connection id 21", 6, 4, 12, 12,
       [](Block& b, int16) { b.as<API_TCPCLOSE_STRUCT>()->tid = 21; }},
      {"connection id free", 6, 3, 14, 14,
       [](Block& b, int16) { b.as<API_TCPSEND_STRUCT>()->tid = 7; }},
      {"another client's connection", 6, 5, 12, 12,
       [](Block& b, int16 t) { b.as<API_TCPCLOSE_STRUCT>()->tid = t; }},
      {"another client's status", 6, 6, 62, 62,
       [](Block& b, int16 t) { b.as<API_TCPOPEN_STRUCT>()->tid = t; }},
      {"TCP open from no client", 6, 0, 62, 62, none, true},
      {"DNS from no client", 9, 0, 74, 74,
       [](Block& b, int16) { std::strcpy(b.as<API_DNS_STRUCT>()->name, "x.test"); }, true},
  };
  for (const Case& k : cases) {
    Block b(k.alloc);
    k.fill(b, theirs.tid);
    // The header takes the first 8 bytes and the stack writes its return code there, so the
    // comparison starts after it. For the 8-byte block this leaves nothing to compare.
    std::vector<uint8> before(b.p.get() + 8, b.p.get() + b.n);
    API_CTRL* h = b.h();
    h->length = k.length;
    // 999 stands for a client that did not register.
    h->clientid = k.unregistered ? int16(999) : c.id();
    h->majorfunct = k.major;
    h->minorfunct = k.minor;
    h->return_code = -1;
    // Uses call(), not request(), which would overwrite the client id and the length chosen for
    // this case.
    int16 code = c.call(h);
    EXPECT_NE(code, 0) << k.what;
    // The return code was set to -1 before the call, so finding it unchanged would mean the stack
    // never answered.
    EXPECT_NE(code, -1) << k.what << ": the stack answers";
    EXPECT_TRUE(std::equal(before.begin(), before.end(), b.p.get() + 8))
        << k.what << ": the body is untouched";
  }
  // The other client's listen survived the attempts on it.
  API_TCPOPEN_STRUCT s;
  EXPECT_EQ(other.status(theirs.tid, &s), 0);
  EXPECT_EQ(s.src_port, 2300);

  // A block that runs past the end of the client's memory is refused
  // without being read: 32 bytes of real-mode memory are left at 0FFF:FFE0.
  auto* h = static_cast<API_CTRL*>(pc_far_resolve(0x0FFF, 0xFFE0));
  // The 8 header bytes fit into the 32 that are left, but the 62 of an open block do not, so the
  // stack can read the header and must stop at the length.
  h->length = API_LEN_TCPOPEN;
  h->clientid = c.id();
  h->majorfunct = API_MAJOR_TCP;
  h->minorfunct = API_TCP_OPEN;
  h->return_code = -1;
  // The registers are loaded by hand because call() works out a far address of its own from the
  // pointer, and this test depends on this exact segment and offset.
  pc::Regs& r = pc::regs();
  r.cx = 0xFFE0;
  r.dx = 0x0FFF;
  pc::int86(vector());
  EXPECT_EQ(h->return_code, 2) << "refused for its length";
  EXPECT_TRUE(c.statuses().empty());
}

// The records are packed and a client's block may lie at any address: the
// stack reads their fields without assuming alignment (UBSan sees it).
TEST_F(StackTest, BlocksAtOddAddressesAreServed) {
  UdpSocket host;
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  // The array is aligned to 8, so one byte further on is certain to be an odd address. It has room
  // for a UDP send block and serves the three requests in turn.
  alignas(8) uint8 memory[1 + sizeof(API_UDPSEND_STRUCT)] = {};
  uint8* odd = memory + 1;

  // Built in an ordinary variable and copied over, so the test itself makes no unaligned access to
  // the fields.
  API_TCPOPEN_STRUCT listen{};
  listen.tid = -1;
  listen.dst_port = 2301;
  listen.max_rxbuf_size = 1024;
  std::memcpy(odd, &listen, sizeof listen);
  EXPECT_EQ(c.request(odd, API_LEN_TCPOPEN, API_MAJOR_TCP, API_TCP_LISTEN), 0);

  API_PING_STRUCT ping = ping_block("\x0a\x00\x02\x0f", 0);  // the stack itself
  std::memcpy(odd, &ping, sizeof ping);
  EXPECT_EQ(c.request(odd, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);

  API_UDPREGISTER_STRUCT reg{};
  reg.src_port = reg.dst_port = 4001;
  ASSERT_EQ(c.request(&reg, API_LEN_UDPREGISTER, API_MAJOR_UDP, API_UDP_REGISTER), 0);
  API_UDPSEND_STRUCT u{};
  u.src_port = 4001;
  u.dst_port = host.port();
  std::memcpy(u.dst_ip, "\x0a\x00\x02\x02", 4);
  u.data_len = 3;
  std::memcpy(u.data, "odd", 3);
  std::memcpy(odd, &u, sizeof u);
  ASSERT_EQ(c.request(odd, API_LEN_UDPSEND, API_MAJOR_UDP, API_UDP_SEND), 0);
  std::string got;
  sockaddr_in from{};
  ASSERT_TRUE(host.recv(&got, &from));
  EXPECT_EQ(got, "odd");
}

TEST_F(StackTest, RequestFromInsideAnEventIsRefused) {
  load();
  Client c(vector());
  // Written inside the event and read by the waiting test, hence atomic. Zero means that no event
  // has come yet.
  std::atomic<int16> inner{0};
  uint8 v = vector();
  // Makes a complete request of its own while the stack is still inside the call that delivers the
  // event.
  far_void entry = pc::make_entry([&](pc::Regs&) {
    API_CTRL z{};
    z.length = API_LEN_CTRL;
    z.majorfunct = API_MAJOR_STAT;
    z.minorfunct = API_STAT_ZERO;
    z.return_code = -1;
    far_void f = far_of(static_cast<const void*>(&z));
    pc::Regs& r = pc::regs();
    r.cx = f.off;
    r.dx = f.seg;
    pc::int86(v);
    inner.store(z.return_code);
  });
  // Registered by hand, with this entry as the sole one, because register_client() would install
  // the client's own set. set_id() then lets the client's other calls use the id.
  API_REGISTER_STRUCT reg{};
  reg.client_tcp_status_notify = entry;
  ASSERT_EQ(c.request(&reg, API_LEN_REGISTER, API_MAJOR_CLIENT, API_CLIENT_REGISTER), 0);
  c.set_id(reg.client_id);
  API_TCPOPEN_STRUCT lb;
  ASSERT_EQ(c.listen(lb, 0, 1024), 0);  // fails soon, with a status event
  ASSERT_TRUE(c.wait([&] { return inner.load() != 0; }, 5s));
  // The wait also ends on -1, the value set before the inner call, so this check tells a refusal
  // from no answer at all.
  EXPECT_NE(inner.load(), -1);
  ASSERT_EQ(c.deregister(), 0);
  // Removed after deregistration, when the stack no longer calls it, and before the variables it
  // refers to go out of scope.
  pc::machine().code().remove(entry);
}

TEST_F(StackTest, NoEventsAfterDeregistration) {
  uint16_t host_port = free_port();
  settings_.forwards = {resident::Forward{false, 0x7F000001, host_port, 7}};
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  // Interrupts off: nothing can be delivered between the requests.
  pc::Cpu& cpu = pc::machine().cpu();
  // The listen, the ping and the lookup could each lead to an event later on. With interrupts off
  // all three are still pending when the client deregisters, so the stack has to drop them.
  cpu.cli();
  API_TCPOPEN_STRUCT lb;
  EXPECT_EQ(c.listen(lb, 7, 1024), 0);
  API_PING_STRUCT p = ping_block("\x0a\x00\x02\x02", 0);
  EXPECT_EQ(c.request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  API_DNS_STRUCT q{};
  std::strcpy(q.name, "10.1.1.1");
  EXPECT_EQ(c.request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_RESOLVE), 0);
  EXPECT_EQ(c.deregister(), 0);
  cpu.sti();
  Fd host = tcp_connect(host_port);  // the listen went with the client
  // Leaves time for a stray event to turn up before the count is checked.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(c.event_count(), 0);
  // The client still sends its old id, which the stack must no longer accept.
  EXPECT_NE(c.listen(lb, 7, 1024), 0) << "an unregistered client opens nothing";
}

// Needs a client without earlier ping events: the wait ends as soon as one is stored, so an old
// reply would satisfy it. The predicate takes the client's lock a second time, which the recursive
// mutex allows.
bool ping_host_alias(Client& c) {
  API_PING_STRUCT p = ping_block("\x0a\x00\x02\x02", 3);
  if (c.request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND) != 0) return false;
  if (!c.wait([&] { return !c.pings().empty(); }, 5s)) return false;
  return c.pings().back().ctrl.status == 0;
}

TEST_F(StackTest, UnloadsAndLoadsAgainInOneProcess) {
  TcpServer peer(echo);
  for (int round = 0; round < 3; ++round) {
    // The rounds use 0x61, 0x62 and 0x63, so a vector left behind by one round does not get hidden
    // by the next.
    settings_.vector = uint8(0x61 + round);
    load();
    // The stack from load() is still in place, so a second one is refused with a null pointer.
    EXPECT_EQ(resident::Stack::load(pc::machine(), settings_), nullptr) << "one at a time";
    Client c(vector());
    ASSERT_EQ(c.register_client(), 0) << round;
    EXPECT_TRUE(ping_host_alias(c)) << round;
    // Takes whole offers and answers with a full window, so the echo is not held up by a window of
    // 0.
    c.receive_policy(0xFFFF, 0xFFFF);
    int16 tid = -1, st = -1;
    ASSERT_EQ(c.open(ip("10.0.2.2"), peer.port(), 4096, &tid), 0);
    ASSERT_TRUE(c.wait_status(tid, &st));
    ASSERT_EQ(st, 0) << round;
    ASSERT_EQ(c.send(tid, "round " + std::to_string(round)), 0);
    // Seven is the length of "round 0", and it holds as long as the round number has one digit.
    ASSERT_TRUE(c.wait_received(tid, 7)) << round;
    // leave the connection open: unloading drops it
    uint8 v = vector();
    // The client is still registered and outlives the stack here. That works because its
    // destructor removes its own entries and sends no request.
    stack_.reset();
    EXPECT_TRUE(pc::get_vector(v).is_null()) << "the vector is given back";
  }
}

// The loader runs once per machine; PC_STACK=off is the parser's case.
TEST_F(StackTest, MachineLoadsTheStackFromItsSettings) {
  setenv("PC_STACK", "0x66", 1);
  pc::machine().run_loaders();
  auto* s = pc::machine().find<resident::Stack>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->vector(), 0x66);
  Client c(0x66);
  EXPECT_EQ(c.register_client(), 0);
  EXPECT_EQ(c.deregister(), 0);
  // This stack was loaded by the machine and never put into stack_, so it is taken out through the
  // machine.
  pc::machine().remove(s);
  EXPECT_TRUE(pc::get_vector(0x66).is_null());
  unsetenv("PC_STACK");
}

TEST_F(StackTest, CaptureFileHoldsTheLansFrames) {
  std::string path = ::testing::TempDir() + "resident_capture.pcap";
  settings_.pcap = path;
  load();
  {
    Client c(vector());
    ASSERT_EQ(c.register_client(), 0);
    ASSERT_TRUE(ping_host_alias(c));
  }
  // Unloaded before the file is read, so no further frame can be added during the count.
  stack_.reset();
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  ASSERT_NE(p, nullptr) << err;
  EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
  int frames = 0, echo_requests = 0, echo_replies = 0;
  pcap_pkthdr* h;
  const u_char* d;
  // pcap_next_ex returns 1 for a packet and another value at the end of the file or on an error,
  // so either one ends the loop.
  while (pcap_next_ex(p, &h, &d) == 1) {
    ++frames;
    // Behind the 14-byte Ethernet header, byte 23 is the IP protocol (1 is ICMP), and behind a
    // 20-byte IP header byte 34 is the ICMP type, 8 for a request and 0 for a reply. Checking for
    // 35 captured bytes keeps d[34] within the record.
    if (h->caplen >= 35 && d[12] == 0x08 && d[13] == 0x00 && d[23] == 1) {
      if (d[34] == 8) ++echo_requests;
      if (d[34] == 0) ++echo_replies;
    }
  }
  pcap_close(p);
  EXPECT_GE(frames, 4) << "ARP both ways and the echo both ways";
  EXPECT_EQ(echo_requests, 1);
  EXPECT_EQ(echo_replies, 1);
  std::remove(path.c_str());
}

TEST_F(StackTest, TraceDecodesRequestsAndEvents) {
  setenv("PC_TRACE", "stack", 1);
  // The trace setting has to be read again after the variable changes, here to turn it on and
  // below to turn it off for later tests.
  pc::trace_reload();
  load();
  ::testing::internal::CaptureStderr();
  {
    Client c(vector());
    c.register_client();
    API_TCPOPEN_STRUCT lb;
    // Port 0 is accepted at first and fails later with a status event, which gives the trace an
    // event to show without any peer.
    c.listen(lb, 0, 1024);
    int16 st;
    // Waits for that event before deregistering, since none is delivered afterwards.
    c.wait_status(lb.tid, &st, 5s);
    c.deregister();
  }
  std::string out = ::testing::internal::GetCapturedStderr();
  unsetenv("PC_TRACE");
  pc::trace_reload();
  EXPECT_NE(out.find("[stack] req 1/0 register"), std::string::npos) << out;
  EXPECT_NE(out.find("listen port=0"), std::string::npos) << out;
  EXPECT_NE(out.find("ev status client="), std::string::npos) << out;
  EXPECT_NE(out.find("req 1/1 deregister"), std::string::npos) << out;
}

TEST(ResidentSettings, ParseStackAndForwards) {
  // Unset and empty both mean the default, 0x61. Numbers are read as hexadecimal with 0x, with a
  // trailing h or bare, and the neighbours of the range, 0x5F and 0x70, are refused.
  struct {
    const char* text;
    bool ok, load;
    uint8 vector;
  } stacks[] = {{nullptr, true, true, 0x61}, {"", true, true, 0x61},  {"off", true, false, 0},
                {"0x65", true, true, 0x65},  {"6F", true, true, 0x6F}, {"60h", true, true, 0x60},
                {"0x70", false, false, 0},   {"0x5F", false, false, 0}, {"sixty", false, false, 0}};
  for (auto& k : stacks) {
    bool load = false;
    uint8 v = 0;
    EXPECT_EQ(resident::parse_stack_setting(k.text, &load, &v), k.ok) << (k.text ? k.text : "unset");
    // With "off" no stack is loaded, so the vector is not looked at.
    if (k.ok && k.load) {
      EXPECT_EQ(v, k.vector) << k.text;
    }
    if (k.ok) {
      EXPECT_EQ(load, k.load) << (k.text ? k.text : "unset");
    }
  }
  // Each forward as it reads back; nullptr: refused.
  struct {
    // Reading back fills in what the text left out: a forward without a host address comes back
    // with 127.0.0.1.
    const char* text;
    std::vector<const char*> reads;
  } forwards[] = {
      {"tcp:127.0.0.1:7007:7", {"tcp:127.0.0.1:7007:7"}},
      {"udp:5353:53, tcp:10.1.2.3:80:8080", {"udp:127.0.0.1:5353:53", "tcp:10.1.2.3:80:8080"}},
      {"", {}},
      // a guest named: with the host address, without it, both of four fields
      {"tcp:127.0.0.1:7008:10.0.2.16:7", {"tcp:127.0.0.1:7008:10.0.2.16:7"}},
      {"tcp:7008:10.0.2.16:7", {"tcp:127.0.0.1:7008:10.0.2.16:7"}},
      {"udp:10.1.2.3:53:10.0.2.17:5353", {"udp:10.1.2.3:53:10.0.2.17:5353"}},
  };
  for (auto& c : forwards) {
    std::vector<resident::Forward> f;
    std::string err;
    ASSERT_TRUE(resident::parse_forwards(c.text, &f, &err)) << c.text << ": " << err;
    std::vector<std::string> texts;
    for (auto& x : f) texts.push_back(x.text());
    EXPECT_EQ(texts, std::vector<std::string>(c.reads.begin(), c.reads.end())) << c.text;
  }
  // Among these are a missing field, an unknown protocol, port 0, a port above 65535, addresses of
  // three octets and a guest address of 0.0.0.0.
  for (const char* bad : {"tcp:7007", "sctp:1:2", "tcp:0:7", "tcp:70000:7", "tcp:1.2.3:1:2",
                          "tcp:1:2:3:4:5:6", "tcp:7008:10.0.2:7", "tcp:7008:0.0.0.0:7",
                          "tcp:127.0.0.1:7008:10.0.2.16:0", "tcp:127.0.0.1:x:10.0.2.16:7"}) {
    std::vector<resident::Forward> f;
    std::string err;
    EXPECT_FALSE(resident::parse_forwards(bad, &f, &err)) << bad;
  }
  struct {
    // Case and surrounding spaces do not matter here, a missing speed reads back as 115200, and
    // ports run from COM1 to COM4.
    const char* text;
    const char* read;  // nullptr: refused
  } links[] = {
      {"lan", "lan"},          {" LAN ", "lan"},
      {"slip:COM1", "slip:COM1:115200"},  {"slip:com4:9600", "slip:COM4:9600"},
      {"ppp:COM2:57600", "ppp:COM2:57600"}, {"slip:COM0", nullptr},
      {"slip:COM5", nullptr},  {"slip:COM1:7", nullptr},
      {"slip:COM1:230400", nullptr}, {"slip:COM1:", nullptr},
      {"slip", nullptr},       {"cslip:COM1", "cslip:COM1:115200"},
      {"CSLIP:com2:9600", "cslip:COM2:9600"}, {"cslip:COM5", nullptr},
      {"xslip:COM1", nullptr},
      {"", nullptr},
  };
  for (auto& k : links) {
    resident::LinkSetting l;
    // Set to a kind other than the default before parsing, so a refused text that changed the
    // setting would show up when it is read back as "ppp:COM1:115200".
    l.kind = resident::LinkSetting::Kind::Ppp;  // refused texts leave it as it was
    EXPECT_EQ(resident::parse_link_setting(k.text, &l), k.read != nullptr) << k.text;
    EXPECT_EQ(l.text(), k.read ? k.read : "ppp:COM1:115200") << k.text;
  }
}

TEST(ResidentSettings, ParseLanAndMac) {
  resident::Lan lan = resident::Lan::slirp;
  std::string dir;
  EXPECT_TRUE(resident::parse_lan("vde:/tmp/sw", &lan, &dir));
  EXPECT_EQ(lan, resident::Lan::vde);
  EXPECT_EQ(dir, "/tmp/sw");
  EXPECT_TRUE(resident::parse_lan("slirp", &lan, &dir));
  EXPECT_EQ(lan, resident::Lan::slirp);
  // Unlike the link setting this one minds case, and vde needs a directory after its colon.
  for (const char* bad : {"", "vde:", "vde", "tap:/tmp/x", "SLIRP"})
    EXPECT_FALSE(resident::parse_lan(bad, &lan, &dir)) << bad;

  struct {
    // Six groups of exactly two hex digits in either case, separated by colons. The lowest bit of
    // the first octet marks a group address, which is why 01:00:5e:00:00:01 is refused.
    const char* text;
    bool ok;
    std::array<std::uint8_t, 6> mac;
  } macs[] = {
      {"52:54:00:12:34:56", true, {0x52, 0x54, 0, 0x12, 0x34, 0x56}},
      {"02:aB:cd:EF:00:01", true, {2, 0xab, 0xcd, 0xef, 0, 1}},
      {"01:00:5e:00:00:01", false, {}},  // a group address is no station's
      {"ff:ff:ff:ff:ff:ff", false, {}},
      {"00:00:00:00:00:00", false, {}},
      {"52:54:00:12:34", false, {}},
      {"52:54:00:12:34:56:78", false, {}},
      {"52-54-00-12-34-56", false, {}},
      {"52:54:0:12:34:56", false, {}},
      {"52:54:00:12:34:5g", false, {}},
  };
  for (auto& c : macs) {
    // Filled with nines, so a parser that reports success without writing the address fails the
    // comparison.
    std::uint8_t m[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(resident::parse_mac(c.text, m), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(std::equal(m, m + 6, c.mac.begin())) << c.text;
    }
  }
}

// A held host port is said, once: for a forward PC_FORWARD asked for, and
// for the default forward with what to set instead, since a client of that
// port would reach the other program.
TEST_F(StackTest, AHeldPortIsSaidWithWhatToSetInstead) {
  // The handler does nothing; the server is there just to keep the port taken.
  TcpServer holder([](int) {});
  const resident::Forward held{false, 0x7F000001, holder.port(), 7};
  for (bool given : {false, true}) {
    // Both rounds use the same forward and differ just in whether it counts as asked for, so a
    // difference in the message comes from that flag.
    settings_.forwards = {held};
    settings_.forwards_given = given;
    ::testing::internal::CaptureStderr();
    load();
    stack_.reset();
    std::string said = ::testing::internal::GetCapturedStderr();
    // The whole output is compared, so a repeated message or one more line on loading or unloading
    // would fail as well.
    EXPECT_EQ(said, given ? "resident: forward " + held.text() +
                                ": host port in use by another program; running without it "
                                "(PC_FORWARD sets the forwards)\n"
                          : "resident: the default forward " + held.text() +
                                ": host port in use by another program; running without it "
                                "(PC_FORWARD=tcp:127.0.0.1:PORT:7 gives this program a port "
                                "of its own, PC_FORWARD= none)\n")
        << "given " << given;
  }
  unsetenv("PC_FORWARD");
  EXPECT_FALSE(resident::Settings::from_env().forwards_given);
  // An empty value is a choice of no forwards and is kept apart from an unset variable, which
  // leaves the default in force.
  setenv("PC_FORWARD", "", 1);
  EXPECT_TRUE(resident::Settings::from_env().forwards_given) << "set, even to none";
  unsetenv("PC_FORWARD");
}

}  // namespace
}  // namespace rt
