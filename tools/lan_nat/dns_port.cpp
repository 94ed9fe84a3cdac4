#include "dns_port.h"

#include "link.h"
#include "links/frame.h"

namespace lan_nat {

namespace {

using resident::kSlirpPlan;

using resident::frame::adjust16;
using resident::frame::be16;
using resident::frame::be32;
using resident::frame::put16;
using resident::frame::Udp;
using resident::frame::udp_of;

// Writes a 16-bit word of the datagram and moves both checksums by it;
// in_ip_header for an address, which the IP header and UDP's pseudo-header
// both cover.
void set_word(const Udp& u, std::uint8_t* p, std::uint16_t v, bool in_ip_header) {
  std::uint16_t was = be16(p);
  if (was == v) return;
  put16(p, v);
  if (in_ip_header) adjust16(u.ip + 10, was, v);
  std::uint8_t* sum = u.udp + 6;
  if (be16(sum) == 0) return;  // sent without a UDP checksum: it keeps none
  adjust16(sum, was, v);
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
