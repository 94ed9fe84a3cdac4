#include "isolation.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "counters.h"
#include "lwip.h"
#include <lwip/def.h>
#include <lwip/inet_chksum.h>
#include <lwip/prot/ethernet.h>
#include <lwip/prot/icmp.h>
#include <lwip/prot/ip.h>
#include <lwip/prot/ip4.h>
#include <lwip/prot/tcp.h>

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
  std::memcpy(&dst, ip + 16, 4);
  std::uint16_t dport = 0;
  // later fragments carry no ports: the link's policy sees port 0
  bool first = (frame::be16(ip + 6) & 0x1FFF) == 0;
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

namespace {

// ICMP destination unreachable, "communication administratively
// prohibited": what a filtering router answers.
constexpr std::uint8_t kProhibited = 13;

// Addresses nobody answers for: a broadcast, a group, nobody.
bool shared_address(std::uint32_t a_net, const AddressPlan& plan) {
  std::uint32_t a = lwip_ntohl(a_net);
  return a == 0 || a == 0xFFFFFFFFu || (a >> 28) == 0xE ||
         (plan.mask != 0 && plan.mask != 0xFFFFFFFFu && a == (plan.network | ~plan.mask));
}

ip_hdr ip_header(std::uint32_t src_net, std::uint32_t dst_net, std::uint8_t proto,
                 std::size_t total) {
  ip_hdr h{};
  IPH_VHL_SET(&h, 4, IP_HLEN / 4);
  IPH_LEN_SET(&h, lwip_htons(std::uint16_t(total)));
  IPH_OFFSET_SET(&h, PP_HTONS(IP_DF));
  IPH_TTL_SET(&h, 64);
  IPH_PROTO_SET(&h, proto);
  std::memcpy(&h.src, &src_net, 4);
  std::memcpy(&h.dest, &dst_net, 4);
  IPH_CHKSUM_SET(&h, inet_chksum(&h, IP_HLEN));
  return h;
}

// The reset a host without a listener sends (RFC 793's rule for a closed
// port): the segment's own acknowledgement as its sequence number, or an
// acknowledgement of everything the segment occupied.
std::vector<std::uint8_t> reset_for(const ip_hdr& in, const std::uint8_t* seg, std::size_t len) {
  if (len < TCP_HLEN) return {};
  tcp_hdr t;
  std::memcpy(&t, seg, TCP_HLEN);
  std::uint8_t flags = TCPH_FLAGS(&t);
  std::size_t hlen = TCPH_HDRLEN_BYTES(&t);
  if ((flags & TCP_RST) != 0 || hlen < TCP_HLEN || hlen > len) return {};
  tcp_hdr r{};
  r.src = t.dest;
  r.dest = t.src;
  if (flags & TCP_ACK) {
    r.seqno = t.ackno;
    TCPH_HDRLEN_FLAGS_SET(&r, TCP_HLEN / 4, TCP_RST);
  } else {
    std::uint32_t occupied = std::uint32_t(len - hlen) + ((flags & TCP_SYN) ? 1 : 0) +
                             ((flags & TCP_FIN) ? 1 : 0);
    r.ackno = lwip_htonl(lwip_ntohl(t.seqno) + occupied);
    TCPH_HDRLEN_FLAGS_SET(&r, TCP_HLEN / 4, TCP_RST | TCP_ACK);
  }
  std::uint8_t pseudo[12 + TCP_HLEN] = {};
  std::memcpy(pseudo, &in.dest, 4);
  std::memcpy(pseudo + 4, &in.src, 4);
  pseudo[9] = IP_PROTO_TCP;
  pseudo[11] = TCP_HLEN;
  std::memcpy(pseudo + 12, &r, TCP_HLEN);
  r.chksum = inet_chksum(pseudo, sizeof pseudo);

  std::uint32_t from, to;
  std::memcpy(&from, &in.dest, 4);
  std::memcpy(&to, &in.src, 4);
  ip_hdr h = ip_header(from, to, IP_PROTO_TCP, IP_HLEN + TCP_HLEN);
  std::vector<std::uint8_t> out(IP_HLEN + TCP_HLEN);
  std::memcpy(out.data(), &h, IP_HLEN);
  std::memcpy(out.data() + IP_HLEN, &r, TCP_HLEN);
  return out;
}

// The ICMP error quotes the packet's header and its first 8 bytes.
std::vector<std::uint8_t> prohibited_for(const ip_hdr& in, const std::uint8_t* ip,
                                         std::size_t ihl, std::size_t total,
                                         std::uint32_t gateway_net) {
  std::size_t quoted = ihl + std::min<std::size_t>(8, total - ihl);
  std::size_t icmp_len = sizeof(icmp_echo_hdr) + quoted;
  std::vector<std::uint8_t> out(IP_HLEN + icmp_len);
  icmp_echo_hdr m{};
  ICMPH_TYPE_SET(&m, ICMP_DUR);
  ICMPH_CODE_SET(&m, kProhibited);
  std::memcpy(out.data() + IP_HLEN, &m, sizeof m);
  std::memcpy(out.data() + IP_HLEN + sizeof m, ip, quoted);
  std::uint16_t sum = inet_chksum(out.data() + IP_HLEN, std::uint16_t(icmp_len));
  std::memcpy(out.data() + IP_HLEN + offsetof(icmp_echo_hdr, chksum), &sum, 2);
  std::uint32_t to;
  std::memcpy(&to, &in.src, 4);
  ip_hdr h = ip_header(gateway_net, to, IP_PROTO_ICMP, out.size());
  std::memcpy(out.data(), &h, IP_HLEN);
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
  ip_hdr in;
  std::memcpy(&in, ip, IP_HLEN);
  std::uint32_t src, dst;
  std::memcpy(&src, &in.src, 4);
  std::memcpy(&dst, &in.dest, 4);
  const AddressPlan& plan = link.plan();
  if (shared_address(src, plan) || shared_address(dst, plan)) return {};
  if ((lwip_ntohs(IPH_OFFSET(&in)) & IP_OFFMASK) != 0) return {};  // the first one was answered
  const std::uint8_t* body = ip + ihl;
  std::size_t body_len = total - ihl;
  std::vector<std::uint8_t> answer;
  if (IPH_PROTO(&in) == IP_PROTO_TCP) {
    answer = reset_for(in, body, body_len);
  } else {
    if (IPH_PROTO(&in) == IP_PROTO_ICMP) {
      if (body_len < 1) return {};
      std::uint8_t type = body[0];
      if (type == ICMP_DUR || type == ICMP_SQ || type == ICMP_RD || type == ICMP_TE ||
          type == ICMP_PP)
        return {};  // never an error about an error
    }
    answer = prohibited_for(in, ip, ihl, total, lwip_htonl(plan.gateway));
  }
  if (answer.empty() || framing != Framing::Ethernet) return answer;
  eth_hdr e;
  std::memcpy(&e.dest, f + 6, ETH_HWADDR_LEN);
  std::memcpy(&e.src, f, ETH_HWADDR_LEN);
  e.type = PP_HTONS(ETHTYPE_IP);
  answer.insert(answer.begin(), reinterpret_cast<const std::uint8_t*>(&e),
                reinterpret_cast<const std::uint8_t*>(&e) + SIZEOF_ETH_HDR);
  return answer;
}

}  // namespace resident
