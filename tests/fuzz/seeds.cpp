// Writes the seed corpora of the targets whose inputs are frames, from the
// tests' own frames (tests/support/eth_frames.h):
//   fuzz_seeds DIR   (DIR: tests/fuzz/corpus; each target's folder in it)
// Run by hand when a target's input format changes; the seeds are kept.
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "eth_frames.h"

namespace {

using eth::Frame;

constexpr eth::Mac kPeerMac{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
constexpr eth::Mac kStackMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr eth::Ip4 kPeer{10, 0, 2, 2}, kDns{10, 0, 2, 3}, kStack{10, 0, 2, 15};

std::string g_dir;

void write(const std::string& target, const std::string& name, const Frame& bytes) {
  std::string d = g_dir + "/" + target;
  mkdir(d.c_str(), 0755);
  std::ofstream(d + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

Frame cat(std::initializer_list<Frame> parts) {
  Frame f;
  for (const Frame& p : parts) f.insert(f.end(), p.begin(), p.end());
  return f;
}

// A DNS query for `name` (type A), with id `id`.
Frame dns_query(std::uint16_t id, const std::string& name) {
  Frame q;
  eth::put16(q, id);
  q.insert(q.end(), {0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0});
  std::size_t at = 0;
  while (at <= name.size()) {
    std::size_t dot = name.find('.', at);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(std::uint8_t(dot - at));
    q.insert(q.end(), name.begin() + std::ptrdiff_t(at), name.begin() + std::ptrdiff_t(dot));
    at = dot + 1;
  }
  q.push_back(0);
  q.insert(q.end(), {0, 1, 0, 1});
  return q;
}
// Its answer: one A record per address, the name by pointer.
Frame dns_answer(std::uint16_t id, const std::string& name, std::vector<eth::Ip4> addrs,
                 std::uint8_t rcode = 0) {
  Frame a = dns_query(id, name);
  a[2] = 0x81;
  a[3] = std::uint8_t(0x80 | rcode);
  a[7] = std::uint8_t(addrs.size());
  for (const eth::Ip4& ip : addrs) {
    a.insert(a.end(), {0xC0, 12, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4});
    eth::put(a, ip);
  }
  return a;
}

// A BOOTP reply offering 10.0.2.15 to the stack's hardware address.
Frame bootp_reply() {
  Frame b(300, 0);
  b[0] = 2;
  b[1] = 1;
  b[2] = 6;
  b[4] = 0x12;
  b[7] = 0x34;
  for (int i = 0; i < 4; ++i) b[16 + i] = kStack[std::size_t(i)];
  for (int i = 0; i < 4; ++i) b[20 + i] = kPeer[std::size_t(i)];
  for (int i = 0; i < 6; ++i) b[28 + i] = kStackMac[std::size_t(i)];
  b[236] = 99, b[237] = 130, b[238] = 83, b[239] = 99;  // the vendor area's magic
  b[240] = 1, b[241] = 4, b[242] = 255, b[243] = 255, b[244] = 255, b[245] = 0;
  b[246] = 255;
  return b;
}

// stack_frames: records of kind, length (2, little-endian) and body.
Frame rec(std::uint8_t kind, const Frame& body) {
  Frame r{kind, std::uint8_t(body.size()), std::uint8_t(body.size() >> 8)};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}
Frame be16(std::uint16_t v) { return {std::uint8_t(v >> 8), std::uint8_t(v)}; }

void stack_frames() {
  const char* t = "stack_frames";
  Frame echo = eth::icmp_echo(8, 0x1234, 1, Frame(32, 0x61));
  write(t, "raw_ping", rec(0, eth::ipv4(kStackMac, kPeerMac, kPeer, kStack, 1, echo)));
  write(t, "raw_arp_request",
        rec(0, eth::arp(eth::kBroadcast, eth::Arp{1, kPeerMac, kPeer, {}, kStack})));
  write(t, "raw_udp_closed_port",
        rec(0, eth::ipv4(kStackMac, kPeerMac, kPeer, kStack, 17,
                         eth::udp(kPeer, kStack, 4444, 9999, {'h', 'i'}))));
  eth::Tcp syn{4000, 7, 1000, 0, 0x02, 8192, {}};
  write(t, "raw_tcp_syn",
        rec(0, eth::ipv4(kStackMac, kPeerMac, kPeer, kStack, 6, eth::tcp(kPeer, kStack, syn))));
  eth::Tcp rst{4001, 7, 1000, 0, 0x04, 0, {}};
  write(t, "raw_tcp_rst",
        rec(0, eth::ipv4(kStackMac, kPeerMac, kPeer, kStack, 6, eth::tcp(kPeer, kStack, rst))));
  write(t, "ip_unknown_protocol", rec(1, cat({{99}, Frame(20, 1)})));
  write(t, "udp_to_5000", rec(2, cat({be16(4444), be16(5000), {'d', 'a', 't', 'a'}})));
  // the listener: SYN, then ACK with data (flags, sport, seq, then data)
  write(t, "tcp_connect_and_send",
        cat({rec(3, cat({{0x02}, be16(4100), {0, 0, 0x10, 0}})),
             rec(3, cat({{0x18}, be16(4100), {0, 0, 0x10, 1}, {'h', 'e', 'l', 'l', 'o'}})),
             rec(3, cat({{0x11}, be16(4100), {0, 0, 0x10, 6}})),
             rec(3, cat({{0x04}, be16(4100), {0, 0, 0x10, 7}}))}));
  write(t, "dns_answer", rec(4, dns_answer(0, "fuzz.test", {{10, 1, 2, 3}, {10, 1, 2, 4}})));
  write(t, "dns_nxdomain", rec(4, dns_answer(0, "fuzz.test", {}, 3)));
  write(t, "dns_query_back", rec(4, dns_query(0, "fuzz.test")));
  write(t, "bootp_reply", rec(5, bootp_reply()));
  // about a datagram the stack sent: its IP header and first 8 bytes
  Frame sent = eth::bare(eth::ipv4(kPeerMac, kStackMac, kStack, kPeer, 17,
                                   eth::udp(kStack, kPeer, 5000, 4444, {})));
  write(t, "icmp_unreachable", rec(6, cat({{3, 3, 0, 0, 0, 0, 0, 0}, sent})));
  write(t, "icmp_echo_reply", rec(6, {0, 0, 0, 0, 0x12, 0x34, 0, 1, 'x'}));
  write(t, "arp_reply", rec(7, {2, 2, 15, 0x52, 0x55, 0x0a, 0, 2, 2}));
  write(t, "arp_gratuitous", rec(7, {1, 77, 77, 0x02, 0, 0, 0, 0, 77}));
}

// dns_port: the port (2 bytes), then a frame from the switch.
void dns_port() {
  const char* t = "dns_port";
  constexpr eth::Mac kPc{0x52, 0x54, 0x00, 0x12, 0x34, 0x57};
  Frame q = dns_query(0x4242, "printer.example");
  Frame query = eth::ipv4(kPeerMac, kPc, kStack, kDns, 17, eth::udp(kStack, kDns, 1234, 53, q));
  write(t, "query", cat({be16(5353), query}));
  write(t, "query_port_53", cat({be16(53), query}));
  Frame none = query;
  none[14 + 20 + 6] = none[14 + 20 + 7] = 0;  // sent without a UDP checksum
  write(t, "query_no_udp_checksum", cat({be16(5353), none}));
  Frame damaged = query;
  damaged[14 + 20 + 8 + 4] ^= 0x40;  // a bit flipped on the wire
  write(t, "query_damaged", cat({be16(5353), damaged}));
  Frame answer = eth::ipv4(kPc, kPeerMac, kPeer, kStack, 17,
                           eth::udp(kPeer, kStack, 5353, 1234, dns_answer(0x4242, "printer.example",
                                                                          {{192, 0, 2, 5}})));
  write(t, "answer_unasked", cat({be16(5353), answer}));
  Frame fragment = query;
  fragment[14 + 6] = 0x20;  // more fragments
  write(t, "query_fragment", cat({be16(5353), fragment}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds DIR\n");
    return 2;
  }
  g_dir = argv[1];
  stack_frames();
  dns_port();
  return 0;
}
