// SLIP framing: table cases for the decoder's edges, and round trips.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "slip_codec.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using resident::slip::Decoder;

Bytes bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// One decoder takes the whole input in pieces of `chunk` bytes, so its state must carry over from
// one feed to the next. `chunk` must not be 0, or the loop would never advance.
std::vector<Bytes> decode(Decoder& d, const Bytes& in, std::size_t chunk) {
  std::vector<Bytes> got;
  for (std::size_t i = 0; i < in.size(); i += chunk) {
    std::size_t n = std::min(chunk, in.size() - i);
    // Each packet is copied inside the callback, so the results don't depend on how long the
    // decoder's pointer stays valid.
    d.feed(in.data() + i, n, [&](const std::uint8_t* p, std::size_t k) { got.emplace_back(p, p + k); });
  }
  return got;
}

TEST(SlipCodec, EncodesWithAnEndBeforeAndAfterAndEscapes) {
  // Only 0xC0 and 0xDB are escaped; 0xDC and 0xDD have a meaning only after 0xDB. So the five
  // bytes of the last case become seven between the ENDs.
  struct Case {
    Bytes packet, frame;
  } cases[] = {
      {{}, {0xC0, 0xC0}},
      {{0x45, 0x00}, {0xC0, 0x45, 0x00, 0xC0}},
      {{0x01, 0xC0, 0xDB, 0xDC, 0xDD}, {0xC0, 0x01, 0xDB, 0xDC, 0xDB, 0xDD, 0xDC, 0xDD, 0xC0}},
  };
  for (const Case& c : cases) {
    Bytes out{0x99};  // appends
    // For the empty packet data() may be null, with a size of 0; two ENDs must still come out.
    resident::slip::encode(c.packet.data(), c.packet.size(), &out);
    Bytes want{0x99};
    want.insert(want.end(), c.frame.begin(), c.frame.end());
    EXPECT_EQ(out, want);
  }
}

