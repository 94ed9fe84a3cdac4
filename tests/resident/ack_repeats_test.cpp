// The interface holds back an empty ACK that repeats the last one into a
// shut window: two TCPs with both windows shut otherwise answer each
// other's ACKs for ever. Everything else goes out as the engine sent it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ack_repeats.h"
#include "byte_vector.h"

namespace {

using namespace std::chrono_literals;

struct Seg {
  std::uint8_t dst = 2;  // 10.0.2.x
  std::uint16_t sport = 7, dport = 40000;
  std::uint32_t seq = 1001, ack = 5001;
  std::uint8_t flags = 0x10;  // ACK
  std::uint16_t window = 0;
  std::size_t data = 0;
};

// The IPv4 packet as the engine sends it (checksums play no part).
Bytes packet(const Seg& s) {
  Bytes p(40 + s.data, 0);
  p[0] = 0x45;
  put16(p, 2, std::uint32_t(p.size()));
  p[6] = 0x40;  // don't fragment
  p[8] = 64;
  p[9] = 6;
  put32(p, 12, 0x0A00020F);
  put32(p, 16, 0x0A000200u | s.dst);
  put16(p, 20, s.sport);
  put16(p, 22, s.dport);
  put32(p, 24, s.seq);
  put32(p, 28, s.ack);
  p[32] = 0x50;
  p[33] = s.flags;
  put16(p, 34, s.window);
  return p;
}

struct Case {
  const char* name;
  Seg first;
  std::vector<Seg> between;  // sent at once after the first
  std::chrono::milliseconds later;
  Seg again;
  bool held;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AckRepeatsTest : public ::testing::TestWithParam<Case> {};

TEST_P(AckRepeatsTest, HoldsBackOnlyARepeatIntoAShutWindow) {
  const Case& c = GetParam();
  resident::AckRepeats acks;
  auto t = resident::Clock::now();
  Bytes first = packet(c.first);
  EXPECT_FALSE(acks.hold_back(first.data(), first.size(), t)) << "the first always goes";
  for (const Seg& s : c.between) {
    Bytes b = packet(s);
    EXPECT_FALSE(acks.hold_back(b.data(), b.size(), t));
  }
  Bytes again = packet(c.again);
  EXPECT_EQ(acks.hold_back(again.data(), again.size(), t + c.later), c.held);
}

const Seg kAck{};
Seg with(Seg s, void (*f)(Seg&)) {
  f(s);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Segments, AckRepeatsTest,
    ::testing::Values(
        Case{"RepeatAtOnce", kAck, {}, 0ms, kAck, true},
        Case{"RepeatJustBeforeTheInterval", kAck, {}, 499ms, kAck, true},
        Case{"RepeatAfterTheInterval", kAck, {}, 500ms, kAck, false},
        // duplicate ACKs into an open window ask for a fast retransmission
        Case{"OpenWindow", with(kAck, [](Seg& s) { s.window = 100; }), {}, 0ms,
             with(kAck, [](Seg& s) { s.window = 100; }), false},
        Case{"NewAckNumber", kAck, {}, 0ms, with(kAck, [](Seg& s) { s.ack += 1; }), false},
        Case{"NewSequence", kAck, {}, 0ms, with(kAck, [](Seg& s) { s.seq += 1; }), false},
        Case{"OtherFlow", kAck, {}, 0ms, with(kAck, [](Seg& s) { s.dport += 1; }), false},
        Case{"OtherHost", kAck, {}, 0ms, with(kAck, [](Seg& s) { s.dst = 3; }), false},
        Case{"DataBetween", kAck, {with(kAck, [](Seg& s) { s.data = 1; })}, 0ms, kAck, false},
        Case{"WindowUpdateBetween", kAck, {with(kAck, [](Seg& s) { s.window = 100; })}, 0ms, kAck,
             false},
        Case{"OtherFlowBetween", kAck, {with(kAck, [](Seg& s) { s.dport += 1; })}, 0ms, kAck, true},
        Case{"FinRepeated", with(kAck, [](Seg& s) { s.flags = 0x11; }), {}, 0ms,
             with(kAck, [](Seg& s) { s.flags = 0x11; }), false},
        Case{"DataRepeated", with(kAck, [](Seg& s) { s.data = 1; }), {}, 0ms,
             with(kAck, [](Seg& s) { s.data = 1; }), false}),
    [](const auto& info) { return std::string(info.param.name); });

// A repeat held back does not move the interval on: one goes every 500 ms.
TEST(AckRepeats, OneRepeatGoesPerInterval) {
  resident::AckRepeats acks;
  Bytes p = packet(kAck);
  auto t = resident::Clock::now();
  int sent = 0;
  for (auto at = 0ms; at < 1600ms; at += 50ms)
    if (!acks.hold_back(p.data(), p.size(), t + at)) ++sent;
  EXPECT_EQ(sent, 4);  // at 0, 500, 1000 and 1500 ms
}

}  // namespace
