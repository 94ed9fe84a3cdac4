// Van Jacobson header compression: the compressor's choices and bytes for
// the cases RFC 1144 describes, its decompressor rebuilding every packet
// byte for byte, and the recovery after a lost packet.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vj.h"
#include "byte_vector.h"

namespace {

using resident::vj::Compressor;
using resident::vj::Decompressor;
using resident::vj::Type;
namespace vj = resident::vj;

// One TCP segment's fields; make() builds its IPv4 packet.
struct Seg {
  std::uint32_t src = 0x0A00020F, dst = 0x0A000202;
  std::uint16_t sport = 1025, dport = 7;
  std::uint32_t seq = 1000, ack = 5000;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t win = 8192, urp = 0, id = 100;
  std::uint8_t ttl = 64, tos = 0, proto = 6;
  std::uint16_t frag = 0x4000;  // DF
  Bytes ip_options, tcp_options;
  std::size_t data = 0;
  std::uint8_t offset_low = 0;  // the TCP header's reserved bits
};

Bytes make(const Seg& s) {
  std::size_t ihl = 20 + s.ip_options.size(), thl = 20 + s.tcp_options.size();
  Bytes p(ihl + thl + s.data);
  p[0] = std::uint8_t(0x40 | (ihl / 4));
  p[1] = s.tos;
  put16(p, 2, std::uint32_t(p.size()));
  put16(p, 4, s.id);
  put16(p, 6, s.frag);
  p[8] = s.ttl;
  p[9] = s.proto;
  put32(p, 12, s.src);
  put32(p, 16, s.dst);
  std::copy(s.ip_options.begin(), s.ip_options.end(), p.begin() + 20);
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < ihl; i += 2) sum += (std::uint32_t(p[i]) << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  put16(p, 10, ~sum & 0xFFFF);
  std::size_t t = ihl;
  put16(p, t, s.sport);
  put16(p, t + 2, s.dport);
  put32(p, t + 4, s.seq);
  put32(p, t + 8, s.ack);
  p[t + 12] = std::uint8_t(((thl / 4) << 4) | s.offset_low);
  p[t + 13] = s.flags;
  put16(p, t + 14, s.win);
  put16(p, t + 16, (s.seq * 7 + s.ack + s.data) & 0xFFFF);  // stands for the checksum
  put16(p, t + 18, s.urp);
  std::copy(s.tcp_options.begin(), s.tcp_options.end(), p.begin() + std::ptrdiff_t(t + 20));
  for (std::size_t i = 0; i < s.data; ++i) p[ihl + thl + i] = std::uint8_t(s.seq + i);
  return p;
}

// A compressor and a decompressor with a line between them.
struct Line {
  Compressor c;
  Decompressor d;
  Bytes sent;
  explicit Line(int slots = 16, bool compress_slot = true) : c(slots, compress_slot), d(slots) {}
  // Sends the packet across; true if it arrived exactly as it left.
  Type send(const Bytes& p) {
    Type t = c.compress(p.data(), p.size(), &sent);
    Bytes got;
    bool ok = d.decompress(t, sent.data(), sent.size(), &got);
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, p);
    return t;
  }
};

std::uint16_t sum_of(const Bytes& p) {
  std::size_t t = std::size_t(p[0] & 0x0F) * 4;
  return std::uint16_t((p[t + 16] << 8) | p[t + 17]);
}
// The compressed header the compressor should send: the change byte, the
// slot when named, the TCP checksum, the deltas.
Bytes header(std::uint8_t changes, int slot, const Bytes& p, Bytes deltas = {}) {
  Bytes h{std::uint8_t(0x80 | changes)};
  if (slot >= 0) {
    h[0] |= vj::kNewC;
    h.push_back(std::uint8_t(slot));
  }
  std::uint16_t sum = sum_of(p);
  h.push_back(std::uint8_t(sum >> 8));
  h.push_back(std::uint8_t(sum));
  h.insert(h.end(), deltas.begin(), deltas.end());
  return h;
}
Bytes head(const Bytes& sent, std::size_t n) {
  return Bytes(sent.begin(), sent.begin() + std::ptrdiff_t(std::min(n, sent.size())));
}

TEST(Vj, OneWayDataGoesAsTheSpecialCaseAfterTheFirstSegmentLoadsTheSlot) {
  Line l;
  Seg s;
  s.data = 512;
  Bytes first = make(s);
  EXPECT_EQ(l.send(first), Type::UncompressedTcp);
  EXPECT_EQ(l.sent[9], 0) << "the slot in the protocol field";
  for (int i = 0; i < 5; ++i) {
    s.seq += 512;
    ++s.id;
    s.flags = i % 2 ? 0x18 : 0x10;  // PSH now and then
    Bytes p = make(s);
    ASSERT_EQ(l.send(p), Type::CompressedTcp);
    std::uint8_t push = i % 2 ? vj::kPush : 0;
    EXPECT_EQ(head(l.sent, 3), header(vj::kSpecialD | push, -1, p)) << "3 bytes for 40";
    EXPECT_EQ(l.sent.size(), 3 + 512u);
  }
  EXPECT_EQ(l.c.counters().compressed, 5u);
  EXPECT_EQ(l.d.counters().compressed, 5u);
}

