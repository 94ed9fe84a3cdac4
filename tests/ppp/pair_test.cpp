// Two engines on one line: each is the other's peer.
#include <gtest/gtest.h>

#include "peer.h"

namespace {

using namespace ppp_test;

// Connects two engines so that each negotiates with the other, without any scripted answers. A
// Side keeps what its engine wrote in out, along with the packets and events it reported.
// PppPair::run() carries those bytes across and moves the shared clock only when both directions
// are empty. Tests start both engines, run until a condition holds, and then compare what the two
// sides recorded.
struct Side {
  // The callbacks hold this, so a Side has to stay where it was built.
  explicit Side(Config c)
      : engine(c, Events{[this](const std::uint8_t* p, std::size_t n) { out.insert(out.end(), p, p + n); },
                         [this](const std::uint8_t* p, std::size_t n) { ip_in.emplace_back(p, p + n); },
                         [this](const LinkInfo& i) { ups.push_back(i); },
                         [this](Reason r, const std::string&) { downs.push_back(r); }, nullptr}) {}
  Bytes out;
  std::vector<Bytes> ip_in;
  std::vector<LinkInfo> ups;
  std::vector<Reason> downs;
  // Declared last, so that the containers its callbacks fill exist before it and outlive it.
  Engine engine;
};

class PppPair : public ::testing::Test {
 protected:
  // Carries what each side wrote to the other, in pieces of `chunk` bytes,
  // and runs the clock to the next deadline when the line is quiet.
  void run(Side& a, Side& b, std::function<bool()> done, std::size_t chunk = 7) {
    // The bound ends a run whose condition never comes true; run() reports nothing then, so
    // callers check the outcome themselves.
    for (int i = 0; i < 5000 && !done(); ++i) {
      if (a.out.empty() && b.out.empty()) {
        auto da = a.engine.deadline(), db = b.engine.deadline();
        if (!da && !db) return;
        // Takes the earlier deadline, or the one that exists. With both missing, the line above
        // has already returned.
        now = (!db || (da && *da < *db)) ? *da : *db;
        a.engine.tick(now);
        b.engine.tick(now);
        continue;
      }
      for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
        // Small pieces cut frames at arbitrary places, so the receiver has to put them together
        // over several calls.
        std::size_t n = std::min(chunk, from->out.size());
        Bytes piece(from->out.begin(), from->out.begin() + long(n));
        from->out.erase(from->out.begin(), from->out.begin() + long(n));
        if (n) to->engine.line_in(piece.data(), n, now);
      }
    }
  }
  Time now = Time{} + std::chrono::hours(1);
};

// The two sides of a test get different seeds, since equal magic numbers are LCP's sign of a
// looped line.
Config side(std::uint32_t seed, std::uint32_t our_ip) {
  Config c;
  c.seed = seed;
  c.our_ip = our_ip;
  return c;
}

TEST_F(PppPair, ComeUpCarryIpAndEndCleanly) {
  Side a(side(1, ip(10, 0, 2, 15))), b(side(2, ip(10, 0, 2, 2)));
  a.engine.start(now);
  b.engine.start(now);
  Time t0 = now;
  run(a, b, [&] { return !a.ups.empty() && !b.ups.empty(); });
  ASSERT_EQ(a.ups.size(), 1u);
  ASSERT_EQ(b.ups.size(), 1u);
  EXPECT_EQ(now, t0) << "no restart timer was needed";
  EXPECT_EQ(a.ups[0].our_ip, ip(10, 0, 2, 15));
  EXPECT_EQ(a.ups[0].peer_ip, ip(10, 0, 2, 2));
  EXPECT_EQ(b.ups[0].peer_ip, ip(10, 0, 2, 15));

  // Every byte value, at the largest size the peer takes, both ways.
  Bytes big(1500);
  // 7 is odd, so 256 steps go through all byte values; the 0 overwritten at index 0 comes again at
  // 256.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = std::uint8_t(i * 7);
  big[0] = 0x45;
  ASSERT_TRUE(a.engine.send_ip(big.data(), big.size(), now));
  Bytes too_big(1501, 0x45);
  EXPECT_FALSE(a.engine.send_ip(too_big.data(), too_big.size(), now));
  ASSERT_TRUE(b.engine.send_ip(big.data(), 20, now));
  run(a, b, [&] { return !b.ip_in.empty() && !a.ip_in.empty(); }, 64);
  ASSERT_EQ(b.ip_in.size(), 1u);
  EXPECT_EQ(b.ip_in[0], big);
  ASSERT_EQ(a.ip_in.size(), 1u);
  EXPECT_EQ(a.ip_in[0], Bytes(big.begin(), big.begin() + 20));
  // ACCM 0 both ways: the 1500 bytes cost little more than themselves.
  EXPECT_EQ(a.engine.counters().frames.fcs_errors + b.engine.counters().frames.fcs_errors, 0u);

  a.engine.stop(now);
  // The condition is never true, so this runs until the line is quiet and neither engine has a
  // timer.
  run(a, b, [] { return false; });
  ASSERT_EQ(a.downs, std::vector<Reason>{Reason::closed});
  ASSERT_EQ(b.downs, std::vector<Reason>{Reason::peer_terminated});
  EXPECT_EQ(a.engine.phase(), Phase::dead);
  EXPECT_EQ(b.engine.phase(), Phase::dead);
  EXPECT_FALSE(a.engine.deadline());
  EXPECT_FALSE(b.engine.deadline());
}

TEST_F(PppPair, ASideWithoutAnAddressGetsTheDefaultPeerAddress) {
  Side a(side(3, ip(10, 0, 2, 15))), b(side(4, 0));
  a.engine.start(now);
  b.engine.start(now);
  run(a, b, [&] { return !a.ups.empty() && !b.ups.empty(); });
  ASSERT_EQ(a.ups.size(), 1u);
  ASSERT_EQ(b.ups.size(), 1u);
  EXPECT_EQ(b.ups[0].our_ip, ip(10, 0, 2, 2));
  EXPECT_EQ(a.ups[0].peer_ip, ip(10, 0, 2, 2));
}

TEST_F(PppPair, KeepAliveHoldsWhileBothAnswer) {
  Config ca = side(5, ip(10, 0, 2, 15)), cb = side(6, ip(10, 0, 2, 2));
  ca.echo_interval = cb.echo_interval = 1s;
  Side a(ca), b(cb);
  a.engine.start(now);
  b.engine.start(now);
  Time end = now + 60s;
  run(a, b, [&] { return now >= end; });
  // Shows that the minute really passed and run() did not stop early.
  EXPECT_GE(now, end);
  EXPECT_TRUE(a.downs.empty());
  EXPECT_TRUE(b.downs.empty());
  EXPECT_TRUE(a.engine.ip_up());
}

}  // namespace
