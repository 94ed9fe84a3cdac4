/*
 * Drives the stack's datagram, name lookup, ping, ARP and statistics calls from a registered
 * client and checks what comes back. Each test fills in settings_ where it needs a forward or a
 * DNS port, then calls load(), and only then builds a Client on vector() and registers it. A
 * request returns a status at once, while results such as datagrams, lookups and ping replies
 * arrive later as events that the client collects and the test waits for. Events pile up until
 * clear_events(), so tests that repeat a step clear them first. The peers are sockets and a DNS
 * responder on the host, reached as 10.0.2.2.
 */
#include <cstring>

#include "fixture.h"

namespace rt {
namespace {

// A UDP send block with room for the library's 1024 bytes after the body.
struct UdpBlock {
  API_UDPSEND_STRUCT b;
  // Must directly follow b: a payload over 512 bytes runs on from the body's data into this array.
  uint8 more[API_UDP_MAX_DATA - 512];
};

TEST_F(StackTest, UdpBothWaysUpTo1024Bytes) {
  UdpSocket host;
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  API_UDPREGISTER_STRUCT reg{};
  reg.src_port = reg.dst_port = 4000;
  ASSERT_EQ(c.request(&reg, API_LEN_UDPREGISTER, API_MAJOR_UDP, API_UDP_REGISTER), 0);

  // One byte, a payload that just fills the body's own 512, and one that needs the extra room.
  for (uint16 len : {uint16(1), uint16(512), uint16(1024)}) {
    UdpBlock u{};
    // Ports go into the send block in host order, while the address is raw bytes in network order.
    // Received datagrams carry their ports in network order, hence the ntohs below.
    u.b.src_port = 4000;
    u.b.dst_port = host.port();
    std::memcpy(u.b.dst_ip, "\x0a\x00\x02\x02", 4);
    u.b.data_len = len;
    // The pointer is taken from the whole block, not from the data member, because at length 1024
    // the loop writes past that member into more.
    uint8* data = reinterpret_cast<uint8*>(&u) + offsetof(API_UDPSEND_STRUCT, data);
    // The length seeds the pattern, so a one-byte payload is 1 while the longer ones start 0, 7,
    // 14.
    for (uint16 i = 0; i < len; ++i) data[i] = uint8(i * 7 + len);
    ASSERT_EQ(c.request(&u, API_LEN_UDPSEND, API_MAJOR_UDP, API_UDP_SEND), 0) << len;
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(host.recv(&got, &from)) << len;
    ASSERT_EQ(got.size(), len);
    EXPECT_EQ(std::memcmp(got.data(), data, len), 0) << len;

    host.send(got, from);  // back to the stack's port, through slirp's NAT
    ASSERT_TRUE(c.wait([&] { return !c.datagrams().empty(); })) << len;
    Datagram d = c.datagrams().back();
    // Without this the next round's wait would be satisfied at once by this round's datagram. d is
    // already a copy.
    c.clear_events();
    EXPECT_EQ(ntohs(d.dst_port), 4000) << "ports in network order";
    EXPECT_EQ(ntohs(d.src_port), host.port());
    EXPECT_EQ(std::memcmp(d.src_ip, "\x0a\x00\x02\x02", 4), 0);
    EXPECT_TRUE(d.data == got) << len;
  }

  // One registration was made, so the first removal succeeds and a second must be refused.
  ASSERT_EQ(c.request(&reg, API_LEN_UDPREGISTER, API_MAJOR_UDP, API_UDP_UNREGISTER), 0);
  EXPECT_NE(c.request(&reg, API_LEN_UDPREGISTER, API_MAJOR_UDP, API_UDP_UNREGISTER), 0);
}

// Registrations are counted per client and port: two datagram sockets on
// one port register it twice, and closing one must not deafen the other.
TEST_F(StackTest, UdpPortHearsUntilItsLastRegistrationGoes) {
  uint16_t host_port = free_port();
  settings_.forwards = {resident::Forward{true, 0x7F000001, host_port, 4002}};
  UdpSocket host;
  load();
  Client a(vector()), b(vector());
  ASSERT_EQ(a.register_client(), 0);
  ASSERT_EQ(b.register_client(), 0);
  API_UDPREGISTER_STRUCT reg{};
  reg.src_port = reg.dst_port = 4002;
  auto reg_a = [&](uint8 minor) { return a.request(&reg, API_LEN_UDPREGISTER, API_MAJOR_UDP, minor); };
  auto reg_b = [&](uint8 minor) { return b.request(&reg, API_LEN_UDPREGISTER, API_MAJOR_UDP, minor); };
  const sockaddr_in to = loopback(host_port);
  // True when a datagram from the host reaches a within a while.
  auto a_hears = [&](const char* text, ms t) {
    // Drops earlier datagrams, so that only one arriving from now on can count as heard.
    a.clear_events();
    host.send(text, to);
    return a.wait([&] { return !a.datagrams().empty(); }, t);
  };

  // The counts run a=2, b=1 after the three registrations, then b=0 and a=1 after the two
  // removals. The port must still deliver to a at that point, and stop only when a reaches 0.
  ASSERT_EQ(reg_a(API_UDP_REGISTER), 0);
  ASSERT_EQ(reg_a(API_UDP_REGISTER), 0);
  ASSERT_EQ(reg_b(API_UDP_REGISTER), 0);
  ASSERT_EQ(reg_b(API_UDP_UNREGISTER), 0);  // another client's count is its own
  ASSERT_EQ(reg_a(API_UDP_UNREGISTER), 0);
  ASSERT_TRUE(a_hears("one left", 5s)) << "one registration remains";
  EXPECT_EQ(a.datagrams().at(0).data, "one left");
  ASSERT_EQ(reg_a(API_UDP_UNREGISTER), 0) << "the second registration is there to remove";
  // Silence can only be shown by waiting, so a passing run spends the full 300 ms here.
  EXPECT_FALSE(a_hears("none left", 300ms));
  EXPECT_EQ(reg_a(API_UDP_UNREGISTER), 8) << "nothing to unregister";
  EXPECT_EQ(reg_b(API_UDP_UNREGISTER), 8);
}

// The stack tester's BOOTP block: length data_len + 546, a broadcast from
// port 68 that the virtual LAN's server answers.
TEST_F(StackTest, BootpBroadcastIsAnsweredAndCounted) {
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  API_UDPREGISTER_STRUCT reg{};
  reg.src_port = reg.dst_port = 68;
  ASSERT_EQ(c.request(&reg, API_LEN_UDPREGISTER, API_MAJOR_UDP, API_UDP_REGISTER), 0);
  API_CTRL zero{};
  // Starts the counters from zero, so the BOOTP counts below can be exact.
  ASSERT_EQ(c.request(&zero, API_LEN_CTRL, API_MAJOR_STAT, API_STAT_ZERO), 0);

  API_BOOTP_STRUCT b{};
  b.src_port = 68;
  b.dst_port = 67;
  std::memset(b.dst_ip, 0xFF, 4);
  std::memset(b.dst_eth, 0xFF, 6);
  b.data_len = 300;
  b.bp.op = 1;
  b.bp.htype = 1;
  b.bp.hlen = 6;
  b.bp.xid = 0x12345678;
  b.bp.secs = 1;
  // With 300 bytes of data the length passed is 846.
  ASSERT_EQ(c.request(&b, int16(b.data_len + 546), API_MAJOR_UDP, API_UDP_SEND), 0);
  ASSERT_TRUE(c.wait([&] { return !c.datagrams().empty(); }, 5s));
  Datagram d = c.datagrams()[0];
  EXPECT_EQ(ntohs(d.src_port), 67);
  EXPECT_EQ(ntohs(d.dst_port), 68);
  // Covers the fixed BOOTP fields through the 16-byte hardware address at offset 28, so the reads
  // at offsets 0 and 4 are in bounds.
  ASSERT_GE(d.data.size(), 44u);
  EXPECT_EQ(uint8(d.data[0]), 2) << "a BOOTP reply";
  uint32 xid;
  // The id was stored and is read back in the same byte order, so no swap is needed. A match ties
  // the reply to this request.
  std::memcpy(&xid, d.data.data() + 4, 4);
  EXPECT_EQ(xid, 0x12345678u);

  API_STAT_STRUCT s{};
  ASSERT_EQ(c.request(&s, API_LEN_STAT, API_MAJOR_STAT, API_STAT_READ), 0);
  EXPECT_EQ(s.bootp_requests, 1u);
  EXPECT_EQ(s.bootp_replies, 1u);
  // Lower bounds only, since other traffic may also be counted here.
  EXPECT_GE(s.udp_out_datagrams, 1u);
  EXPECT_GE(s.udp_in_datagrams, 1u);
  EXPECT_GE(s.net_tx_frames, 1u);
  EXPECT_GE(s.net_rx_frames, 1u);
}

TEST_F(StackTest, ResolverAsksOurResponderThroughTheHostAlias) {
  DnsResponder dns({{"alpha.test", {"10.1.2.3", "10.1.2.4"}}});
  settings_.dns_port = dns.port();
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  ASSERT_EQ(use_host_alias_dns(c), 0);

  struct Case {
    const char* name;
    bool ok;
    // Expected number of addresses; checked only when the lookup should succeed.
    int count;
  } cases[] = {{"alpha.test", true, 2}, {"missing.test", false, 0}, {"10.9.8.7", true, 1}};
  for (const Case& k : cases) {
    c.clear_events();
    API_DNS_STRUCT q{};
    // Copies at most one byte less than the field, and q starts zeroed, so the name stays
    // terminated.
    std::strncpy(q.name, k.name, sizeof q.name - 1);
    ASSERT_EQ(c.request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_RESOLVE), 0) << k.name;
    ASSERT_TRUE(c.wait([&] { return !c.lookups().empty(); }, 5s)) << k.name;
    // Leaves time for a surplus event to show up before the count is checked.
    settle();
    auto ev = c.lookups();
    ASSERT_EQ(ev.size(), 1u) << k.name << ": exactly one event";
    EXPECT_EQ(ev[0].ctrl.id, q.did);
    EXPECT_STREQ(reinterpret_cast<const char*>(ev[0].name), k.name);
    if (k.ok) {
      EXPECT_EQ(ev[0].ctrl.status, 0) << k.name;
      EXPECT_EQ(ev[0].count, k.count) << k.name;
    } else {
      EXPECT_NE(ev[0].ctrl.status, 0) << k.name;
    }
  }
  auto ev = c.lookups();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(std::memcmp(ev[0].ip1, "\x0a\x09\x08\x07", 4), 0);
  // The two queries are alpha.test and missing.test.
  EXPECT_EQ(dns.queries(), 2) << "a dotted address needs no server";
}

TEST_F(StackTest, PingTheHostAliasAndArpAfterTraffic) {
  load();
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  API_ARP_STRUCT arp{};
  std::memcpy(arp.target_ip, "\x0a\x00\x02\x02", 4);
  // A lookup that finds nothing still returns 0; an all-zero Ethernet address is what marks the
  // miss.
  ASSERT_EQ(c.request(&arp, API_LEN_ARP, API_MAJOR_ARP, API_ARP_LOOKUP), 0);
  EXPECT_EQ(std::memcmp(arp.target_eth, "\0\0\0\0\0\0", 6), 0) << "nothing cached yet";

  API_PING_STRUCT p = ping_block("\x0a\x00\x02\x02", 3);
  ASSERT_EQ(c.request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  ASSERT_TRUE(c.wait([&] { return !c.pings().empty(); }, 5s));
  settle();
  auto ev = c.pings();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].ctrl.status, 0);
  EXPECT_EQ(ev[0].ctrl.id, p.pid);
  EXPECT_EQ(ev[0].count, 1);
  EXPECT_EQ(std::memcmp(ev[0].ip, p.ip, 4), 0);