TEST(Vj, EchoedInteractiveTrafficAndBareAcks) {
  Line l;
  Seg s;
  s.data = 1;
  l.send(make(s));
  // The far end echoed the byte: our next byte moves seq and ack by one.
  s.seq += 1;
  s.ack += 1;
  ++s.id;
  Bytes p = make(s);
  ASSERT_EQ(l.send(p), Type::CompressedTcp);
  Bytes want = header(vj::kSpecialI, -1, p);
  want.push_back(p.back());
  EXPECT_EQ(l.sent, want) << "the header in 3 bytes, then the byte";
  // A bare ACK of 1460 bytes, then a small one: the ack's delta in three
  // bytes or one.
  s.seq += 1;
  s.data = 0;
  s.ack += 1460;
  ++s.id;
  p = make(s);
  ASSERT_EQ(l.send(p), Type::CompressedTcp);
  EXPECT_EQ(l.sent, header(vj::kNewS | vj::kNewA, -1, p, {0x00, 0x05, 0xB4, 0x01}));
  s.ack += 100;
  ++s.id;
  p = make(s);
  ASSERT_EQ(l.send(p), Type::CompressedTcp);
  EXPECT_EQ(l.sent, header(vj::kNewA, -1, p, {100}));
  // Data after a bare ACK with nothing else moved: compressed, no deltas.
  s.data = 10;
  ++s.id;
  p = make(s);
  ASSERT_EQ(l.send(p), Type::CompressedTcp);
  EXPECT_EQ(head(l.sent, 3), header(0, -1, p));
}

