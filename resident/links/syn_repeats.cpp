#include "links/syn_repeats.h"

namespace resident::links {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(be16(p)) << 16 | be16(p + 2);
}

}  // namespace

bool SynRepeats::blank_repeat(std::uint8_t* f, std::size_t n) {
  if (n < 14 + 20 || be16(f + 12) != 0x0800) return false;
  std::uint8_t* ip = f + 14;
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4, total = be16(ip + 2);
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
      for (std::size_t k = 0; k < olen; ++k) tcp[i + k] = 1;
      blanked = true;
    }
    i += olen;
  }
  if (!blanked) return false;
  // the checksum again, over the pseudo-header and the segment
  tcp[16] = tcp[17] = 0;
  std::uint32_t s = be16(ip + 12) + be16(ip + 14) + be16(ip + 16) + be16(ip + 18) + 6u +
                    std::uint32_t(seg);
  for (std::size_t i = 0; i + 1 < seg; i += 2) s += be16(tcp + i);
  if (seg & 1) s += std::uint32_t(tcp[seg - 1]) << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  std::uint16_t c = std::uint16_t(~s);
  tcp[16] = std::uint8_t(c >> 8);
  tcp[17] = std::uint8_t(c);
  return true;
}

}  // namespace resident::links