  // Wiped first, so the address checked next can only come from this lookup.
  std::memset(arp.target_eth, 0, 6);
  ASSERT_EQ(c.request(&arp, API_LEN_ARP, API_MAJOR_ARP, API_ARP_LOOKUP), 0);
  // The last four bytes are the IP address itself, 10.0.2.2.
  EXPECT_EQ(std::memcmp(arp.target_eth, "\x52\x55\x0a\x00\x02\x02", 6), 0)
      << "slirp's address for the host alias";

  API_STAT_STRUCT s{};
  ASSERT_EQ(c.request(&s, API_LEN_STAT, API_MAJOR_STAT, API_STAT_READ), 0);
  EXPECT_EQ(s.icmp_ping_req, 1u);
  EXPECT_EQ(s.icmp_ping_reply, 1u);
  EXPECT_GE(s.arp_co_req_sent, 1u);
  EXPECT_GE(s.arp_co_rep_recv, 1u);
  EXPECT_GE(s.ip_out_requests, 1u);
  EXPECT_GE(s.ip_in_delivers, 1u);
  API_MEMSTAT_STRUCT mem{};
  ASSERT_EQ(c.request(&mem, API_LEN_MEMSTAT, API_MAJOR_STAT, API_STAT_MEMORY), 0);
  EXPECT_FALSE(mem.base.is_null());
  // Offsets can be compared as a size only within one segment.
  EXPECT_EQ(mem.base.seg, mem.end.seg);
  EXPECT_GT(mem.end.off, mem.base.off);
  EXPECT_EQ(mem.ds, c.registration().stack_ds);
  EXPECT_EQ(mem.base.off, 0) << "the data segment starts a window of its own";
  EXPECT_GT(mem.blocksize, 0);
  API_CTRL z{};
  ASSERT_EQ(c.request(&z, API_LEN_CTRL, API_MAJOR_STAT, API_STAT_ZERO), 0);
  // Reads into the same block, so the ping count must go from 1 back to 0.
  ASSERT_EQ(c.request(&s, API_LEN_STAT, API_MAJOR_STAT, API_STAT_READ), 0);
  EXPECT_EQ(s.icmp_ping_req, 0u);
  EXPECT_EQ(s.net_tx_frames, 0u);

  // An address nobody answers: ARP asked on the wire, the ping fails.
  API_ARP_STRUCT none{};
  std::memcpy(none.target_ip, "\x0a\x00\x02\x63", 4);
  // Asks for a request on the wire as well as a cache lookup. The call does not wait for an
  // answer, so the address is still zero on return.
  none.send_arp_request = 1;
  ASSERT_EQ(c.request(&none, API_LEN_ARP, API_MAJOR_ARP, API_ARP_LOOKUP), 0);
  EXPECT_EQ(std::memcmp(none.target_eth, "\0\0\0\0\0\0", 6), 0);
  ASSERT_EQ(c.request(&s, API_LEN_STAT, API_MAJOR_STAT, API_STAT_READ), 0);
  // Exactly one, because the counters were zeroed just above.
  EXPECT_EQ(s.arp_co_req_sent, 1u);
}

}  // namespace
}  // namespace rt