// Each field the compressor tracks, changed alone from a loaded slot:
// what goes on the line, and the far end's packet exactly the sent one.
TEST(Vj, EachTrackedFieldChangedAlone) {
  struct Case {
    const char* what;
    void (*change)(Seg&);
    Type type;
    std::uint8_t changes;  // for a compressed one
    Bytes deltas;
  } cases[] = {
      {"window up", [](Seg& s) { s.win += 3; }, Type::CompressedTcp, vj::kNewW, {3}},
      {"window down", [](Seg& s) { s.win -= 1; }, Type::CompressedTcp, vj::kNewW, {0, 0xFF, 0xFF}},
      {"ack by 300", [](Seg& s) { s.ack += 300; }, Type::CompressedTcp, vj::kNewA, {0, 0x01, 0x2C}},
      {"ack by 65536", [](Seg& s) { s.ack += 65536; }, Type::UncompressedTcp, 0, {}},
      {"ack back", [](Seg& s) { s.ack -= 1; }, Type::UncompressedTcp, 0, {}},
      {"seq by 7", [](Seg& s) { s.seq += 7; }, Type::CompressedTcp, vj::kNewS, {7}},
      {"seq back (a retransmission)", [](Seg& s) { s.seq -= 512; }, Type::UncompressedTcp, 0, {}},
      {"urgent data", [](Seg& s) { s.flags |= 0x20; s.urp = 5; }, Type::CompressedTcp,
       vj::kNewU, {5}},
      {"urgent pointer 0", [](Seg& s) { s.flags |= 0x20; }, Type::CompressedTcp, vj::kNewU,
       {0, 0, 0}},
      {"urgent pointer without URG", [](Seg& s) { s.urp = 9; }, Type::UncompressedTcp, 0, {}},
      // The IP id and PSH ride along with another change; alone they are
      // a repeated segment.
      {"IP id by 2", [](Seg& s) { s.id += 1; s.ack += 1; }, Type::CompressedTcp,
       vj::kNewA | vj::kNewI, {1, 2}},
      {"IP id the same", [](Seg& s) { s.id -= 1; s.ack += 1; }, Type::CompressedTcp,
       vj::kNewA | vj::kNewI, {1, 0, 0, 0}},
      {"IP id alone", [](Seg& s) { s.id += 1; }, Type::UncompressedTcp, 0, {}},
      {"push", [](Seg& s) { s.flags |= 0x08; s.ack += 1; }, Type::CompressedTcp,
       vj::kNewA | vj::kPush, {1}},
      {"nothing (a repeated ACK)", [](Seg&) {}, Type::UncompressedTcp, 0, {}},
      {"TTL", [](Seg& s) { s.ttl = 63; }, Type::UncompressedTcp, 0, {}},
      {"type of service", [](Seg& s) { s.tos = 0x10; }, Type::UncompressedTcp, 0, {}},
      {"DF", [](Seg& s) { s.frag = 0; }, Type::UncompressedTcp, 0, {}},
      {"ECE", [](Seg& s) { s.flags |= 0x40; }, Type::UncompressedTcp, 0, {}},
      {"reserved bits", [](Seg& s) { s.offset_low = 1; }, Type::UncompressedTcp, 0, {}},
      {"a TCP option", [](Seg& s) { s.tcp_options = {1, 1, 1, 1}; }, Type::UncompressedTcp, 0, {}},
      {"an IP option", [](Seg& s) { s.ip_options = {1, 1, 1, 0}; }, Type::UncompressedTcp, 0, {}},
      // Changes that spell a special case go whole.
      {"URG, window, seq", [](Seg& s) { s.flags |= 0x20; s.urp = 1; s.win += 1; s.seq += 3; },
       Type::UncompressedTcp, 0, {}},
      {"FIN", [](Seg& s) { s.flags |= 0x01; }, Type::Ip, 0, {}},
      {"RST", [](Seg& s) { s.flags = 0x14; }, Type::Ip, 0, {}},
      {"no ACK", [](Seg& s) { s.flags = 0x08; }, Type::Ip, 0, {}},
      {"a fragment", [](Seg& s) { s.frag = 0x2000; }, Type::Ip, 0, {}},
      {"UDP", [](Seg& s) { s.proto = 17; }, Type::Ip, 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Line l;
    Seg s;
    s.id = 100;
    l.send(make(s));
    s.id = 101;
    k.change(s);
    Bytes p = make(s);
    ASSERT_EQ(l.send(p), k.type);
    if (k.type == Type::CompressedTcp) {
      EXPECT_EQ(l.sent, header(k.changes, -1, p, k.deltas));
    } else if (k.type == Type::Ip) {
      EXPECT_EQ(l.sent, p);
    }
    // and the stream goes on, compressed again once the slot holds the change
    if (k.type != Type::Ip) {
      ++s.id;
      s.ack += 10;
      if (s.flags & 0x20) {
        s.flags &= std::uint8_t(~0x20);
        s.urp = 0;
      }
      Bytes next = make(s);
      l.send(next);
    }
  }
}

TEST(Vj, URGEndingGoesWholeSinceTheSpecialCasesKeepTheOldFlags) {
  Line l;
  Seg s;
  s.data = 100;
  s.flags = 0x30;
  s.urp = 50;
  l.send(make(s));
  s.seq += 100;
  s.flags = 0x10;
  ++s.id;
  EXPECT_EQ(l.send(make(s)), Type::UncompressedTcp);
}

TEST(Vj, ALostPacketIsRecoveredByTheRetransmissionThatGoesWhole) {
  Line l;
  Seg s;
  s.data = 100;
  l.send(make(s));
  std::vector<Bytes> sent;
  for (int i = 0; i < 4; ++i) {
    s.seq += 100;
    ++s.id;
    Bytes p = make(s);
    Bytes out;
    ASSERT_EQ(l.c.compress(p.data(), p.size(), &out), Type::CompressedTcp);
    sent.push_back(out);
  }
  Bytes got;
  ASSERT_TRUE(l.d.decompress(Type::CompressedTcp, sent[0].data(), sent[0].size(), &got));
  // sent[1] is lost on the line: the framing saw the damage
  l.d.toss();
  EXPECT_FALSE(l.d.decompress(Type::CompressedTcp, sent[2].data(), sent[2].size(), &got));
  EXPECT_FALSE(l.d.decompress(Type::CompressedTcp, sent[3].data(), sent[3].size(), &got));
  EXPECT_EQ(l.d.counters().tossed, 2u);
  // TCP sends the lost segment again: its sequence went back, so it goes
  // whole and reloads the slot; the stream is compressed again after it.
  s.seq -= 200;
  ++s.id;
  EXPECT_EQ(l.send(make(s)), Type::UncompressedTcp);
  s.seq += 100;
  ++s.id;
  EXPECT_EQ(l.send(make(s)), Type::CompressedTcp);
}

TEST(Vj, ALossNobodySawRebuildsAWrongSegmentUntilTheRetransmission) {
  Line l;
  Seg s;
  s.data = 100;
  l.send(make(s));
  Bytes lost, out, got;
  s.seq += 100;
  ++s.id;
  Bytes p1 = make(s);
  l.c.compress(p1.data(), p1.size(), &lost);
  s.seq += 50;  // not the special case: a delta relative to the lost one
  ++s.id;
  Bytes p2 = make(s);
  ASSERT_EQ(l.c.compress(p2.data(), p2.size(), &out), Type::CompressedTcp);
  ASSERT_TRUE(l.d.decompress(Type::CompressedTcp, out.data(), out.size(), &got));
  EXPECT_NE(got, p2) << "off by the lost segment: its TCP checksum fails at the receiver";
  s.seq -= 150;
  ++s.id;
  EXPECT_EQ(l.send(make(s)), Type::UncompressedTcp);
}

TEST(Vj, ConnectionsShareTheSlotsOldestOutFirst) {
  Line l(3);
  auto conn = [](int k) {
    Seg s;
    s.sport = std::uint16_t(2000 + k);
    return s;
  };
  std::vector<Seg> c = {conn(0), conn(1), conn(2), conn(3)};
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(l.send(make(c[std::size_t(k)])), Type::UncompressedTcp);
    EXPECT_EQ(l.sent[9], k) << "slots in turn: 0, 1, 2";
  }
  // Back to connection 0: compressed, naming its slot (the last one sent was 2).
  c[0].ack += 1;
  ++c[0].id;
  Bytes p = make(c[0]);
  ASSERT_EQ(l.send(p), Type::CompressedTcp);
  EXPECT_EQ(l.sent, header(vj::kNewA, 0, p, {1}));
  c[0].ack += 1;
  ++c[0].id;
  p = make(c[0]);
  l.send(p);
  EXPECT_EQ(l.sent, header(vj::kNewA, -1, p, {1})) << "the same slot again: left out";
  // A fourth connection takes the slot used longest ago: connection 1's.
  EXPECT_EQ(l.send(make(c[3])), Type::UncompressedTcp);
  EXPECT_EQ(l.sent[9], 1);
  c[1].ack += 1;
  ++c[1].id;
  EXPECT_EQ(l.send(make(c[1])), Type::UncompressedTcp) << "its slot is gone: whole again";
  EXPECT_EQ(l.c.counters().misses, 5u);
}

