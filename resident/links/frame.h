// Byte order and Internet checksums on raw frames and packets: the one
// place the links, the stack's filters and lan_nat read and write fields.
// Header only and free of lwIP, so a tool without a stack can use it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace resident {

// What a frame handed across a link starts with.
enum class Framing {
  Ethernet,  // an Ethernet II header, then the packet; ARP on the wire
  BareIp,    // the IP packet alone (serial lines)
};

namespace frame {

constexpr std::size_t kEth = 14;  // an Ethernet header

inline std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
inline std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}
inline void put32(std::uint8_t* p, std::uint32_t v) {
  put16(p, std::uint16_t(v >> 16));
  put16(p + 2, std::uint16_t(v));
}

// The one's-complement sum of n bytes as big-endian words, added to s; an
// odd last byte counts as the high half of a word.
inline std::uint32_t sum(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += be16(p + i);
  if (n & 1) s += std::uint32_t(p[n - 1]) << 8;
  return s;
}
// The same sum over words read in the machine's own byte order, folded to
// 16 bits, not complemented: what lwIP's checksum returns. A word at a time
// of 32 bits in four lanes (2^16 is 1 modulo 0xFFFF, so a wider word sums to
// the same), about four times the speed of a 16-bit loop.
inline std::uint16_t native_sum(const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::uint64_t lane[4] = {0, 0, 0, 0};
  for (; n >= 16; p += 16, n -= 16) {
    std::uint32_t w[4];
    std::memcpy(w, p, sizeof w);
    for (int i = 0; i < 4; ++i) lane[i] += w[i];
  }
  for (; n >= 4; p += 4, n -= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    lane[0] += w;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    lane[1] += w;
    p += 2;
    n -= 2;
  }
  // an odd last byte is the first half of a word in memory
  if (n == 1) lane[2] += std::endian::native == std::endian::little ? p[0] : p[0] << 8;
  std::uint64_t s = lane[0] + lane[1] + lane[2] + lane[3];
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return std::uint16_t(s);
}

// A sum folded to 16 bits and complemented: the checksum to store. Over
// data that holds its own right checksum it is 0.
inline std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return std::uint16_t(~s);
}

// The IPv4 header checksum over `ihl` bytes, the checksum field as it is:
// zero it first to compute one, leave it to check one (0 when right).
inline std::uint16_t ipv4_checksum(const std::uint8_t* ip, std::size_t ihl) {
  return fold(sum(ip, ihl));
}

// The sum of the TCP/UDP pseudo-header of the IPv4 header at `ip`: its
// source and destination, `proto` and the segment's length.
inline std::uint32_t pseudo_sum(const std::uint8_t* ip, std::uint8_t proto, std::size_t len) {
  return sum(ip + 12, 8) + proto + std::uint32_t(len);
}
// The checksum of a TCP or UDP segment of `len` bytes under the IPv4
// header at `ip` (the segment's checksum field as it is).
inline std::uint16_t transport_checksum(const std::uint8_t* ip, std::uint8_t proto,
                                        const std::uint8_t* seg, std::size_t len) {
  return fold(sum(seg, len, pseudo_sum(ip, proto, len)));
}

// RFC 1624: moves the checksum at `at` for a 16-bit word of what it covers
// going from `was` to `now`, without summing again (a datagram damaged on
// the way keeps a checksum that says so).
inline void adjust16(std::uint8_t* at, std::uint16_t was, std::uint16_t now) {
  std::uint32_t s = std::uint32_t(std::uint16_t(~be16(at))) + std::uint16_t(~was) + now;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  put16(at, std::uint16_t(~s));
}
// The same for a 32-bit field.
inline void adjust32(std::uint8_t* at, std::uint32_t was, std::uint32_t now) {
  std::uint32_t s = std::uint16_t(~be16(at));
  s += std::uint16_t(~was >> 16) + std::uint16_t(~was);
  s += (now >> 16) + (now & 0xFFFF);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  put16(at, std::uint16_t(~s));
}

