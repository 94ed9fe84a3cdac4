// Van Jacobson TCP/IP header compression (RFC 1144).
#include "vj.h"

#include <algorithm>
#include <cstring>

#include "frame.h"

namespace resident::vj {

namespace {

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kPsh = 0x08, kAck = 0x10,
                       kUrg = 0x20;

using frame::be16;
using frame::be32;
using frame::put32;
// Fields are written from sums that may run past 16 bits: they wrap.
void put16(std::uint8_t* p, std::uint32_t v) { frame::put16(p, std::uint16_t(v)); }

// Offsets in the IPv4 and TCP headers.
enum : std::size_t { kIpLen = 2, kIpId = 4, kIpFrag = 6, kIpProto = 9, kIpSum = 10 };
enum : std::size_t { kTcpSeq = 4, kTcpAck = 8, kTcpOff = 12, kTcpFlags = 13, kTcpWin = 14,
                     kTcpSum = 16, kTcpUrp = 18 };

// A delta of 1..255 is one byte; 0 and 256..65535 are a zero and two bytes.
void encode(std::vector<std::uint8_t>* out, std::uint32_t v) {
  if (v >= 256 || v == 0) {
    out->push_back(0);
    out->push_back(std::uint8_t(v >> 8));
    out->push_back(std::uint8_t(v));
  } else {
    out->push_back(std::uint8_t(v));
  }
}

// Reads what encode() wrote; false if the packet ends first.
bool decode(const std::uint8_t*& p, const std::uint8_t* end, std::uint32_t* v) {
  if (p >= end) return false;
  if (*p != 0) {
    *v = *p++;
    return true;
  }
  if (end - p < 3) return false;
  *v = be16(p + 1);
  p += 3;
  return true;
}

}  // namespace

Type slip_type(std::uint8_t first) {
  if (first & 0x80) return Type::CompressedTcp;
  if (first >= 0x70) return Type::UncompressedTcp;
  return Type::Ip;
}

void mark_for_slip(Type t, std::vector<std::uint8_t>* packet) {
  // The compressed form's first byte has its high bit set already; an
  // uncompressed one carries 7 for its IP version.
  if (t == Type::UncompressedTcp) (*packet)[0] = std::uint8_t(((*packet)[0] & 0x0F) | 0x70);
}

std::string sent_tally(const Counters& c) {
  return std::to_string(c.compressed) + " compressed, " + std::to_string(c.uncompressed) +
         " uncompressed, " + std::to_string(c.ip) + " as they were";
}

std::string received_tally(const Counters& c) {
  std::string s = std::to_string(c.compressed) + " compressed, " +
                  std::to_string(c.uncompressed) + " uncompressed";
  if (c.tossed > 0) s += ", " + std::to_string(c.tossed) + " dropped after a loss";
  if (c.errors > 0) s += ", " + std::to_string(c.errors) + " bad";
  return s;
}

Compressor::Compressor(int slots, bool compress_slot)
    : slots_(std::size_t(std::clamp(slots, 1, kMaxSlots))), compress_slot_(compress_slot) {
  // New connections take slots 0, 1, 2, ... while there are free ones.
  for (int i = int(slots_.size()) - 1; i >= 0; --i) order_.push_back(i);
}

// The connection's slot (moved to the front), or the oldest one, taken over.
int Compressor::find_slot(const std::uint8_t* ip, bool* found) {
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  for (std::size_t k = 0; k < order_.size(); ++k) {
    const Slot& s = slots_[std::size_t(order_[k])];
    if (s.hlen == 0) continue;
    std::size_t sihl = std::size_t(s.hdr[0] & 0x0F) * 4;
    if (std::memcmp(s.hdr + 12, ip + 12, 8) == 0 && std::memcmp(s.hdr + sihl, ip + ihl, 4) == 0) {
      int id = order_[k];
      order_.erase(order_.begin() + std::ptrdiff_t(k));
      order_.insert(order_.begin(), id);
      *found = true;
      return id;
    }
  }
  int id = order_.back();
  order_.pop_back();
  order_.insert(order_.begin(), id);
  ++counters_.misses;
  *found = false;
  return id;
}

Type Compressor::compress(const std::uint8_t* ip, std::size_t n, std::vector<std::uint8_t>* out) {
  out->assign(ip, ip + n);
  auto as_ip = [&] {
    ++counters_.ip;
    return Type::Ip;
  };
  // Only whole, unfragmented TCP segments that carry an ACK and none of
  // SYN, FIN, RST; and only those whose header the far end can rebuild
  // exactly: its total length the packet's, its checksum right.
  if (n < 40 || (ip[0] >> 4) != 4 || ip[kIpProto] != kTcp) return as_ip();
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  if (ihl < 20 || (be16(ip + kIpFrag) & 0x3FFF) != 0 || be16(ip + kIpLen) != n) return as_ip();
  if (ihl + 20 > n) return as_ip();
  const std::uint8_t* th = ip + ihl;
  std::size_t hlen = ihl + std::size_t(th[kTcpOff] >> 4) * 4;
  if ((th[kTcpOff] >> 4) < 5 || hlen > n) return as_ip();
  if ((th[kTcpFlags] & (kSyn | kFin | kRst | kAck)) != kAck) return as_ip();
  if (frame::ipv4_checksum(ip, ihl) != 0) return as_ip();

  bool found = false;
  int id = find_slot(ip, &found);
  Slot& s = slots_[std::size_t(id)];
  auto uncompressed = [&] {
    std::memcpy(s.hdr, ip, hlen);
    s.hlen = hlen;
    (*out)[kIpProto] = std::uint8_t(id);
    last_sent_ = id;
    ++counters_.uncompressed;
    return Type::UncompressedTcp;
  };
  if (!found) return uncompressed();

  const std::uint8_t* old = s.hdr;
  const std::uint8_t* oth = s.hdr + ihl;
  // What the changes cannot say must be as it was: version, header length
  // and type of service, the fragment word (DF), TTL and protocol, the
  // TCP header's length (and its reserved bits), IP and TCP options, and
  // every flag but PSH and URG; a URG that ends goes whole too, since the
  // special cases keep the old flags.
  if (s.hlen != hlen || std::memcmp(old, ip, 2) != 0 ||
      std::memcmp(old + kIpFrag, ip + kIpFrag, 4) != 0 ||
      oth[kTcpOff] != th[kTcpOff] || std::memcmp(old + 20, ip + 20, ihl - 20) != 0 ||
      std::memcmp(oth + 20, th + 20, hlen - ihl - 20) != 0 ||
      ((oth[kTcpFlags] ^ th[kTcpFlags]) & ~(kPsh | kUrg)) != 0 ||
      ((oth[kTcpFlags] & kUrg) && !(th[kTcpFlags] & kUrg)))
    return uncompressed();

  std::vector<std::uint8_t> deltas;
  std::uint8_t changes = 0;
  if (th[kTcpFlags] & kUrg) {
    encode(&deltas, be16(th + kTcpUrp));
    changes |= kNewU;
  } else if (be16(th + kTcpUrp) != be16(oth + kTcpUrp)) {
    return uncompressed();
  }
  std::uint32_t d = std::uint16_t(be16(th + kTcpWin) - be16(oth + kTcpWin));
  if (d != 0) {
    encode(&deltas, d);
    changes |= kNewW;
  }
  std::uint32_t delta_a = be32(th + kTcpAck) - be32(oth + kTcpAck);
  if (delta_a != 0) {
    if (delta_a > 0xFFFF) return uncompressed();
    encode(&deltas, delta_a);
    changes |= kNewA;
  }
  std::uint32_t delta_s = be32(th + kTcpSeq) - be32(oth + kTcpSeq);
  if (delta_s != 0) {
    if (delta_s > 0xFFFF) return uncompressed();
    encode(&deltas, delta_s);
    changes |= kNewS;
  }
  std::uint32_t last_data = be16(old + kIpLen) - std::uint32_t(hlen);
  switch (changes) {
    case 0:
      // Nothing moved: data after a bare ACK (interactive traffic) goes
      // compressed; anything else is a repeat (a retransmission, a window
      // probe) and goes whole in case the far end missed the first.
      if (n != be16(old + kIpLen) && last_data == 0) break;
      return uncompressed();
    case kSpecialI:
    case kSpecialD:
      return uncompressed();  // the changes really are these: no room for them
    case kNewS | kNewA:
      if (delta_s == delta_a && delta_s == last_data) {
        changes = kSpecialI;
        deltas.clear();
      }
      break;
    case kNewS:
      if (delta_s == last_data) {
        changes = kSpecialD;
        deltas.clear();
      }
      break;
    default: break;
  }
  d = std::uint16_t(be16(ip + kIpId) - be16(old + kIpId));
  if (d != 1) {
    encode(&deltas, d);
    changes |= kNewI;
  }
  if (th[kTcpFlags] & kPsh) changes |= kPush;

  std::memcpy(s.hdr, ip, hlen);
  out->clear();
  out->push_back(std::uint8_t(0x80 | changes));
  if (!compress_slot_ || last_sent_ != id) {
    (*out)[0] |= kNewC;
    out->push_back(std::uint8_t(id));
    last_sent_ = id;
  }
  out->push_back(th[kTcpSum]);
  out->push_back(th[kTcpSum + 1]);
  out->insert(out->end(), deltas.begin(), deltas.end());
  out->insert(out->end(), ip + hlen, ip + n);
  ++counters_.compressed;
  return Type::CompressedTcp;
}

Decompressor::Decompressor(int slots) : slots_(std::size_t(std::clamp(slots, 1, kMaxSlots))) {}

bool Decompressor::bad() {
  ++counters_.errors;
  toss_ = true;
  return false;
}

bool Decompressor::decompress(Type t, const std::uint8_t* p, std::size_t n,
                              std::vector<std::uint8_t>* out) {
  if (t == Type::Ip) {
    out->assign(p, p + n);
    return true;
  }
  if (t == Type::UncompressedTcp) {
    if (n < 40) return bad();
    std::uint8_t first = std::uint8_t((p[0] & 0x0F) | 0x40);  // CSLIP's 7 back to 4
    std::size_t ihl = std::size_t(first & 0x0F) * 4;
    if (ihl < 20 || ihl + 20 > n || p[kIpProto] >= slots_.size()) return bad();
    std::size_t off = std::size_t(p[ihl + kTcpOff] >> 4) * 4;
    std::size_t hlen = ihl + off;
    if (off < 20 || hlen > n) return bad();
    int id = p[kIpProto];
    out->assign(p, p + n);
    (*out)[0] = first;
    (*out)[kIpProto] = kTcp;
    Slot& s = slots_[std::size_t(id)];
    std::memcpy(s.hdr, out->data(), hlen);
    s.hlen = hlen;
    last_ = id;
    toss_ = false;
    ++counters_.uncompressed;
    return true;
  }

  const std::uint8_t* end = p + n;
  if (n < 3) return bad();
  std::uint8_t changes = *p++;
  if (changes & kNewC) {
    if (*p >= slots_.size() || slots_[*p].hlen == 0) return bad();
    last_ = *p++;
    toss_ = false;
  } else if (toss_ || last_ < 0) {
    ++counters_.tossed;
    return false;
  }
  Slot& s = slots_[std::size_t(last_)];
  std::uint8_t* ip = s.hdr;
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  std::uint8_t* th = ip + ihl;
  if (end - p < 2) return bad();
  // The slot is changed only once the whole packet has been read.
  std::uint8_t hdr[kMaxHeader];
  std::memcpy(hdr, s.hdr, s.hlen);
  ip = hdr;
  th = hdr + ihl;
  th[kTcpSum] = p[0];
  th[kTcpSum + 1] = p[1];
  p += 2;
  if (changes & kPush) th[kTcpFlags] |= kPsh;
  else th[kTcpFlags] &= std::uint8_t(~kPsh);
  std::uint32_t last_data = be16(ip + kIpLen) - std::uint32_t(s.hlen);
  std::uint32_t v = 0;
  switch (changes & kSpecialD) {
    case kSpecialI:
      put32(th + kTcpAck, be32(th + kTcpAck) + last_data);
      put32(th + kTcpSeq, be32(th + kTcpSeq) + last_data);
      break;
    case kSpecialD:
      put32(th + kTcpSeq, be32(th + kTcpSeq) + last_data);
      break;
    default:
      if (changes & kNewU) {
        if (!decode(p, end, &v)) return bad();
        th[kTcpFlags] |= kUrg;
        put16(th + kTcpUrp, v);
      } else {
        th[kTcpFlags] &= std::uint8_t(~kUrg);
      }
      if (changes & kNewW) {
        if (!decode(p, end, &v)) return bad();
        put16(th + kTcpWin, be16(th + kTcpWin) + v);
      }
      if (changes & kNewA) {
        if (!decode(p, end, &v)) return bad();
        put32(th + kTcpAck, be32(th + kTcpAck) + v);
      }
      if (changes & kNewS) {
        if (!decode(p, end, &v)) return bad();
        put32(th + kTcpSeq, be32(th + kTcpSeq) + v);
      }
      break;
  }
  if (changes & kNewI) {
    if (!decode(p, end, &v)) return bad();
    put16(ip + kIpId, be16(ip + kIpId) + v);
  } else {
    put16(ip + kIpId, be16(ip + kIpId) + 1u);
  }
  std::size_t data = std::size_t(end - p);
  if (s.hlen + data > 0xFFFF) return bad();
  put16(ip + kIpLen, std::uint32_t(s.hlen + data));
  put16(ip + kIpSum, 0);
  put16(ip + kIpSum, frame::ipv4_checksum(ip, ihl));
  std::memcpy(s.hdr, hdr, s.hlen);
  out->assign(hdr, hdr + s.hlen);
  out->insert(out->end(), p, end);
  ++counters_.compressed;
  return true;
}

}  // namespace resident::vj
