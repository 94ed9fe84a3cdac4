// ARP inspection on its own: a claim of our own address, a claim that
// would move a live neighbour, and a neighbour that really moved.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "eth_frames.h"
#include "links/arp_guard.h"

namespace {

using namespace std::chrono_literals;
using resident::links::ArpGuard;

constexpr eth::Mac kOurs{0x52, 0x54, 0x01, 0, 0, 1}, kGateway{0x52, 0x55, 10, 0, 2, 2},
    kRogue{0x02, 0xBA, 0xD0, 0, 0, 1}, kNewPc{0x52, 0x54, 0x01, 0, 0, 9};
constexpr eth::Ip4 kOurIp{10, 0, 2, 15}, kGatewayIp{10, 0, 2, 2};

// "ip is at mac", as a reply to us or an announcement to everyone.
eth::Frame claim(const eth::Mac& mac, const eth::Ip4& ip, bool broadcast = false) {
  // An announcement is an ARP request (operation 1) whose sender and target address are the same;
  // the other form is a reply (operation 2) sent to our station alone. The guard treats the two
  // differently when it learns neighbours.
  if (broadcast) return eth::arp(eth::kBroadcast, {1, mac, ip, {}, ip});
  return eth::arp(kOurs, {2, mac, ip, kOurs, kOurIp});
}

struct Guard {
  // A neighbour counts as live for 300 s after it was last heard, and a doubtful claim waits 1 s
  // for the old holder's answer.
  Guard() : g(actions(), 300s, 1s) {
    g.set_own({{0x0A00020F, kOurs}});
  }
  // The callbacks just record what the guard wants done. No probe reaches a network, so a test
  // plays the old holder's answer itself by calling pass().
  ArpGuard::Actions actions() {
    ArpGuard::Actions a;
    a.say = [this](const std::string& s) { said.push_back(s); };
    a.probe = [this](std::uint32_t ip) { probes.push_back(ip); };
    a.announce = [this](std::uint32_t ip) { announced.push_back(ip); };
    a.release = [this](const std::vector<std::uint8_t>& f) { released.push_back(f); };
    return a;
  }
  bool pass(const eth::Frame& f) { return g.pass(f.data(), f.size(), now); }
  // Time moves here and nowhere else, with a single tick at the end of the step.
  void advance(std::chrono::milliseconds d) {
    now += d;
    g.tick(now);
  }
  ArpGuard::Time now = ArpGuard::Clock::now();
  std::vector<std::string> said;
  std::vector<std::uint32_t> probes, announced;
  std::vector<eth::Frame> released;
  // Declared last, so that the vectors its callbacks fill are built before it and outlive it.
  ArpGuard g;
};

TEST(ArpGuard, AnotherStationClaimingOurAddressIsAConflictSaidOnce) {
  Guard t;
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(t.pass(claim(kRogue, kOurIp, i == 0)));
  EXPECT_TRUE(t.pass(claim(kOurs, kOurIp, true))) << "our own announcement come back";
  EXPECT_EQ(t.g.counts().conflicts, 3u);
  ASSERT_EQ(t.said.size(), 1u);
  EXPECT_EQ(t.said[0], "address conflict: 02:ba:d0:00:00:01 claims 10.0.2.15, which is ours; keeping it");
  EXPECT_EQ(t.announced, std::vector<std::uint32_t>{0x0A00020F}) << "defended once in 10 s";
  // Ten seconds after the first defence the next claim brings a second announcement.
  t.advance(10s);
  EXPECT_FALSE(t.pass(claim(kRogue, kOurIp)));
  EXPECT_EQ(t.announced.size(), 2u);
  // An ARP probe (sender 0.0.0.0) claims nothing.
  EXPECT_TRUE(t.pass(eth::arp(eth::kBroadcast, {1, kRogue, {0, 0, 0, 0}, {}, kOurIp})));
}

TEST(ArpGuard, AClaimThatWouldMoveALiveNeighbourWaitsForTheOldOnesAnswer) {
  Guard t;
  ASSERT_TRUE(t.pass(claim(kGateway, kGatewayIp))) << "the first answer is taken";
  t.advance(30s);
  EXPECT_FALSE(t.pass(claim(kRogue, kGatewayIp)));
  EXPECT_EQ(t.probes, std::vector<std::uint32_t>{0x0A000202}) << "the old one is asked";
  EXPECT_FALSE(t.pass(claim(kRogue, kGatewayIp, true)));
  EXPECT_EQ(t.probes.size(), 1u) << "once";
  EXPECT_TRUE(t.pass(claim(kGateway, kGatewayIp))) << "its answer";
  // Two seconds is past the 1 s wait, so a claim still held would have come out by now.
  t.advance(2s);
  EXPECT_TRUE(t.released.empty()) << "the claim was dropped";
  // It answered: the rogue's claims for the next while are dropped unasked.
  EXPECT_FALSE(t.pass(claim(kRogue, kGatewayIp)));
  EXPECT_EQ(t.probes.size(), 1u);
  t.advance(10s);
  EXPECT_FALSE(t.pass(claim(kRogue, kGatewayIp)));
  EXPECT_EQ(t.probes.size(), 2u) << "asked again after the quiet time";
  EXPECT_TRUE(t.pass(claim(kGateway, kGatewayIp)));
  // The four are two claims before the first answer, one in the quiet time and one after it.
  EXPECT_EQ(t.g.counts().held, 4u);
  EXPECT_EQ(t.g.counts().moved, 0u);
  ASSERT_EQ(t.said.size(), 1u);
  EXPECT_EQ(t.said[0], "02:ba:d0:00:00:01 claims 10.0.2.2, which 52:55:0a:00:02:02 holds; not "
                       "taken while that one answers");
}

TEST(ArpGuard, ANeighbourThatMovedIsFollowed) {
  struct Case {
    const char* name;
    std::chrono::seconds silent;  // since the old address was last heard
    bool at_once;                 // the claim passes without waiting
  } cases[] = {{"silent for its lifetime", 301s, true}, {"heard lately, no answer now", 10s, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guard t;
    const eth::Ip4 pc{10, 0, 2, 16};
    // A reply sent to us, not a broadcast, because an announcement would not make this station a
    // known neighbour.
    ASSERT_TRUE(t.pass(claim(kRogue, pc)));  // the PC before it restarted, answering us
    t.advance(c.silent);
    eth::Frame moved = claim(kNewPc, pc, true);
    EXPECT_EQ(t.pass(moved), c.at_once);
    if (!c.at_once) {
      t.advance(500ms);
      EXPECT_TRUE(t.released.empty());
      // 500 ms and 600 ms make 1100 ms, just past the 1 s wait.
      t.advance(600ms);
      ASSERT_EQ(t.released.size(), 1u) << "no answer within a second: the claim goes through";
      EXPECT_EQ(t.released[0], moved);
      EXPECT_EQ(t.g.counts().moved, 1u);
    }
    EXPECT_TRUE(t.pass(claim(kNewPc, pc))) << "the new one is the neighbour now";
    // With the move settled no claim is left waiting, so the guard asks for no further tick.
    EXPECT_FALSE(t.g.deadline());
  }
}

TEST(ArpGuard, AnAnnouncementToEveryoneIntroducesNoNeighbour) {
  Guard t;
  EXPECT_TRUE(t.pass(claim(kRogue, kGatewayIp, true)));
  EXPECT_TRUE(t.pass(claim(kGateway, kGatewayIp))) << "the first to answer us";
  EXPECT_FALSE(t.pass(claim(kRogue, kGatewayIp, true)));
  // Asking for our address introduces the asker.
  EXPECT_TRUE(t.pass(eth::arp(eth::kBroadcast, {1, kNewPc, {10, 0, 2, 16}, {}, kOurIp})));
  EXPECT_FALSE(t.pass(claim(kRogue, {10, 0, 2, 16})));
}

TEST(ArpGuard, OtherFramesPassAndKeepTheirSenderLive) {
  Guard t;
  ASSERT_TRUE(t.pass(claim(kGateway, kGatewayIp)));
  t.advance(299s);
  // The body is all zeros, so just the Ethernet source address can tie this frame to the gateway.
  // It comes 299 s after the ARP reply, 1 s before the lifetime ends; the rogue's claim at 399 s
  // then finds the gateway heard 100 s ago.
  eth::Frame ip = eth::header(kOurs, kGateway, eth::kIpv4);
  ip.resize(60);
  EXPECT_TRUE(t.pass(ip));
  t.advance(100s);
  EXPECT_FALSE(t.pass(claim(kRogue, kGatewayIp))) << "heard 100 s ago: live";
  // Ten bytes are fewer than the 14 of an Ethernet header, so there is no sender to read.
  EXPECT_TRUE(t.pass(eth::Frame(10, 0))) << "a runt is not ours to judge";
}

}  // namespace