// The whole UDP datagram an Ethernet frame carries (not a fragment): its IP
// header, its UDP header and the datagram's length, or nullptrs.
struct Udp {
  std::uint8_t* ip = nullptr;
  std::uint8_t* udp = nullptr;
  std::size_t udp_len = 0;
};
inline Udp udp_of(std::uint8_t* f, std::size_t n) {
  Udp u;
  if (n < kEth + 20 || be16(f + 12) != 0x0800) return u;
  std::uint8_t* ip = f + kEth;
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  std::size_t total = be16(ip + 2);
  if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl + 8 || kEth + total > n || ip[9] != 17 ||
      (be16(ip + 6) & 0x3FFF) != 0)
    return u;
  std::uint8_t* udp = ip + ihl;
  if (be16(udp + 4) != total - ihl) return u;
  u.ip = ip;
  u.udp = udp;
  u.udp_len = total - ihl;
  return u;
}

// The IPv4 packet a frame carries, or nullptr; *len gets what follows.
inline const std::uint8_t* packet(Framing framing, const std::uint8_t* f, std::size_t n,
                                  std::size_t* len) {
  if (framing == Framing::BareIp) {
    *len = n;
    return f;
  }
  if (n < kEth || be16(f + 12) != 0x0800) return nullptr;
  *len = n - kEth;
  return f + kEth;
}

// One line for an IP packet in the trace:
// "TCP 10.0.2.15:1025 > 10.0.2.2:80 [S], 44 bytes".
inline std::string summary(const std::uint8_t* p, std::size_t n) {
  char b[128];
  if (n < 20 || (p[0] >> 4) != 4) {
    std::snprintf(b, sizeof b, "%zu bytes, not IPv4", n);
    return b;
  }
  std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
  bool ports = (p[9] == 6 || p[9] == 17) && n >= ihl + 4 && (be16(p + 6) & 0x1FFF) == 0;
  unsigned sp = ports ? be16(p + ihl) : 0;
  unsigned dp = ports ? be16(p + ihl + 2) : 0;
  const char* proto = p[9] == 6 ? "TCP" : p[9] == 17 ? "UDP" : p[9] == 1 ? "ICMP" : "IP";
  std::string flags;
  if (p[9] == 6 && n >= ihl + 14) {
    static const char kNames[] = "FSRPAU";
    for (int i = 0; i < 6; ++i)
      if (p[ihl + 13] & (1 << i)) flags += kNames[i];
    flags = " [" + flags + "]";
  }
  if (ports)
    std::snprintf(b, sizeof b, "%s %u.%u.%u.%u:%u > %u.%u.%u.%u:%u%s, %zu bytes", proto, p[12],
                  p[13], p[14], p[15], sp, p[16], p[17], p[18], p[19], dp, flags.c_str(), n);
  else
    std::snprintf(b, sizeof b, "%s %u.%u.%u.%u > %u.%u.%u.%u (protocol %u), %zu bytes", proto,
                  p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19], p[9], n);
  return b;
}

// The same for a frame in its link's framing; an Ethernet frame without
// IPv4 by its type.
inline std::string summary(Framing framing, const std::uint8_t* f, std::size_t n) {
  std::size_t len = 0;
  if (const std::uint8_t* ip = packet(framing, f, n, &len)) return summary(ip, len);
  char b[64];
  if (n < kEth) std::snprintf(b, sizeof b, "a frame of %zu bytes", n);
  else if (be16(f + 12) == 0x0806) std::snprintf(b, sizeof b, "ARP, %zu bytes", n);
  else std::snprintf(b, sizeof b, "type %04x, %zu bytes", be16(f + 12), n);
  return b;
}

}  // namespace frame

namespace packet {
// The IPv4 header at p, or nullptr; *ihl and *total get its lengths.
inline const std::uint8_t* ipv4(const std::uint8_t* ip, std::size_t n, std::size_t* ihl,
                                std::size_t* total) {
  if (n < 20 || (ip[0] >> 4) != 4) return nullptr;
  std::size_t h = std::size_t(ip[0] & 0x0F) * 4;
  std::size_t t = frame::be16(ip + 2);
  if (h < 20 || t < h || t > n) return nullptr;
  *ihl = h;
  *total = t;
  return ip;
}
}  // namespace packet

}  // namespace resident
