// The HDLC-like framing: FCS-16, escapes, the control-character maps, and
// what the receiver does with damaged or foreign bytes.
#include <gtest/gtest.h>

#include <string>

#include "framing.h"

namespace {

using resident::ppp::Bytes;
using resident::ppp::Deframer;
using resident::ppp::encode_frame;
using resident::ppp::fcs16;
using resident::ppp::FrameCounters;

Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes framed(const Bytes& content, std::uint32_t accm = 0xFFFFFFFF) {
  Bytes out;
  encode_frame(content.data(), content.size(), accm, out);
  return out;
}
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PppFcs, KnownVectors) {
  // The X.25 check value of "123456789" and the FCS of an empty frame.
  Bytes digits = B("123456789");
  EXPECT_EQ(std::uint16_t(~fcs16(0xFFFF, digits.data(), digits.size())), 0x906E);
  EXPECT_EQ(std::uint16_t(~fcs16(0xFFFF, nullptr, 0)), 0x0000);
  // A frame followed by its FCS, least significant octet first, leaves the
  // good remainder.
  Bytes with_fcs = digits + Bytes{0x6E, 0x90};
  EXPECT_EQ(fcs16(0xFFFF, with_fcs.data(), with_fcs.size()), 0xF0B8);
  // The frame as it goes on the line: nothing to escape, FCS low byte first.
  EXPECT_EQ(framed(digits, 0), (Bytes{0x7E} + digits + Bytes{0x6E, 0x90, 0x7E}));
}

TEST(PppFraming, EscapesFollowTheMap) {
  struct Case {
    const char* name;
    Bytes content;
    std::uint32_t accm;
    Bytes body;  // what follows the opening flag, up to the FCS
  } cases[] = {
      {"flag and escape always", {0x7E, 0x7D, 0x41}, 0, {0x7D, 0x5E, 0x7D, 0x5D, 0x41}},
      {"every control byte by default", {0x00, 0x11, 0x1F, 0x20}, 0xFFFFFFFF,
       {0x7D, 0x20, 0x7D, 0x31, 0x7D, 0x3F, 0x20}},
      {"map 0 leaves control bytes", {0x00, 0x11, 0x1F}, 0, {0x00, 0x11, 0x1F}},
      {"only the flagged ones (XON, XOFF)", {0x11, 0x12, 0x13}, 0x000A0000,
       {0x7D, 0x31, 0x12, 0x7D, 0x33}},
      {"bytes above 0x1F never by the map", {0x80, 0x9E, 0xFF}, 0xFFFFFFFF, {0x80, 0x9E, 0xFF}},
  };
  for (const Case& c : cases) {
    Bytes out = framed(c.content, c.accm);
    ASSERT_GE(out.size(), c.body.size() + 4) << c.name;
    EXPECT_EQ(out.front(), 0x7E) << c.name;
    EXPECT_EQ(out.back(), 0x7E) << c.name;
    EXPECT_EQ(Bytes(out.begin() + 1, out.begin() + 1 + long(c.body.size())), c.body) << c.name;
  }
  // The FCS is escaped like the data: a content whose FCS holds a flag byte.
  bool found = false;
  for (unsigned v = 0; v < 65536 && !found; ++v) {
    Bytes content{std::uint8_t(v >> 8), std::uint8_t(v)};
    std::uint16_t fcs = std::uint16_t(~fcs16(0xFFFF, content.data(), 2));
    if ((fcs & 0xFF) != 0x7E && (fcs >> 8) != 0x7E) continue;
    found = true;
    Bytes out = framed(content, 0);
    for (std::size_t i = 1; i + 1 < out.size(); ++i) EXPECT_NE(out[i], 0x7E) << "content " << v;
  }
  EXPECT_TRUE(found);
}