TEST(SlipCodec, DecoderEdges) {
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> packets;
    // The brace lists below fill this by position, so reordering the counters' fields would shift
    // the expected numbers.
    resident::slip::DecoderCounters counts;
  } cases[] = {
      {"banner before the first END is dropped, never joined",
       [] {
         Bytes b = bytes("SLiRP Ready ...\r\n");
         b.insert(b.end(), {0xC0, 0x45, 0x01, 0xC0});
         return b;
       }(),
       {{0x45, 0x01}},
       {1, 0, 0, 0, 17}},
      {"text and no END: nothing", bytes("login: "), {}, {0, 0, 0, 0, 7}},
      {"a packet without the leading END is text", {0x45, 0x01, 0xC0, 0x45, 0x02, 0xC0},
       {{0x45, 0x02}}, {1, 0, 0, 0, 2}},
      {"back-to-back ENDs frame nothing", {0xC0, 0xC0, 0xC0, 0x01, 0xC0, 0xC0}, {{0x01}},
       {1, 0, 0, 0, 0}},
      {"escapes", {0xC0, 0xDB, 0xDC, 0x02, 0xDB, 0xDD, 0xC0}, {{0xC0, 0x02, 0xDB}}, {1, 0, 0, 0, 0}},
      {"a bad escape keeps the byte", {0xC0, 0xDB, 0x41, 0xC0}, {{0x41}}, {1, 0, 0, 1, 0}},
      {"an escape cut off by END drops the frame", {0xC0, 0x01, 0xDB, 0xC0, 0x02, 0xC0}, {{0x02}},
       {1, 0, 1, 0, 0}},
      {"the longest packet passes, a longer one is dropped to its END",
       {0xC0, 1, 2, 3, 4, 0xC0, 1, 2, 3, 4, 5, 6, 0xC0, 7, 0xC0}, {{1, 2, 3, 4}, {7}},
       {2, 1, 0, 0, 0}},
      {"an escaped END counts toward the limit", {0xC0, 1, 2, 3, 4, 0xDB, 0xDC, 0xC0}, {},
       {0, 1, 0, 0, 0}},
      {"an unfinished packet is held, not handed over", {0xC0, 0x01, 0x02}, {}, {0, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    // Chunks of 1 split each escape pair across two feeds. The last size passes the whole input in
    // one feed.
    for (std::size_t chunk : {std::size_t(1), std::size_t(3), c.in.size() + 1}) {
      // The limit of 4 is on decoded bytes: 1, 2, 3, 4 passes, while 1, 2, 3, 4 and an escaped END
      // make five and are dropped. A new decoder for each chunk size starts the counters at zero.
      Decoder d(4);
      EXPECT_EQ(decode(d, c.in, chunk), c.packets) << c.name << ", chunks of " << chunk;
      const auto& k = d.counters();
      EXPECT_EQ(k.packets, c.counts.packets) << c.name;
      EXPECT_EQ(k.oversize, c.counts.oversize) << c.name;
      EXPECT_EQ(k.bad_frames, c.counts.bad_frames) << c.name;
      EXPECT_EQ(k.bad_escapes, c.counts.bad_escapes) << c.name;
      EXPECT_EQ(k.text_bytes, c.counts.text_bytes) << c.name;
    }
  }
}

// An IPv4 packet with a right header checksum: 20 header bytes, then body.
// `claim` adds to the length its header says.
Bytes ipv4(const Bytes& body, int claim = 0) {
  Bytes p = {0x45, 0, 0, 0, 0, 1, 0, 0, 64, 17, 0, 0, 10, 0, 2, 2, 10, 0, 2, 15};
  // The claim goes in before the checksum is computed, so a wrong length still has a right
  // checksum and the two faults can be tested apart.
  std::size_t total = p.size() + body.size() + claim;
  p[2] = std::uint8_t(total >> 8);
  p[3] = std::uint8_t(total);
  std::uint32_t sum = 0;
  // Adds the header as ten big-endian 16-bit words, with the checksum field still zero. For a
  // 4-byte body the length is 0x0018 and the sum 0x9D3B; its complement, 0x62C4, is stored in
  // bytes 10 and 11.
  for (std::size_t i = 0; i < 20; i += 2) sum += (p[i] << 8) | p[i + 1];
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  p[10] = std::uint8_t(~sum >> 8);
  p[11] = std::uint8_t(~sum);
  p.resize(20 + body.size());  // (an insert here trips GCC's -Warray-bounds at -O2)
  std::copy(body.begin(), body.end(), p.begin() + 20);
  return p;
}

// A server that ends packets with END but never starts one: its first
// packet comes glued to its banner and is taken only when it is whole.
TEST(SlipCodec, TakesTheWholePacketAtTheEndOfTheBannerAndNothingElse) {
  // The body holds an END and an escape byte, so the packet's 24 bytes take 26 on the line, and
  // the decoder must unescape them before the header's length can match.
  const Bytes packet = ipv4({0xC0, 'h', 'i', 0xDB});
  // Escaped, with the END after it only.
  auto framed = [](const Bytes& p) {
    Bytes f;
    resident::slip::encode(p.data(), p.size(), &f);
    // `f` started empty, so its first byte is the END that encode puts before the packet.
    f.erase(f.begin());
    return f;
  };
  const Bytes escaped = framed(packet);
  auto with = [](Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  Bytes bad_sum = packet;
  bad_sum[10] ^= 1;
  // The header claims 25 bytes where 24 stand before the END.
  Bytes too_long = ipv4({0xC0, 'h', 'i', 0xDB}, 1);
  Bytes banner = bytes("Entering SLIP mode.\r\nE");  // 'E' reads as a header's first byte
  struct Case {
    const char* name;
    Bytes in;
    std::vector<Bytes> packets;
    std::uint64_t text_bytes;
  } cases[] = {
      {"after the banner", with(banner, escaped), {packet}, banner.size()},
      {"alone", escaped, {packet}, 0},
      {"after more text than a packet holds", with(Bytes(3000, 'x'), escaped), {packet}, 3000},
      {"a bad header checksum: text", with(banner, framed(bad_sum)), {}, 0},
      {"a length past the start of the text: text", with(banner, framed(too_long)), {}, 0},
      {"a length short of the END: text", with(banner, framed(with(packet, {'z'}))), {}, 0},
  };
  for (const Case& c : cases) {
    Bytes line = c.in;
    Bytes next = ipv4({'2'});
    // A well-framed packet follows each case, so the rejected ones also show that the decoder
    // recovers at the next END.
    resident::slip::encode(next.data(), next.size(), &line);
    std::vector<Bytes> want = c.packets;
    want.push_back(next);
    for (std::size_t chunk : {std::size_t(1), std::size_t(5), line.size()}) {
      // The case with 3000 bytes of text runs past this limit before its packet begins, so the
      // text must not use up the packet's room.
      Decoder d(1500);
      EXPECT_EQ(decode(d, line, chunk), want) << c.name << ", chunks of " << chunk;
      // Compared with the case's own packets, not `want`: `next` has its own leading END and must
      // not count as taken from text.
      EXPECT_EQ(d.counters().after_text, c.packets.size()) << c.name;
      // The rejected cases give no expected text count; their 0 in the table is only a filler.
      if (!c.packets.empty()) {
        EXPECT_EQ(d.counters().text_bytes, c.text_bytes) << c.name;
      }
    }
  }
}

// A sender that never starts a packet with END leaves an idle line's noise
// glued to the next packet: the whole packet at the frame's end is taken,
// the noise before it counted and dropped.
TEST(SlipCodec, TakesTheWholePacketAtTheEndOfANoisyFrame) {
  const Bytes a = ipv4({'a', 0xC0, 'a'}), b = ipv4({'b', 'b'});
  auto frame = [](const Bytes& content) {  // END, the bytes escaped, END
    Bytes f;
    resident::slip::encode(content.data(), content.size(), &f);
    return f;
  };
  auto with = [](Bytes head, const Bytes& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  Bytes bad_sum = b;
  bad_sum[10] ^= 1;
  const Bytes noise = {0x17, 0x45, 0x00, 0xDB, 0xFF};  // 0x45: reads as a header's first byte
  struct Case {
    const char* name;
    Bytes content;                   // between two ENDs
    std::vector<Bytes> packets;
    // `after_noise` is 1 also where two joined packets are split with no noise between them, so it
    // can't be derived from `noise`.
    std::uint64_t noise, after_noise;
  } cases[] = {
      {"a packet alone", a, {a}, 0, 0},
      {"noise before a packet", with(noise, b), {b}, 5, 1},
      {"one byte of noise", with({0x45}, a), {a}, 1, 1},
      {"two packets a lost END joined", with(a, b), {a, b}, 0, 1},
      {"two packets and noise between", with(with(a, noise), b), {a, b}, 5, 1},
      {"a packet with a bad header checksum: as it came", with(noise, bad_sum),
       {with(noise, bad_sum)}, 0, 0},
      {"a packet and a byte after it: as it came", with(a, {'z'}), {with(a, {'z'})}, 0, 0},
      {"noise alone: as it came", noise, {noise}, 0, 0},
  };
  for (const Case& c : cases) {
    Bytes line = frame(c.content);
    for (std::size_t chunk : {std::size_t(1), std::size_t(4), line.size()}) {
      Decoder d(1500);
      EXPECT_EQ(decode(d, line, chunk), c.packets) << c.name << ", chunks of " << chunk;
      EXPECT_EQ(d.counters().noise_bytes, c.noise) << c.name;
      EXPECT_EQ(d.counters().after_noise, c.after_noise) << c.name;
      // A frame that is split counts once for each packet handed over, so the joined pair gives 2.
      EXPECT_EQ(d.counters().packets, c.packets.size()) << c.name;
    }
  }
  // A packet of the longest size the link takes, with noise before it: the
  // frame is longer than the limit, the packet is not.
  Decoder d(b.size());
  // The limit is 22, the size of `b`. The frame holds 27 bytes with the noise, yet the packet at
  // its end just fits.
  EXPECT_EQ(decode(d, frame(with(noise, b)), 3), std::vector<Bytes>{b});
  // `a` has 23 bytes, one over the limit, so nothing comes out. The same decoder is used again, so
  // the single oversize below also shows that the frame before was not counted as one.
  EXPECT_EQ(decode(d, frame(with(noise, a)), 3), std::vector<Bytes>{}) << a.size() << " > limit";
  EXPECT_EQ(d.counters().oversize, 1u);
}

TEST(SlipCodec, RoundTripOfEveryByteValueInAnySplit) {
  std::vector<Bytes> packets;
  for (int len : {1, 2, 255, 1500}) {
    Bytes p;
    // 37 is odd, so 256 steps in a row give each byte value once; the 1500-byte packet therefore
    // holds them all, END and escape included.
    for (int i = 0; i < len; ++i) p.push_back(std::uint8_t((i * 37 + len) % 256));
    packets.push_back(p);
  }
  // The worst case for growth: each byte becomes two, so 300 bytes take 600 between the ENDs.
  packets.push_back(Bytes(300, 0xC0));
  packets.push_back(Bytes(300, 0xDB));
  Bytes line = bytes("banner\r\n");
  for (const Bytes& p : packets) resident::slip::encode(p.data(), p.size(), &line);
  for (std::size_t chunk : {std::size_t(1), std::size_t(7), line.size()}) {
    Decoder d(1500);
    EXPECT_EQ(decode(d, line, chunk), packets) << "chunks of " << chunk;
  }
  Decoder d(1500);
  // Run only to leave the decoder past its last END, where further bytes would be held as the
  // start of a packet; the packets are not needed.
  decode(d, line, line.size());
  d.reset();
  EXPECT_EQ(decode(d, bytes("again"), 1).size(), 0u);
  // The counters survive the reset: 8 bytes of banner from before it and the 5 of "again" after
  // it.
  EXPECT_EQ(d.counters().text_bytes, 8u + 5u) << "after reset, text until the next END";
}

}  // namespace
