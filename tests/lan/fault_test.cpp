// echo_server across two switches joined by a faulty wire (5% loss,
// 30 ms +- 10 ms delay, 5% duplicated): what goes through comes back
// intact, and nothing hangs. Loss recovery waits for the stack's
// retransmission time-outs, so the stream is kept to what shows them (a
// few hundred segments each way, some lost, some doubled); the run with
// 4 MiB and its figures is `./kit soak faulty`.
#include <cstdio>

#include <gtest/gtest.h>

#include "faulty_wire.h"
#include "lan_fixture.h"
#include "pattern.h"
#include "tcp_resends.h"

namespace {

using namespace std::chrono_literals;
using namespace vdetest;
using namespace lantest;

TEST(FaultyWireEcho, AStreamComesBackIntactThroughLossDelayAndDuplicates) {
  FaultyWire wire;  // 5% loss, 30 ms +- 10 ms, 5% duplicated
  ASSERT_TRUE(wire.ok()) << wire.failure();
  std::uint16_t port = rt::free_port();
  auto nat = lan_nat(wire.left().dir(), {"PC_FORWARD=tcp:" + std::to_string(port) + ":7"});
  ScratchDir caps("lan_test_fault");
  auto server = echo_server(wire.right().dir(), "10.0.2.15", {"PC_PCAP=" + caps / "echo.pcap"});
  std::string data = pattern(256 << 10, 11);
  auto start = std::chrono::steady_clock::now();
  rt::Fd fd = rt::tcp_connect(port);
  std::string back = echo_through(fd.get(), data, 120000);  // a read that waits 2 minutes fails
  auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "not echoed intact";
  fd = rt::Fd();
  server->p().type("\x1b");
  EXPECT_EQ(server->p().wait(20s), 0) << server->said();
  int resent = capture::retransmissions(capture::frames(caps / "echo.pcap"), {10, 0, 2, 15});
  std::printf("faulty wire: %zu KiB echoed in %.1f s, %d segments retransmitted by the stack\n",
              data.size() >> 10, took, resent);
  RecordProperty("seconds", std::to_string(took));
  RecordProperty("retransmissions", resent);
  EXPECT_GT(resent, 0) << "a wire that loses 5% needs retransmissions";
}

}  // namespace
