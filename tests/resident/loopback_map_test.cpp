// Packets from 127/8 shown to the engine under the gateway's address and
// their answers sent back to where they came from, checksums intact.
#include <gtest/gtest.h>

#include <vector>

#include "loopback_map.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Adds n bytes as big-endian 16-bit words to s, so a sum can be carried on over several ranges. An
// odd last byte counts as the high half of a word padded with zero, as the 5-byte payload needs.
// Carries pile up in the upper half until fold().
std::uint32_t sum16(const Bytes& b, std::size_t from, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i < n; i += 2)
    s += std::uint32_t(b[from + i] << 8 | (i + 1 < n ? b[from + i + 1] : 0));
  return s;
}
std::uint16_t fold(std::uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return std::uint16_t(s);
}
// Whether the IP header's and the TCP/UDP checksums hold.
bool sums_hold(const Bytes& p) {
  // Summed with its own checksum in place, an intact header folds to 0xFFFF. The 20 bytes assume a
  // header without options, as packet() builds it.
  if (fold(sum16(p, 0, 20)) != 0xFFFF) return false;
  if (p[9] != 6 && p[9] != 17) return true;
  std::size_t off = p[9] == 6 ? 16 : 6;
  if (p[9] == 17 && p[20 + off] == 0 && p[21 + off] == 0) return true;  // none
  // The pseudo-header: both addresses, the protocol and the length of the TCP or UDP part. This is
  // why rewriting an address also changes that checksum.
  std::uint32_t s = sum16(p, 12, 8) + p[9] + std::uint32_t(p.size() - 20);
  return fold(sum16(p, 20, p.size() - 20, s)) == 0xFFFF;
}
// A packet from src to dst (last bytes of 127.0.0.x / 10.0.2.x) with ports.
Bytes packet(std::uint8_t proto, const std::uint8_t src[4], const std::uint8_t dst[4],
             std::uint16_t sport, std::uint16_t dport, bool udp_sum = true, bool fragment = false) {
  // 0x20 sets the more-fragments flag at offset 0. Length and checksum stay zero until the packet
  // is complete.
  Bytes p = {0x45, 0, 0, 0, 0, 1, std::uint8_t(fragment ? 0x20 : 0), 0, 64, proto, 0, 0};
  p.reserve(48);  // GCC 12 at -O3 misreads the growth
  p.insert(p.end(), src, src + 4);
  p.insert(p.end(), dst, dst + 4);
  Bytes l4(proto == 6 ? 20 : 8, 0);
  l4[0] = std::uint8_t(sport >> 8);
  l4[1] = std::uint8_t(sport);
  l4[2] = std::uint8_t(dport >> 8);
  l4[3] = std::uint8_t(dport);
  if (proto == 6) l4[12] = 0x50;
  else l4[5] = 8 + 5;
  p.insert(p.end(), l4.begin(), l4.end());
  for (char c : std::string("hello")) p.push_back(std::uint8_t(c));
  // The low byte is enough: the longest packet here is 20 + 20 + 5 = 45 bytes.
  p[3] = std::uint8_t(p.size());
  // Must come after the length is set and while the checksum field is still zero.
  std::uint16_t h = std::uint16_t(~fold(sum16(p, 0, 20)));
  p[10] = std::uint8_t(h >> 8);
  p[11] = std::uint8_t(h);
  if (proto == 6 || udp_sum) {
    std::size_t off = 20 + (proto == 6 ? 16 : 6);
    std::uint32_t s = sum16(p, 12, 8) + proto + std::uint32_t(p.size() - 20);
    std::uint16_t c = std::uint16_t(~fold(sum16(p, 20, p.size() - 20, s)));
    // Zero in a UDP header means no checksum, so a computed zero goes out as its ones' complement
    // equal, 0xFFFF.
    if (proto == 17 && c == 0) c = 0xFFFF;
    p[off] = std::uint8_t(c >> 8);
    p[off + 1] = std::uint8_t(c);
  }
  return p;
}

const std::uint8_t kLoop[4] = {127, 0, 0, 1};
const std::uint8_t kLoop2[4] = {127, 9, 8, 7};
const std::uint8_t kGuest[4] = {10, 0, 2, 15};
const std::uint8_t kGateway[4] = {10, 0, 2, 2};

TEST(LoopbackMap, MapsTcpAndUdpFromLoopbackAndTheAnswersBack) {
  struct Case {
    const char* name;
    std::uint8_t proto;
    const std::uint8_t* src;
    bool udp_sum;
  } cases[] = {{"tcp", 6, kLoop, true}, {"udp", 17, kLoop2, true}, {"udp without a sum", 17, kLoop, false}};
  for (const Case& c : cases) {
    resident::LoopbackMap m;
    m.set_stand_in(0x0A000202);
    Bytes in = packet(c.proto, c.src, kGuest, 40000, 7, c.udp_sum);
    ASSERT_TRUE(m.inbound(in.data(), in.size())) << c.name;
    EXPECT_EQ(Bytes(in.begin() + 12, in.begin() + 16), Bytes(kGateway, kGateway + 4)) << c.name;
    EXPECT_TRUE(sums_hold(in)) << c.name;
    if (!c.udp_sum) {
      EXPECT_EQ(in[26] | in[27], 0) << "still none";
    }

    // Ports and direction reversed; it maps only because inbound() saw the packet above.
    Bytes answer = packet(c.proto, kGuest, kGateway, 7, 40000, c.udp_sum);
    ASSERT_TRUE(m.maps(answer.data(), answer.size())) << c.name;
    m.outbound(answer.data(), answer.size());
    EXPECT_EQ(Bytes(answer.begin() + 16, answer.begin() + 20), Bytes(c.src, c.src + 4)) << c.name;
    EXPECT_TRUE(sums_hold(answer)) << c.name;

    // the stack's own traffic to the gateway is left alone
    Bytes own = packet(c.proto, kGuest, kGateway, 7, 40001, c.udp_sum);
    EXPECT_FALSE(m.maps(own.data(), own.size())) << c.name;
  }
}

TEST(LoopbackMap, DropsFromLoopbackWhatItCannotMapAndPassesTheRest) {
  resident::LoopbackMap m;
  m.set_stand_in(0x0A000202);
  Bytes icmp = packet(1, kLoop, kGuest, 0, 0);
  EXPECT_FALSE(m.inbound(icmp.data(), icmp.size())) << "no ports to map an answer by";
  // A first fragment, so it does carry its ports, yet it is refused.
  Bytes frag = packet(6, kLoop, kGuest, 40000, 7, true, true);
  EXPECT_FALSE(m.inbound(frag.data(), frag.size())) << "a fragment";
  Bytes other = packet(6, kGateway, kGuest, 40000, 7);
  Bytes copy = other;
  EXPECT_TRUE(m.inbound(other.data(), other.size()));
  EXPECT_EQ(other, copy) << "not from loopback: untouched";
  // Neither the refused packets nor the one passed through left an entry.
  EXPECT_EQ(m.size(), 0u);
}

}  // namespace