TEST(PppFraming, EveryByteValueSurvivesBothMapsByteByByte) {
  Bytes content;
  for (int i = 0; i < 256; ++i) content.push_back(std::uint8_t(i));
  for (std::uint32_t accm : {0u, 0xFFFFFFFFu}) {
    std::vector<Bytes> got;
    Deframer d(1600, [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); });
    d.set_accm(0);  // the sender's map may leave control bytes bare
    Bytes line = framed(content, accm) + framed(B("second"), accm);
    for (std::uint8_t b : line) d.input(&b, 1);
    ASSERT_EQ(got.size(), 2u) << accm;
    EXPECT_EQ(got[0], content);
    EXPECT_EQ(got[1], B("second"));
  }
}

TEST(PppDeframer, DropsAndCountsWhatIsNotAGoodFrame) {
  Bytes a = B("\xC0\x21 frame A"), b = B("\x80\x21 frame B");
  Bytes damaged = framed(a);
  damaged[4] ^= 0x01;
  Bytes with_xon = framed(a);
  with_xon.insert(with_xon.begin() + 3, {0x11, 0x13});  // a modem's flow control inside a frame
  Bytes open_ended = framed(a);
  open_ended.pop_back();  // frames may share one flag
  struct Case {
    const char* name;
    Bytes line;
    std::uint32_t accm;
    std::vector<Bytes> frames;
    FrameCounters want;
  } cases[] = {
      {"banner before the first flag", B("CONNECT 115200\r\n") + framed(a), 0xFFFFFFFF, {a},
       {1, 0, 0, 0, 0, 16}},
      {"bad FCS, then a good frame", damaged + framed(b), 0xFFFFFFFF, {b}, {1, 1, 0, 0, 0, 0}},
      {"runt", Bytes{0x7E, 0x41, 0x42, 0x43, 0x7E} + framed(b), 0xFFFFFFFF, {b}, {1, 0, 1, 0, 0, 0}},
      {"idle flags are no frames", Bytes{0x7E, 0x7E, 0x7E} + framed(a) + Bytes{0x7E, 0x7E}, 0xFFFFFFFF, {a},
       {1, 0, 0, 0, 0, 0}},
      {"abort sequence", Bytes{0x7E, 0x41, 0x42, 0x43, 0x44, 0x7D, 0x7E} + framed(b), 0xFFFFFFFF, {b},
       {1, 0, 0, 0, 1, 0}},
      {"oversize, then a good frame", Bytes{0x7E} + Bytes(40, 0x55) + framed(a), 0xFFFFFFFF, {a},
       {1, 0, 0, 1, 0, 17}},
      {"bare XON/XOFF dropped by the default map", with_xon, 0xFFFFFFFF, {a}, {1, 0, 0, 0, 0, 0}},
      {"bare XON/XOFF kept (and fatal) with map 0", with_xon, 0, {}, {0, 1, 0, 0, 0, 0}},
      {"one flag between two frames", open_ended + framed(b), 0xFFFFFFFF, {a, b}, {2, 0, 0, 0, 0, 0}},
      {"garbage between frames", framed(a) + B("NO CARRIER") + framed(b), 0xFFFFFFFF, {a, b},
       {2, 1, 0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<Bytes> got;
    Deframer d(20, [&](const std::uint8_t* p, std::size_t n) { got.emplace_back(p, p + n); });
    d.set_accm(c.accm);
    d.input(c.line.data(), c.line.size());
    EXPECT_EQ(got, c.frames) << c.name;
    const FrameCounters& k = d.counters();
    EXPECT_EQ(k.frames, c.want.frames) << c.name;
    EXPECT_EQ(k.fcs_errors, c.want.fcs_errors) << c.name;
    EXPECT_EQ(k.runts, c.want.runts) << c.name;
    EXPECT_EQ(k.oversize, c.want.oversize) << c.name;
    EXPECT_EQ(k.aborts, c.want.aborts) << c.name;
    EXPECT_EQ(k.garbage, c.want.garbage) << c.name;
  }
}

}  // namespace
