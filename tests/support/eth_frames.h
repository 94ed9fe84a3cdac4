// Ethernet frames built and read by hand, for tests that talk to a peer on
// a raw port (ARP, IPv4, ICMP echo), with the checksums a real peer checks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace eth {

using Mac = std::array<std::uint8_t, 6>;
using Ip4 = std::array<std::uint8_t, 4>;
using Frame = std::vector<std::uint8_t>;

constexpr Mac kBroadcast{0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
constexpr std::uint16_t kArp = 0x0806, kIpv4 = 0x0800;

inline void put16(Frame& f, std::uint16_t v) {
  f.push_back(std::uint8_t(v >> 8));
  f.push_back(std::uint8_t(v));
}
template <std::size_t N>
void put(Frame& f, const std::array<std::uint8_t, N>& a) {
  f.insert(f.end(), a.begin(), a.end());
}
inline std::uint16_t get16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
template <std::size_t N>
std::array<std::uint8_t, N> get(const std::uint8_t* p) {
  std::array<std::uint8_t, N> a;
  for (std::size_t i = 0; i < N; ++i) a[i] = p[i];
  return a;
}

// The Internet checksum; 0 over a block that carries a correct one.
inline std::uint16_t checksum(const std::uint8_t* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += get16(p + i);
  if (n & 1) sum += std::uint32_t(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return std::uint16_t(~sum);
}

inline Frame header(const Mac& dst, const Mac& src, std::uint16_t type) {
  Frame f;
  f.reserve(1514);  // a whole frame's room (GCC 12 at -O3 misreads the growth)
  put(f, dst);
  put(f, src);
  put16(f, type);
  return f;
}

struct Arp {
  std::uint16_t op;  // 1 request, 2 reply
  Mac sha;
  Ip4 spa;
  Mac tha;
  Ip4 tpa;
};

inline Frame arp(const Mac& dst, const Arp& a) {
  Frame f = header(dst, a.sha, kArp);
  put16(f, 1);  // Ethernet
  put16(f, kIpv4);
  f.push_back(6);
  f.push_back(4);
  put16(f, a.op);
  put(f, a.sha);
  put(f, a.spa);
  put(f, a.tha);
  put(f, a.tpa);
  return f;
}

inline std::optional<Arp> read_arp(const Frame& f) {
  if (f.size() < 42 || get16(&f[12]) != kArp || get16(&f[14]) != 1 || get16(&f[16]) != kIpv4)
    return std::nullopt;
  const std::uint8_t* p = &f[20];
  return Arp{get16(p), get<6>(p + 2), get<4>(p + 8), get<6>(p + 12), get<4>(p + 18)};
}

struct Ipv4 {
  Mac src_mac, dst_mac;
  Ip4 src, dst;
  std::uint8_t proto = 0, ttl = 0;
  bool checksum_ok = false;
  std::vector<std::uint8_t> payload;
};

inline Frame ipv4(const Mac& dst_mac, const Mac& src_mac, const Ip4& src, const Ip4& dst,
                  std::uint8_t proto, const std::vector<std::uint8_t>& payload,
                  std::uint16_t id = 1) {
  Frame f = header(dst_mac, src_mac, kIpv4);
  std::size_t ip = f.size();
  f.push_back(0x45);
  f.push_back(0);
  put16(f, std::uint16_t(20 + payload.size()));
  put16(f, id);
  put16(f, 0x4000);  // don't fragment
  f.push_back(64);
  f.push_back(proto);
  put16(f, 0);
  put(f, src);
  put(f, dst);
  std::uint16_t c = checksum(&f[ip], 20);
  f[ip + 10] = std::uint8_t(c >> 8);
  f[ip + 11] = std::uint8_t(c);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline std::optional<Ipv4> read_ipv4(const Frame& f) {
  if (f.size() < 34 || get16(&f[12]) != kIpv4 || (f[14] >> 4) != 4) return std::nullopt;
  std::size_t hl = std::size_t(f[14] & 15) * 4, total = get16(&f[16]);
  if (hl < 20 || total < hl || 14 + total > f.size()) return std::nullopt;
  Ipv4 r;
  r.dst_mac = get<6>(&f[0]);
  r.src_mac = get<6>(&f[6]);
  r.ttl = f[22];
  r.proto = f[23];
  r.src = get<4>(&f[26]);
  r.dst = get<4>(&f[30]);
  r.checksum_ok = checksum(&f[14], hl) == 0;
  r.payload.assign(f.begin() + std::ptrdiff_t(14 + hl), f.begin() + std::ptrdiff_t(14 + total));
  return r;
}

// An ICMP echo request or reply (type 8 or 0) as an IPv4 payload.
inline std::vector<std::uint8_t> icmp_echo(std::uint8_t type, std::uint16_t id, std::uint16_t seq,
                                           const std::vector<std::uint8_t>& data) {
  Frame m{type, 0, 0, 0};
  put16(m, id);
  put16(m, seq);
  m.insert(m.end(), data.begin(), data.end());
  std::uint16_t c = checksum(m.data(), m.size());
  m[2] = std::uint8_t(c >> 8);
  m[3] = std::uint8_t(c);
  return m;
}

// The checksum of a UDP datagram or TCP segment over its IPv4 pseudo-header.
inline std::uint16_t pseudo_checksum(const Ip4& src, const Ip4& dst, std::uint8_t proto,
                                     const Frame& segment) {
  Frame pseudo;
  put(pseudo, src);
  put(pseudo, dst);
  pseudo.push_back(0);
  pseudo.push_back(proto);
  put16(pseudo, std::uint16_t(segment.size()));
  pseudo.insert(pseudo.end(), segment.begin(), segment.end());
  return checksum(pseudo.data(), pseudo.size());
}

// A UDP datagram (its checksum over the pseudo-header) as an IPv4 payload.
inline std::vector<std::uint8_t> udp(const Ip4& src, const Ip4& dst, std::uint16_t sport,
                                     std::uint16_t dport, const std::vector<std::uint8_t>& data) {
  Frame u;
  put16(u, sport);
  put16(u, dport);
  put16(u, std::uint16_t(8 + data.size()));
  put16(u, 0);
  u.insert(u.end(), data.begin(), data.end());
  std::uint16_t c = pseudo_checksum(src, dst, 17, u);
  if (c == 0) c = 0xffff;
  u[6] = std::uint8_t(c >> 8);
  u[7] = std::uint8_t(c);
  return u;
}

// A TCP segment with no options (its checksum over the pseudo-header) as an
// IPv4 payload.
struct Tcp {
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;  // 0x02 SYN, 0x10 ACK, ...
  std::uint16_t window = 0;
  std::vector<std::uint8_t> data;
};

inline std::vector<std::uint8_t> tcp(const Ip4& src, const Ip4& dst, const Tcp& s) {
  Frame t;
  put16(t, s.sport);
  put16(t, s.dport);
  put16(t, std::uint16_t(s.seq >> 16));
  put16(t, std::uint16_t(s.seq));
  put16(t, std::uint16_t(s.ack >> 16));
  put16(t, std::uint16_t(s.ack));
  t.push_back(0x50);
  t.push_back(s.flags);
  put16(t, s.window);
  put16(t, 0);
  put16(t, 0);
  t.insert(t.end(), s.data.begin(), s.data.end());
  std::uint16_t c = pseudo_checksum(src, dst, 6, t);
  t[16] = std::uint8_t(c >> 8);
  t[17] = std::uint8_t(c);
  return t;
}

// The segment an IPv4 payload carries (data included), or nothing.
inline std::optional<Tcp> read_tcp(const std::vector<std::uint8_t>& p) {
  if (p.size() < 20) return std::nullopt;
  std::size_t off = std::size_t(p[12] >> 4) * 4;
  if (off < 20 || off > p.size()) return std::nullopt;
  Tcp s;
  s.sport = get16(&p[0]);
  s.dport = get16(&p[2]);
  s.seq = std::uint32_t(get16(&p[4])) << 16 | get16(&p[6]);
  s.ack = std::uint32_t(get16(&p[8])) << 16 | get16(&p[10]);
  s.flags = p[13];
  s.window = get16(&p[14]);
  s.data.assign(p.begin() + std::ptrdiff_t(off), p.end());
  return s;
}

// The IP packet of an Ethernet frame, for links that carry it bare.
inline std::vector<std::uint8_t> bare(const Frame& f) {
  return std::vector<std::uint8_t>(f.begin() + 14, f.end());
}

}  // namespace eth
