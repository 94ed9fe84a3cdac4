/*
 * Decides which frames may cross between the stack and a link under isolation, and builds the
 * reply a refused sender gets. The two frame filters first let ARP through on Ethernet, then find
 * the IPv4 header in the link's framing and drop what cannot be parsed. Outbound, the verdict
 * belongs to the link's own policy, for which slirp_isolation_allows is the shared rule set;
 * inbound, the source address alone decides. isolation_answer parses a frame afresh, so it needs
 * nothing kept from the filter. No function here holds state.
 */
#include "isolation.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "links/frame.h"

namespace resident {

bool isolation_passes(Framing framing, const std::uint8_t* f, std::size_t n, const Link& link) {
  if (framing == Framing::Ethernet) {
    if (n < frame::kEth) return false;
    if (frame::be16(f + 12) == 0x0806) return true;  // ARP stays on the link
  }
  std::size_t len = 0, ihl = 0, total = 0;
  const std::uint8_t* pkt = frame::packet(framing, f, n, &len);
  const std::uint8_t* ip = pkt ? packet::ipv4(pkt, len, &ihl, &total) : nullptr;
  if (ip == nullptr) return false;
  std::uint32_t dst;
  // Copied as raw bytes, so dst stays in network order, which is what Link::isolation_allows
  // takes.
  std::memcpy(&dst, ip + 16, 4);
  std::uint16_t dport = 0;
  // later fragments carry no ports: the link's policy sees port 0
  bool first = (frame::be16(ip + 6) & 0x1FFF) == 0;
  // TCP and UDP both carry the destination port at offset 2, so one read serves both. The total >=
  // ihl + 4 test keeps it inside the packet; a shorter one goes to the policy with port 0.
  if ((ip[9] == 17 || ip[9] == 6) && total >= ihl + 4 && first) dport = frame::be16(ip + ihl + 2);
  return link.isolation_allows(dst, ip[9], dport);
}

bool isolation_admits(Framing framing, const std::uint8_t* f, std::size_t n,
                      const AddressPlan& plan) {
  if (framing == Framing::Ethernet) {
    if (n < frame::kEth) return false;
    if (frame::be16(f + 12) == 0x0806) return true;
  }
  std::size_t len = 0, ihl = 0, total = 0;
  const std::uint8_t* pkt = frame::packet(framing, f, n, &len);
  const std::uint8_t* ip = pkt ? packet::ipv4(pkt, len, &ihl, &total) : nullptr;
  if (ip == nullptr) return false;
  std::uint32_t src = frame::be32(ip + 12);
  return (src & plan.mask) == plan.network || (src >> 24) == 127;
}

bool slirp_isolation_allows(const SlirpReach& reach, std::uint32_t dst_net, std::uint8_t proto,
                            std::uint16_t dport) {
  // Reading the bytes big-endian turns the network-order argument into host order, the order of
  // kSlirpPlan and reach.peer.
  std::uint32_t dst = frame::be32(reinterpret_cast<const std::uint8_t*>(&dst_net));
  if (dst == kSlirpPlan.gateway || (reach.peer != 0 && dst == reach.peer)) return true;
  if (reach.bootp && proto == 17 && dport == 67 &&
      (dst == 0xFFFFFFFFu || dst == (kSlirpPlan.network | ~kSlirpPlan.mask)))
    return true;
  if (proto == 17 && dport == 53 && dst == kSlirpPlan.dns)
    return reach.dns_stays_here == nullptr || reach.dns_stays_here();
  return false;
}

namespace {

// ICMP destination unreachable, "communication administratively
// prohibited": what a filtering router answers.
constexpr std::uint8_t kProhibited = 13;

using frame::be16;
using frame::be32;
using frame::put16;
using frame::put32;

constexpr std::size_t kIpHeader = 20, kTcpHeader = 20, kIcmpHeader = 8;
constexpr std::uint8_t kIcmp = 1, kTcp = 6;
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
// ICMP types: destination unreachable, source quench, redirect, time
// exceeded, parameter problem (the errors).
constexpr std::uint8_t kUnreachable = 3, kQuench = 4, kRedirect = 5, kTimeExceeded = 11,
                       kParameter = 12;

// Addresses nobody answers for: a broadcast, a group, nobody.
bool shared_address(std::uint32_t a, const AddressPlan& plan) {
  return a == 0 || a == 0xFFFFFFFFu || (a >> 28) == 0xE ||
         (plan.mask != 0 && plan.mask != 0xFFFFFFFFu && a == (plan.network | ~plan.mask));
}

// A 20-byte IPv4 header at h, don't-fragment, TTL 64.
void ip_header(std::uint8_t* h, std::uint32_t src, std::uint32_t dst, std::uint8_t proto,
               std::size_t total) {
  std::memset(h, 0, kIpHeader);
  h[0] = 0x45;
  put16(h + 2, std::uint16_t(total));
  put16(h + 6, 0x4000);
  h[8] = 64;
  h[9] = proto;
  put32(h + 12, src);
  put32(h + 16, dst);
  // Comes last: the sum covers every field above, with the checksum bytes still zero from the
  // memset.
  put16(h + 10, frame::ipv4_checksum(h, kIpHeader));
}

// The reset a host without a listener sends (RFC 793's rule for a closed
// port): the segment's own acknowledgement as its sequence number, or an
// acknowledgement of everything the segment occupied.
std::vector<std::uint8_t> reset_for(const std::uint8_t* ip, const std::uint8_t* seg,
                                    std::size_t len) {
  if (len < kTcpHeader) return {};
  std::uint8_t flags = seg[13] & 0x3F;
  std::size_t hlen = std::size_t(seg[12] >> 4) * 4;
  // A reset is never answered with another. The header length checks also keep len - hlen below
  // from wrapping.
  if ((flags & kRst) != 0 || hlen < kTcpHeader || hlen > len) return {};
  std::vector<std::uint8_t> out(kIpHeader + kTcpHeader);
  std::uint8_t* r = out.data() + kIpHeader;
  // Ports change places: the segment's destination port becomes the reset's source port.
  std::memcpy(r, seg + 2, 2);
  std::memcpy(r + 2, seg, 2);
  r[12] = kTcpHeader / 4 << 4;
  if (flags & kAck) {
    std::memcpy(r + 4, seg + 8, 4);
    r[13] = kRst;
  } else {
    // SYN and FIN each take one sequence number. A bare SYN with a 20-byte header occupies 0 + 1,
    // so the reset acknowledges its sequence number plus 1.
    std::uint32_t occupied = std::uint32_t(len - hlen) + ((flags & kSyn) ? 1 : 0) +
                             ((flags & kFin) ? 1 : 0);
    put32(r + 8, be32(seg + 4) + occupied);
    r[13] = kRst | kAck;
  }
  ip_header(out.data(), be32(ip + 16), be32(ip + 12), kTcp, out.size());
  // The TCP checksum also covers the IP addresses, so the IP header has to be filled in first.
  put16(r + 16, frame::transport_checksum(out.data(), kTcp, r, kTcpHeader));
  return out;
}

// The ICMP error quotes the packet's header and its first 8 bytes.
std::vector<std::uint8_t> prohibited_for(const std::uint8_t* ip, std::size_t ihl,
                                         std::size_t total, std::uint32_t gateway) {
  // Needs total >= ihl, or the subtraction wraps. A 60-byte packet with a 20-byte header quotes 28
  // bytes, making a 56-byte answer.
  std::size_t quoted = ihl + std::min<std::size_t>(8, total - ihl);
  std::size_t icmp_len = kIcmpHeader + quoted;
  std::vector<std::uint8_t> out(kIpHeader + kIcmpHeader);
  out.insert(out.end(), ip, ip + quoted);
  // Taken only after the insert, which may move the vector's storage.
  std::uint8_t* m = out.data() + kIpHeader;
  m[0] = kUnreachable;
  m[1] = kProhibited;
  put16(m + 2, frame::fold(frame::sum(m, icmp_len)));
  ip_header(out.data(), gateway, be32(ip + 12), kIcmp, out.size());
  return out;
}

}  // namespace

std::vector<std::uint8_t> isolation_answer(Framing framing, const std::uint8_t* f,
                                           std::size_t n, const Link& link) {
  std::size_t len = 0, ihl = 0, total = 0;
  const std::uint8_t* pkt = frame::packet(framing, f, n, &len);
  const std::uint8_t* ip = pkt ? packet::ipv4(pkt, len, &ihl, &total) : nullptr;
  if (ip == nullptr) return {};
  if (framing == Framing::Ethernet && (f[0] & 1) != 0) return {};  // sent to a group
  const AddressPlan& plan = link.plan();
  if (shared_address(be32(ip + 12), plan) || shared_address(be32(ip + 16), plan)) return {};
  if ((be16(ip + 6) & 0x1FFF) != 0) return {};  // the first one was answered
  const std::uint8_t* body = ip + ihl;
  std::size_t body_len = total - ihl;
  std::vector<std::uint8_t> answer;
  if (ip[9] == kTcp) {
    answer = reset_for(ip, body, body_len);
  } else {
    if (ip[9] == kIcmp) {
      // An ICMP packet without even a type byte cannot be told from an error, so it gets no
      // answer.
      if (body_len < 1) return {};
      std::uint8_t type = body[0];
      if (type == kUnreachable || type == kQuench || type == kRedirect ||
          type == kTimeExceeded || type == kParameter)
        return {};  // never an error about an error
    }
    answer = prohibited_for(ip, ihl, total, plan.gateway);
  }
  // An empty answer must leave here, or the Ethernet header added below would turn it into a frame
  // with no packet.
  if (answer.empty() || framing != Framing::Ethernet) return answer;
  std::uint8_t e[frame::kEth];
  std::memcpy(e, f + 6, 6);
  std::memcpy(e + 6, f, 6);
  put16(e + 12, 0x0800);
  answer.insert(answer.begin(), e, e + frame::kEth);
  return answer;
}

}  // namespace resident