TEST(Vj, WithoutSlotCompressionEverySegmentNamesItsSlot) {
  Line l(16, false);
  Seg s;
  l.send(make(s));
  s.ack += 1;
  ++s.id;
  Bytes p = make(s);
  l.send(p);
  EXPECT_EQ(l.sent, header(vj::kNewA, 0, p, {1}));
}

TEST(Vj, TheDecompressorRefusesWhatItCannotRebuild) {
  Seg s;
  Bytes whole = make(s);
  struct Case {
    const char* what;
    Type type;
    Bytes packet;
  } cases[] = {
      {"a slot never loaded", Type::CompressedTcp, {0xC4, 0x05, 0x12, 0x34, 0x01}},
      {"a slot beyond the table", Type::CompressedTcp, {0xC4, 0x10, 0x12, 0x34, 0x01}},
      {"no slot named yet", Type::CompressedTcp, {0x84, 0x12, 0x34, 0x01}},
      {"cut short", Type::CompressedTcp, {0xC4}},
      {"an uncompressed one too short", Type::UncompressedTcp,
       Bytes(whole.begin(), whole.begin() + 30)},
      {"an uncompressed one with slot 16", Type::UncompressedTcp,
       [&] { Bytes b = whole; b[9] = 16; return b; }()},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Decompressor d;
    Bytes got;
    EXPECT_FALSE(d.decompress(k.type, k.packet.data(), k.packet.size(), &got));
  }
  // A loaded slot, then a compressed packet whose delta is cut off: dropped,
  // and the ones after it too until the slot is named again.
  Line l;
  l.send(whole);
  Bytes got;
  Bytes cut = {0x84, 0x12, 0x34, 0x00, 0x01};  // the three-byte delta cut at two
  EXPECT_FALSE(l.d.decompress(Type::CompressedTcp, cut.data(), cut.size(), &got));
  Bytes next = {0x84, 0x12, 0x34, 0x01};
  EXPECT_FALSE(l.d.decompress(Type::CompressedTcp, next.data(), next.size(), &got));
  Bytes named = {0xC4, 0x00, 0x12, 0x34, 0x01};
  EXPECT_TRUE(l.d.decompress(Type::CompressedTcp, named.data(), named.size(), &got));
}

TEST(Vj, CslipMarksTheTypeInTheFirstByte) {
  Line l;
  Seg s;
  Bytes p = make(s);
  Bytes out;
  ASSERT_EQ(l.c.compress(p.data(), p.size(), &out), Type::UncompressedTcp);
  vj::mark_for_slip(Type::UncompressedTcp, &out);
  EXPECT_EQ(out[0], 0x75);
  EXPECT_EQ(vj::slip_type(out[0]), Type::UncompressedTcp);
  EXPECT_EQ(vj::slip_type(0x45), Type::Ip);
  EXPECT_EQ(vj::slip_type(0x8B), Type::CompressedTcp);
  Bytes got;
  ASSERT_TRUE(l.d.decompress(Type::UncompressedTcp, out.data(), out.size(), &got));
  EXPECT_EQ(got, p);
}

}  // namespace
