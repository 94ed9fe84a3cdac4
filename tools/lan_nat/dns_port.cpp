#include "dns_port.h"

#include "link.h"

namespace lan_nat {

namespace {

using resident::kSlirpPlan;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = std::uint8_t(v >> 8);
  p[1] = std::uint8_t(v);
}

// An Ethernet frame holding a whole UDP datagram: its IP header and its
// UDP header, or nullptrs.
struct Udp {
  std::uint8_t* ip = nullptr;
  std::uint8_t* udp = nullptr;
};
Udp udp_of(std::uint8_t* f, std::size_t n) {
  Udp u;
  if (n < 14 + 20 || be16(f + 12) != 0x0800) return u;
  std::uint8_t* ip = f + 14;
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  std::size_t total = be16(ip + 2);
  if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl + 8 || 14 + total > n || ip[9] != 17 ||
      (be16(ip + 6) & 0x3FFF) != 0)  // fragments are left alone
    return u;
  std::uint8_t* udp = ip + ihl;
  if (be16(udp + 4) != total - ihl) return u;
  u.ip = ip;
  u.udp = udp;
  return u;
}

// The checksum at `at` moved by a 16-bit word changing from `was` to `now`
// (RFC 1624): a datagram damaged on the way keeps a checksum that says so,
// which summing it again would hide.
void adjust(std::uint8_t* at, std::uint16_t was, std::uint16_t now) {
  std::uint32_t s = std::uint32_t(std::uint16_t(~be16(at))) + std::uint16_t(~was) + now;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  put16(at, std::uint16_t(~s));
}

// Writes a 16-bit word of the datagram and moves both checksums by it;
// in_ip_header for an address, which the IP header and UDP's pseudo-header
// both cover.
void set_word(const Udp& u, std::uint8_t* p, std::uint16_t v, bool in_ip_header) {
  std::uint16_t was = be16(p);
  if (was == v) return;
  put16(p, v);
  if (in_ip_header) adjust(u.ip + 10, was, v);
  std::uint8_t* sum = u.udp + 6;
  if (be16(sum) == 0) return;  // sent without a UDP checksum: it keeps none
  adjust(sum, was, v);
  if (be16(sum) == 0) put16(sum, 0xFFFF);  // zero says "none"; 0xFFFF is the same sum
}

void set_address(const Udp& u, std::uint8_t* p, std::uint32_t a) {
  set_word(u, p, std::uint16_t(a >> 16), true);
  set_word(u, p + 2, std::uint16_t(a), true);
}

}  // namespace

void DnsPortRewrite::to_dns_port(std::uint8_t* f, std::size_t len) {
  if (port_ == 53) return;
  Udp u = udp_of(f, len);
  if (!u.ip || be32(u.ip + 16) != kSlirpPlan.dns || be16(u.udp + 2) != 53) return;
  if (askers_.size() > 4096) askers_.clear();
  askers_.insert({be32(u.ip + 12), be16(u.udp)});
  set_address(u, u.ip + 16, kSlirpPlan.gateway);
  set_word(u, u.udp + 2, port_, false);
}

void DnsPortRewrite::from_dns_port(std::uint8_t* f, std::size_t len) {
  if (port_ == 53 || askers_.empty()) return;
  Udp u = udp_of(f, len);
  if (!u.ip || be32(u.ip + 12) != kSlirpPlan.gateway || be16(u.udp) != port_ ||
      askers_.count({be32(u.ip + 16), be16(u.udp + 2)}) == 0)
    return;
  set_address(u, u.ip + 12, kSlirpPlan.dns);
  set_word(u, u.udp, 53, false);
}

}  // namespace lan_nat
