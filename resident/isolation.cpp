#include "isolation.h"

#include <cstring>

#include "counters.h"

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

}  // namespace resident
