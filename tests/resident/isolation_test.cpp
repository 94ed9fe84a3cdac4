// What isolation answers for a packet it keeps from the link: a reset for
// TCP, ICMP "administratively prohibited" for the rest, nothing where no
// answer is owed; in the link's framing, with sums a real peer checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "eth_frames.h"
#include "fake_link.h"
#include "isolation.h"

namespace {

using resident::Framing;

// Packets as the PC would send them are built in Ethernet framing and handed to
// `resident::isolation_answer`, and the frame it returns is parsed and checked field by field. The
// fixture supplies one link per framing, made from fake wires; no stack runs, and the answer is
// read from the return value, not from a wire. The last test needs no packets: it asks
// `slirp_isolation_allows` directly about destinations, once for each of three differently
// configured reaches.
constexpr eth::Mac kPc{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr eth::Mac kGateway{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
constexpr eth::Ip4 kPcIp{10, 0, 2, 15}, kFar{192, 0, 2, 1}, kGatewayIp{10, 0, 2, 2};

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;

// Ports are fixed at 1025 to 80, so a reset must come back from 80 to 1025. The checksum field
// stays 0: the resets expected below do not depend on a valid TCP sum in the input.
std::vector<std::uint8_t> tcp(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                              std::size_t data = 0) {
  eth::Frame t;
  eth::put16(t, 1025);
  eth::put16(t, 80);
  eth::put16(t, std::uint16_t(seq >> 16));
  eth::put16(t, std::uint16_t(seq));
  eth::put16(t, std::uint16_t(ack >> 16));
  eth::put16(t, std::uint16_t(ack));
  // The header length in 32-bit words sits in the high four bits: 5 words, 20 bytes, no options.
  t.push_back(5 << 4);
  t.push_back(flags);
  eth::put16(t, 8192);
  eth::put16(t, 0);
  eth::put16(t, 0);
  t.insert(t.end(), data, 'd');
  return t;
}

// `to` changes only the hardware destination, so a frame can be broadcast while its IP destination
// is still a single host.
eth::Frame out(const eth::Ip4& dst, std::uint8_t proto, const std::vector<std::uint8_t>& body,
               const eth::Mac& to = kGateway) {
  return eth::ipv4(to, kPc, kPcIp, dst, proto, body);
}

std::uint32_t get32(const std::uint8_t* p) { return std::uint32_t(eth::get16(p)) << 16 | eth::get16(p + 2); }

// Member order matters: the links are declared last and so are destroyed first, while the host,
// settings and wires they were made from still exist.
struct IsolationAnswer : ::testing::Test {
  IsolationAnswer() : ether(Framing::Ethernet), bare(Framing::BareIp) {
    std::string why;
    ether_link = ether.maker()(settings, host, &why);
    bare_link = bare.maker()(settings, host, &why);
  }
  // Fixed to Ethernet framing; the bare case has to call `isolation_answer` itself with
  // `bare_link`.
  eth::Frame answer(const eth::Frame& f) {
    return resident::isolation_answer(Framing::Ethernet, f.data(), f.size(), *ether_link);
  }
  struct Host : resident::LinkHost {
    void frame_from_link(const std::uint8_t*, std::size_t) override {}
    void wake() override {}
  } host;
  resident::Settings settings;
  rt::FakeWire ether, bare;
  std::unique_ptr<resident::Link> ether_link, bare_link;
};

// A reset from the far address, as a host without a listener sends one.
TEST_F(IsolationAnswer, ATcpSegmentGetsTheResetAClosedPortSends) {
  // SYN and FIN each take up one sequence number, as a data byte does: 1000 + 1 = 1001, and 50 + 3
  // + 1 = 54. A segment with ACK already names the number its sender expects, so the reset uses
  // 777 as its own sequence number and carries no ACK.
  struct Case {
    const char* what;
    std::vector<std::uint8_t> segment;
    std::uint32_t seq, ack;
    std::uint8_t flags;
  } cases[] = {
      {"a SYN: its sequence number acknowledged", tcp(1000, 0, kSyn), 0, 1001, kRst | kAck},
      {"data and FIN without ACK: all of it acknowledged", tcp(50, 0, kFin, 3), 0, 54, kRst | kAck},
      {"a segment with ACK: that as the sequence number", tcp(7, 777, kAck, 5), 777, 0, kRst},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    eth::Frame in = out(kFar, 6, k.segment);
    auto ip = eth::read_ipv4(answer(in));
    ASSERT_TRUE(ip);
    // The hardware addresses are the request's swapped: the gateway delivers the frame even though
    // the IP source is the far host.
    EXPECT_EQ(ip->dst_mac, kPc);
    EXPECT_EQ(ip->src_mac, kGateway);
    EXPECT_EQ(ip->src, kFar);
    EXPECT_EQ(ip->dst, kPcIp);
    EXPECT_EQ(ip->proto, 6);
    EXPECT_TRUE(ip->checksum_ok);
    const auto& t = ip->payload;
    ASSERT_EQ(t.size(), 20u);
    EXPECT_EQ(eth::get16(&t[0]), 80);
    EXPECT_EQ(eth::get16(&t[2]), 1025);
    EXPECT_EQ(get32(&t[4]), k.seq);
    EXPECT_EQ(get32(&t[8]), k.ack);
    EXPECT_EQ(t[12] >> 4, 5);
    EXPECT_EQ(t[13], k.flags);
    // TCP's sum also covers a pseudo-header of both addresses, a zero, the protocol and the
    // segment length. Summed with the checksum field included, a correct segment gives 0.
    eth::Frame pseudo;
    eth::put(pseudo, ip->src);
    eth::put(pseudo, ip->dst);
    pseudo.push_back(0);
    pseudo.push_back(6);
    eth::put16(pseudo, 20);
    pseudo.insert(pseudo.end(), t.begin(), t.end());
    EXPECT_EQ(eth::checksum(pseudo.data(), pseudo.size()), 0) << "TCP checksum";
  }
}

// Everything else hears from the gateway that it may not pass, with the
// packet's header and first 8 bytes quoted; on a serial link, bare.
TEST_F(IsolationAnswer, OtherPacketsGetIcmpProhibitedFromTheGateway) {
  eth::Frame datagram = out(kFar, 17, eth::udp(kPcIp, kFar, 5000, 53, std::vector<std::uint8_t>(40, 'q')));
  // 20 + 8 + 4 bytes, just longer than the 28 quoted, so here too the quote must stop before the
  // packet's end.
  eth::Frame echo = out(kFar, 1, eth::icmp_echo(8, 1, 1, {'p', 'i', 'n', 'g'}));
  for (const eth::Frame* in : {&datagram, &echo}) {
    auto ip = eth::read_ipv4(answer(*in));
    ASSERT_TRUE(ip);
    EXPECT_EQ(ip->dst_mac, kPc);
    EXPECT_EQ(ip->src_mac, kGateway);
    // Unlike a reset, this comes from the gateway's own address, not the far host's.
    EXPECT_EQ(ip->src, kGatewayIp);
    EXPECT_EQ(ip->dst, kPcIp);
    EXPECT_EQ(ip->proto, 1);
    EXPECT_TRUE(ip->checksum_ok);
    const auto& m = ip->payload;
    ASSERT_EQ(m.size(), 8u + 20u + 8u);
    EXPECT_EQ(m[0], 3);
    EXPECT_EQ(m[1], 13);
    EXPECT_EQ(eth::checksum(m.data(), m.size()), 0) << "ICMP checksum";
    // 14 skips the Ethernet header of the request, 8 the ICMP header of the answer.
    EXPECT_TRUE(std::equal(in->begin() + 14, in->begin() + 14 + 28, m.begin() + 8));
  }
  eth::Frame bare_in = eth::bare(datagram);
  eth::Frame a = resident::isolation_answer(Framing::BareIp, bare_in.data(), bare_in.size(), *bare_link);
  ASSERT_EQ(a.size(), 20u + 8u + 28u);
  EXPECT_EQ(a[0], 0x45);
  EXPECT_EQ(a[9], 1);
  EXPECT_EQ(a[20], 3);
}

// No answer where none is owed or none could be delivered.
TEST_F(IsolationAnswer, NothingWhereNoAnswerIsOwed) {
  eth::Frame later = out(kFar, 17, eth::udp(kPcIp, kFar, 5000, 9, {'x'}));
  // Byte 20 is 14 of Ethernet plus 6 into the IP header. The field becomes 0x2020: the
  // more-fragments bit and offset 0x20, in units of 8 bytes, so 256.
  later[20] = 0x20;  // offset 256 bytes: a later fragment
  later[21] = 0x20;
  eth::Frame truncated = out(kFar, 17, eth::udp(kPcIp, kFar, 5000, 9, {'x'}));
  // 14 + 16 bytes: the cut falls inside the 20-byte IP header.
  truncated.resize(30);
  struct Case {
    const char* what;
    eth::Frame in;
  } cases[] = {
      {"a reset", out(kFar, 6, tcp(1, 2, kRst | kAck))},
      {"an ICMP error", out(kFar, 1, {3, 1, 0, 0, 0, 0, 0, 0})},
      {"a limited broadcast", out({255, 255, 255, 255}, 17, eth::udp(kPcIp, {255, 255, 255, 255}, 5000, 9, {'x'}))},
      {"the LAN's broadcast", out({10, 0, 2, 255}, 17, eth::udp(kPcIp, {10, 0, 2, 255}, 5000, 9, {'x'}))},
      {"a group", out({224, 0, 0, 1}, 17, eth::udp(kPcIp, {224, 0, 0, 1}, 5000, 9, {'x'}))},
      {"a frame sent to every station", out(kFar, 17, eth::udp(kPcIp, kFar, 5000, 9, {'x'}), eth::kBroadcast)},
      {"a later fragment", later},
      {"a packet cut short", truncated},
      {"ARP", eth::arp(eth::kBroadcast, eth::Arp{1, kPc, kPcIp, {}, kFar})},
  };
  for (const Case& k : cases) EXPECT_TRUE(answer(k.in).empty()) << k.what;
}

// What each link's policy lets out: the LAN's slirp, SLIP's dial-up NAT and
// PPP's, whose far end has an address of its own once IPCP is up.
TEST(SlirpIsolation, EachLinkLetsOutOnlySlirpItself) {
  constexpr std::uint32_t kGw = 0x0A000202, kDns = 0x0A000203, kPeer = 0x0A0000FE;
  // Lays the address out in network byte order whatever the host's own: 0x0A000202 becomes the
  // bytes 10, 0, 2, 2 in memory. Ports are passed as plain numbers.
  auto net = [](std::uint32_t a) {
    std::uint8_t b[4] = {std::uint8_t(a >> 24), std::uint8_t(a >> 16), std::uint8_t(a >> 8),
                         std::uint8_t(a)};
    std::uint32_t n;
    std::memcpy(&n, b, 4);
    return n;
  };
  // Static, so that the lambda below can read it without a capture.
  static bool dns_here;
  // `slip` keeps its defaults: no BOOTP, no peer, and no question about where the resolver is, so
  // DNS is allowed it in both resolver cases.
  resident::SlirpReach lan, slip, ppp;
  lan.bootp = true;
  lan.dns_stays_here = [] { return dns_here; };
  ppp.peer = kPeer;
  struct Case {
    const char* what;
    std::uint32_t dst;
    std::uint8_t proto;
    std::uint16_t dport;
    bool resolver_here;
    bool lan, slip, ppp;
  } cases[] = {
      {"the host alias", kGw, 6, 80, true, true, true, true},
      {"DNS, the host's resolver on loopback", kDns, 17, 53, true, true, true, true},
      {"DNS, the host's resolver beyond", kDns, 17, 53, false, false, true, true},
      {"the DNS proxy by TCP", kDns, 6, 53, true, false, false, false},
      {"BOOTP by broadcast", 0xFFFFFFFFu, 17, 67, true, true, false, false},
      {"BOOTP to the LAN's broadcast", 0x0A0002FF, 17, 67, true, true, false, false},
      {"another port by broadcast", 0xFFFFFFFFu, 17, 68, true, false, false, false},
      {"PPP's far end", kPeer, 6, 23, true, false, false, true},
      {"beyond the machine", 0xC0000201, 6, 80, true, false, false, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Must be set before the calls, since `lan` learns of the resolver only through its callback.
    dns_here = k.resolver_here;
    EXPECT_EQ(resident::slirp_isolation_allows(lan, net(k.dst), k.proto, k.dport), k.lan);
    EXPECT_EQ(resident::slirp_isolation_allows(slip, net(k.dst), k.proto, k.dport), k.slip);
    EXPECT_EQ(resident::slirp_isolation_allows(ppp, net(k.dst), k.proto, k.dport), k.ppp);
  }
}

}  // namespace
