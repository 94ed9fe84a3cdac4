/*
 * Picks out, among outgoing IPv4 packets, the zero-window empty ACKs that repeat the last one let
 * through on their flow less than 500 ms before, remembering one such ACK per flow.
 */
#include "ack_repeats.h"

#include "links/frame.h"

namespace resident {

bool AckRepeats::hold_back(const std::uint8_t* p, std::size_t n, TimePoint now) {
  std::size_t ihl = 0, total = 0;
  const std::uint8_t* ip = packet::ipv4(p, n, &ihl, &total);
  if (ip == nullptr || ip[9] != 6 || (frame::be16(ip + 6) & 0x3FFF) != 0 || total < ihl + 20)
    return false;
  const std::uint8_t* tcp = ip + ihl;
  std::size_t doff = std::size_t(tcp[12] >> 4) * 4;
  if (doff < 20 || ihl + doff > total) return false;
  std::uint64_t key = std::uint64_t(frame::be32(ip + 16)) << 32 |
                      std::uint64_t(frame::be16(tcp)) << 16 | frame::be16(tcp + 2);
  bool empty_ack_shut = tcp[13] == 0x10 && total == ihl + doff && frame::be16(tcp + 14) == 0;
  if (!empty_ack_shut) {
    last_.erase(key);  // the flow moved: its next ACK is news
    return false;
  }
  std::uint32_t seq = frame::be32(tcp + 4), ack = frame::be32(tcp + 8);
  auto it = last_.find(key);
  // A held-back repeat leaves the stored time as it was, so of repeats 100 and 500 ms after the
  // first, the second goes out.
  if (it != last_.end() && it->second.seq == seq && it->second.ack == ack &&
      now - it->second.at < kInterval)
    return true;
  // Bounds the map; a forgotten flow just gets one more ACK through.
  if (it == last_.end() && last_.size() >= 4096) last_.clear();
  last_[key] = Last{seq, ack, now};
  return false;
}

}  // namespace resident
