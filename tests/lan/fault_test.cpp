// 4 MiB through echo_server across two switches joined by a faulty wire
// (5% loss, 30 ms +- 10 ms delay, 5% duplicated): echoed intact, nothing
// hangs. Minutes of real time: loss recovery waits for time-outs.
#include <map>

#include <gtest/gtest.h>

#include "eth_frames.h"
#include "faulty_wire.h"
#include "lan_fixture.h"
#include "pattern.h"
#include "pcap_file.h"

namespace {

using namespace std::chrono_literals;
using namespace vdetest;
using namespace lantest;

// The retransmitted TCP segments from `from` in a capture: those that start
// below the highest sequence number already sent on their flow (the
// counters' rule).
int retransmissions(const std::vector<capture::Frame>& frames, const eth::Ip4& from) {
  std::map<std::uint32_t, std::uint32_t> highest;  // by source port
  int n = 0;
  for (const auto& f : frames) {
    auto ip = eth::read_ipv4(f);
    if (!ip || ip->proto != 6 || ip->src != from || ip->payload.size() < 20) continue;
    const std::uint8_t* t = ip->payload.data();
    std::size_t data = ip->payload.size() - std::size_t(t[12] >> 4) * 4;
    if (data == 0) continue;
    std::uint32_t seq = std::uint32_t(t[4]) << 24 | std::uint32_t(t[5]) << 16 | std::uint32_t(t[6]) << 8 | t[7];
    std::uint32_t flow = eth::get16(t) << 16 | eth::get16(t + 2);
    auto it = highest.find(flow);
    if (it != highest.end() && std::int32_t(seq - it->second) < 0) ++n;
    std::uint32_t end = seq + std::uint32_t(data);
    if (it == highest.end() || std::int32_t(end - it->second) > 0) highest[flow] = end;
  }
  return n;
}

TEST(FaultyWireEcho, FourMebibytesComeBackIntactThroughLossDelayAndDuplicates) {
  FaultyWire wire;  // 5% loss, 30 ms +- 10 ms, 5% duplicated
  ASSERT_TRUE(wire.ok()) << wire.failure();
  std::uint16_t port = rt::free_port();
  auto nat = lan_nat(wire.left().dir(), {"PC_FORWARD=tcp:" + std::to_string(port) + ":7"});
  ScratchDir caps("lan_test_fault");
  auto server = echo_server(wire.right().dir(), "10.0.2.15", {"PC_PCAP=" + caps / "echo.pcap"});
  std::string data = pattern(4 << 20, 11);
  auto start = std::chrono::steady_clock::now();
  rt::Fd fd = rt::tcp_connect(port);
  std::string back = echo_through(fd.get(), data, 120000);
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "not echoed intact";
  fd = rt::Fd();
  server->p().type("\x1b");
  EXPECT_EQ(server->p().wait(20s), 0) << server->said();
  int resent = retransmissions(capture::frames(caps / "echo.pcap"), {10, 0, 2, 15});
  std::printf("faulty wire: 4 MiB echoed in %.1f s, %d segments retransmitted by the stack\n", took,
              resent);
  RecordProperty("seconds", std::to_string(took));
  RecordProperty("retransmissions", resent);
  EXPECT_GT(resent, 0) << "a wire that loses 5% needs retransmissions";
}

}  // namespace
