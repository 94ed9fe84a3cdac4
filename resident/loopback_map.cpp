#include "loopback_map.h"

#include "links/frame.h"

namespace resident {

namespace {

using frame::be16;
using frame::be32;
using frame::put32;

// RFC 1624: the checksum at `sum` after a 32-bit field went from `from` to `to`.
void adjust(std::uint8_t* sum, std::uint32_t from, std::uint32_t to, bool udp) {
  frame::adjust32(sum, from, to);
  if (udp && be16(sum) == 0) frame::put16(sum, 0xFFFF);  // 0 means "no checksum" for UDP
}

// Moves the address at `field` (source or destination) and fixes both sums.
void rewrite(std::uint8_t* ip, std::size_t ihl, std::size_t field, std::uint32_t to) {
  // The old address must be read before it is overwritten: the checksum update needs both values.
  std::uint32_t from = be32(ip + field);
  put32(ip + field, to);
  adjust(ip + 10, from, to, false);
  // TCP and UDP sums cover the addresses too, through the pseudo-header, so the IP sum alone is
  // not enough.
  if (ip[9] == 6) {
    adjust(ip + ihl + 16, from, to, false);
  } else if (be16(ip + ihl + 6) != 0) {  // UDP without a checksum keeps none
    adjust(ip + ihl + 6, from, to, true);
  }
}

}  // namespace

bool LoopbackMap::ports(const std::uint8_t* ip, std::size_t n, std::size_t* ihl,
                        std::uint16_t* src, std::uint16_t* dst) {
  if (n < 20 || (ip[0] >> 4) != 4) return false;
  std::size_t h = std::size_t(ip[0] & 0x0F) * 4;
  // The mask takes in the more-fragments bit and the offset but not don't-fragment: 0x4000 passes,
  // 0x2000 does not.
  if (h < 20 || (be16(ip + 6) & 0x3FFF) != 0) return false;  // no fragments
  // 18 bytes reach the end of TCP's checksum at offset 16; 8 are the whole UDP header.
  std::size_t need = ip[9] == 6 ? 18 : ip[9] == 17 ? 8 : 0;
  if (need == 0 || n < h + need) return false;
  *ihl = h;
  *src = be16(ip + h);
  *dst = be16(ip + h + 2);
  return true;
}

bool LoopbackMap::inbound(std::uint8_t* ip, std::size_t n) {
  if (n < 20 || (ip[0] >> 4) != 4) return true;  // not ours to judge
  std::uint32_t src = be32(ip + 12);
  if ((src >> 24) != 127) return true;
  std::size_t ihl = 0;
  std::uint16_t sport = 0, dport = 0;
  if (stand_in_ == 0 || !ports(ip, n, &ihl, &sport, &dport)) return false;
  Key k{ip[9], sport, dport};
  auto it = by_key_.find(k);
  if (it == by_key_.end()) {
    // A key enters order_ only when it is new to the map, so both hold the same keys and the front
    // is the oldest insertion.
    if (by_key_.size() >= kEntries) {
      by_key_.erase(order_.front());
      order_.pop_front();
    }
    by_key_.emplace(k, src);
    order_.push_back(k);
  } else {
    it->second = src;
  }
  rewrite(ip, ihl, 12, stand_in_);
  return true;
}

bool LoopbackMap::maps(const std::uint8_t* ip, std::size_t n) const {
  if (by_key_.empty() || n < 20 || be32(ip + 16) != stand_in_) return false;
  std::size_t ihl = 0;
  std::uint16_t sport = 0, dport = 0;
  if (!ports(ip, n, &ihl, &sport, &dport)) return false;
  return by_key_.count(Key{ip[9], dport, sport}) != 0;
}

void LoopbackMap::outbound(std::uint8_t* ip, std::size_t n) const {
  std::size_t ihl = 0;
  std::uint16_t sport = 0, dport = 0;
  if (!ports(ip, n, &ihl, &sport, &dport)) return;
  // A packet from port 5000 to 80 was stored as (6, 5000, 80); its answer goes from 80 to 5000 and
  // finds that key by exchanging the two.
  auto it = by_key_.find(Key{ip[9], dport, sport});
  if (it == by_key_.end()) return;
  rewrite(ip, ihl, 16, it->second);
}

}  // namespace resident
