/*
 * Parses a frame in place down to its TCP options and compares a SYN's sequence number with the
 * last one remembered for its flow. A match has its MSS option overwritten and the checksum
 * redone; a new number replaces the old, and that frame passes as it came.
 */
#include "links/syn_repeats.h"

#include "links/frame.h"

namespace resident::links {
namespace {

using frame::be16;
using frame::be32;

}  // namespace

bool SynRepeats::blank_repeat(std::uint8_t* f, std::size_t n) {
  if (n < 14 + 20 || be16(f + 12) != 0x0800) return false;
  std::uint8_t* ip = f + 14;
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4, total = be16(ip + 2);
  // The mask takes in the more-fragments bit and the offset: a fragment lacks the whole segment
  // the checksum needs.
  if ((ip[0] >> 4) != 4 || ihl < 20 || total < ihl + 20 || 14 + total > n || ip[9] != 6 ||
      (be16(ip + 6) & 0x3FFF) != 0)
    return false;
  std::uint8_t* tcp = ip + ihl;
  std::size_t seg = total - ihl, doff = std::size_t(tcp[12] >> 4) * 4;
  if ((tcp[13] & 0x02) == 0 || doff < 20 || doff > seg) return false;
  Flow flow{be32(ip + 12), be32(ip + 16), be16(tcp), be16(tcp + 2)};
  std::uint32_t seq = be32(tcp + 4);
  auto it = first_seq_.find(flow);
  if (it == first_seq_.end() || it->second != seq) {
    // A forgotten flow's next SYN counts as a first one and keeps its MSS.
    if (it == first_seq_.end() && first_seq_.size() >= 4096) first_seq_.clear();
    first_seq_[flow] = seq;
    return false;
  }
  bool blanked = false;
  for (std::size_t i = 20; i < doff;) {
    std::uint8_t kind = tcp[i];
    if (kind == 0) break;
    if (kind == 1) {
      ++i;
      continue;
    }
    if (i + 1 >= doff || tcp[i + 1] < 2 || i + tcp[i + 1] > doff) break;
    std::size_t olen = tcp[i + 1];
    if (kind == 2) {
      // Four option bytes become four NOPs, so the header length and later options stay put.
      for (std::size_t k = 0; k < olen; ++k) tcp[i + k] = 1;
      blanked = true;
    }
    i += olen;
  }
  if (!blanked) return false;
  // the checksum again, over the pseudo-header and the segment
  tcp[16] = tcp[17] = 0;
  frame::put16(tcp + 16, frame::transport_checksum(ip, 6, tcp, seg));
  return true;
}

}  // namespace resident::links
