// Header compression against its own decompressor: the input drives a
// stream of TCP segments over four connections sharing a few slots (so
// slots are taken over), each segment's fields moving as the bytes say
// (data, sequence forwards or back, ack, window, IP id, flags, TTL, TOS,
// DF, options, a bad checksum), and some segments lost on the line, which
// the framing reports (toss). Every packet that arrives must be the one
// sent, byte for byte, whenever its slot has been in step since the last
// uncompressed packet loaded it; nothing may ever read outside its input.
// With the first byte's high bit set the rest is a line's worth of
// packets of any type straight into the decompressor, as a peer or noise
// could send them.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "vj.h"
#include "byte_vector.h"

namespace {

namespace vj = resident::vj;

struct Reader {
  const std::uint8_t* p;
  std::size_t n;
  bool more() const { return n > 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t word() { return std::uint16_t((byte() << 8) | byte()); }
};

struct Conn {
  std::uint16_t sport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint16_t win = 4096, urp = 0, id = 0;
  std::uint8_t flags = 0x10, ttl = 64, tos = 0;
  std::uint16_t frag = 0x4000;
  std::size_t data = 0, tcp_opt = 0, ip_opt = 0;
  bool bad_sum = false;
};

Bytes make(const Conn& c, std::uint8_t fill) {
  std::size_t ihl = 20 + c.ip_opt, thl = 20 + c.tcp_opt;
  Bytes p(ihl + thl + c.data, fill);
  p[0] = std::uint8_t(0x40 | (ihl / 4));
  p[1] = c.tos;
  put16(p, 2, std::uint32_t(p.size()));
  put16(p, 4, c.id);
  put16(p, 6, c.frag);
  p[8] = c.ttl;
  p[9] = 6;
  put32(p, 12, 0x0A00020F);
  put32(p, 16, 0x0A000202);
  for (std::size_t i = 20; i < ihl; ++i) p[i] = 1;  // NOPs
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < ihl; i += 2) sum += (std::uint32_t(p[i]) << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(p, 10, (~sum + (c.bad_sum ? 1 : 0)) & 0xFFFF);
  put16(p, ihl, c.sport);
  put16(p, ihl + 2, 80);
  put32(p, ihl + 4, c.seq);
  put32(p, ihl + 8, c.ack);
  p[ihl + 12] = std::uint8_t((thl / 4) << 4);
  p[ihl + 13] = c.flags;
  put16(p, ihl + 14, c.win);
  put16(p, ihl + 16, c.seq ^ c.ack ^ fill);
  put16(p, ihl + 18, c.urp);
  for (std::size_t i = ihl + 20; i < ihl + thl; ++i) p[i] = 1;
  return p;
}

// Which slot the compressor's output names (or, left out, the last one).
int slot_of(vj::Type t, const Bytes& out, int last) {
  if (t == vj::Type::UncompressedTcp) return out[9];
  if (t == vj::Type::CompressedTcp && (out[0] & vj::kNewC)) return out[1];
  return last;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader r{data, size};
  std::uint8_t mode = r.byte();
  if (mode & 0x80) {
    vj::Decompressor d(1 + mode % 16);
    Bytes pkt, got;
    while (r.more()) {
      std::uint8_t head = r.byte();
      pkt.resize(head & 0x3F);
      for (auto& b : pkt) b = r.byte();
      vj::Type t = head & 0x80 ? vj::Type::CompressedTcp
                               : head & 0x40 ? vj::Type::UncompressedTcp : vj::Type::Ip;
      if (head == 0xFF) d.toss();
      if (d.decompress(t, pkt.data(), pkt.size(), &got) && t == vj::Type::CompressedTcp) {
        // a rebuilt header says its own length
        if (got.size() < 40 || ((got[2] << 8) | got[3]) != int(got.size())) std::abort();
      }
    }
    return 0;
  }
  int slots = 1 + mode % 4;
  bool compress_slot = (r.byte() & 1) != 0;
  vj::Compressor comp(slots, compress_slot);
  vj::Decompressor dec(slots);
  std::array<Conn, 4> conns;
  for (std::size_t i = 0; i < conns.size(); ++i) conns[i].sport = std::uint16_t(1024 + i);
  std::vector<bool> in_step(std::size_t(slots), false);
  int last_slot = -1;
  Bytes out, got;
  while (r.more()) {
    std::uint8_t op = r.byte(), m = r.byte();
    Conn& c = conns[op & 3];
    // The sequence moves by the last segment's data unless told otherwise.
    if (op & 0x04) c.seq += std::uint32_t(std::int16_t(r.word()));
    else c.seq += std::uint32_t(c.data);
    if (m & 0x01) c.data = r.byte() * std::size_t(1 + (op >> 6));
    if (m & 0x02) c.ack += (op & 0x08) ? r.word() * 3u : r.byte();
    if (m & 0x04) c.win = std::uint16_t(c.win + std::int8_t(r.byte()));
    c.id = std::uint16_t(c.id + ((m & 0x08) ? r.byte() : 1));
    if (m & 0x10) {
      std::uint8_t f = r.byte();
      c.flags = (f & 0x80) ? f : std::uint8_t(0x10 | (f & 0x28));  // mostly ACK, PSH, URG
      c.urp = (f & 0x40) ? r.word() : c.urp;
    }
    if (m & 0x20) {
      std::uint8_t x = r.byte();
      switch (x & 7) {
        case 0: c.ttl = std::uint8_t(c.ttl - 1); break;
        case 1: c.tos ^= 0x10; break;
        case 2: c.frag ^= 0x4000; break;
        case 3: c.tcp_opt = c.tcp_opt ? 0 : 4 * std::size_t(1 + (x >> 5)); break;
        case 4: c.ip_opt = c.ip_opt ? 0 : 4 * std::size_t(1 + (x >> 5)); break;
        case 5: c.frag = std::uint16_t((x & 0x80) ? 0x2000 : 0x0010); break;
        case 6: c.bad_sum = !c.bad_sum; break;
        default: c.frag = 0x4000; break;
      }
    }
    Bytes p = make(c, std::uint8_t(op ^ m));
    vj::Type t = comp.compress(p.data(), p.size(), &out);
    if (out.empty()) std::abort();
    if (t == vj::Type::Ip && out != p) std::abort();
    if (t == vj::Type::CompressedTcp && (out[0] & 0x80) == 0) std::abort();
    int slot = slot_of(t, out, last_slot);
    if (t != vj::Type::Ip) {
      if (slot < 0 || slot >= slots) std::abort();
      last_slot = slot;
    }
    if (m & 0x80) {  // lost on the line, and the framing saw it
      dec.toss();
      if (t != vj::Type::Ip) in_step[std::size_t(slot)] = false;
      continue;
    }
    bool ok = dec.decompress(t, out.data(), out.size(), &got);
    if (t == vj::Type::Ip) {
      if (!ok || got != p) std::abort();
      continue;
    }
    if (!ok) {
      in_step[std::size_t(slot)] = false;
      continue;
    }
    if (t == vj::Type::UncompressedTcp) {
      if (got != p) std::abort();
      in_step[std::size_t(slot)] = true;
    } else if (in_step[std::size_t(slot)] && got != p) {
      std::abort();
    }
  }
  return 0;
}
