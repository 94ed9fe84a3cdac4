// The Linux kernel on a switch through a tap in a namespace of the test's
// own, spoken to with frames built by hand.
#include <functional>

#include <gtest/gtest.h>

#include "kernel_peer.h"
#include "port_io.h"

namespace {

using namespace std::chrono_literals;
using namespace vdetest;
using eth::Frame;
using eth::Ip4;
using eth::Mac;

const Mac kUs{0x02, 0x54, 0x00, 0x12, 0x34, 0x16};
const Ip4 kUsIp{10, 0, 2, 16}, kKernel{10, 0, 2, 100};

// The first frame `want` accepts; the kernel's ARP questions about us are
// answered on the way, as a host on the LAN would.
std::optional<Frame> await(VdePort& port, const std::function<bool(const Frame&)>& want) {
  // One deadline covers the whole wait, so a stream of unwanted frames cannot stretch it.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    auto f = next_frame(port, 500ms);
    if (!f) {
      // next_frame returns nothing both on a timeout and when the switch has ended. Without this
      // check an ended switch would make the loop spin until the deadline, since next_frame then
      // returns at once.
      if (port.gone()) return std::nullopt;
      continue;
    }
    // Asked before the ARP handling, so a test can wait for an ARP frame itself. A frame that is
    // neither wanted nor a question about us is dropped.
    if (want(*f)) return f;
    auto a = eth::read_arp(*f);
    if (a && a->op == 1 && a->tpa == kUsIp) {
      // The asker's addresses move to the target fields and ours become the sender's, sent
      // straight to the asker. Without this answer the kernel could not learn kUs and would have
      // nowhere to send its echo replies.
      Frame r = eth::arp(a->sha, {2, kUs, kUsIp, a->sha, a->spa});
      EXPECT_EQ(port.send(r.data(), r.size()), VdePort::Result::ok);
    }
  }
  return std::nullopt;
}

class KernelPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp keeps the test body from running, so the tests may use
    // peer_ and port_ without checking them.
    if (auto why = KernelPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    peer_ = std::make_unique<KernelPeer>();
    ASSERT_TRUE(peer_->ok()) << peer_->failure();
    std::string why;
    port_ = open_port(peer_->dir(), &why);
    ASSERT_TRUE(port_) << why;
    kernel_mac_ = peer_->mac();
    ASSERT_NE(kernel_mac_, Mac{}) << "no address on the tap";
  }

  // Declared before port_ and so destroyed after it: the port closes while its switch still runs.
  std::unique_ptr<KernelPeer> peer_;
  std::unique_ptr<VdePort> port_;
  Mac kernel_mac_{};
};

TEST_F(KernelPeerTest, AnswersArpForItsAddress) {
  Frame ask = eth::arp(eth::kBroadcast, {1, kUs, kUsIp, Mac{}, kKernel});
  ASSERT_EQ(port_->send(ask.data(), ask.size()), VdePort::Result::ok);
  auto reply = await(*port_, [](const Frame& f) {
    auto a = eth::read_arp(f);
    return a && a->op == 2 && a->spa == kKernel;
  });
  ASSERT_TRUE(reply) << "no ARP reply from " << KernelPeer::kAddress;
  auto a = eth::read_arp(*reply);
  // The first six bytes are the destination: the answer must come to us alone, not as a broadcast.
  EXPECT_EQ(eth::get<6>(reply->data()), kUs);
  EXPECT_EQ(a->sha, kernel_mac_);
  EXPECT_EQ(a->tha, kUs);
  EXPECT_EQ(a->tpa, kUsIp);
}

TEST_F(KernelPeerTest, EchoesAnIcmpEchoBuiltByHand) {
  std::uint16_t seq = 0;
  // The ends of the range: no data at all, and 1472 + 8 bytes of ICMP header + 20 of IP header =
  // 1500, the largest unfragmented packet on Ethernet.
  for (std::size_t len : {std::size_t(0), std::size_t(56), std::size_t(1472)}) {  // 1472: a full frame
    SCOPED_TRACE(len);
    std::vector<std::uint8_t> data(len);
    for (std::size_t i = 0; i < len; ++i) data[i] = std::uint8_t(i * 13 + 1);
    // Runs 1, 2, 3 over the lengths, so a late reply to an earlier ping cannot pass for this one.
    ++seq;
    Frame ping = eth::ipv4(kernel_mac_, kUs, kUsIp, kKernel, 1, eth::icmp_echo(8, 0x5e1f, seq, data), seq);
    ASSERT_EQ(port_->send(ping.data(), ping.size()), VdePort::Result::ok);
    auto reply = await(*port_, [&](const Frame& f) {
      auto ip = eth::read_ipv4(f);
      // The size test comes first because the type at byte 0 and the sequence number at bytes 6
      // and 7 are read from the eight-byte ICMP header.
      return ip && ip->proto == 1 && ip->src == kKernel && ip->payload.size() >= 8 &&
             ip->payload[0] == 0 && eth::get16(&ip->payload[6]) == seq;
    });
    ASSERT_TRUE(reply) << "no echo reply";
    auto ip = eth::read_ipv4(*reply);
    EXPECT_TRUE(ip->checksum_ok);
    EXPECT_EQ(ip->dst, kUsIp);
    EXPECT_EQ(ip->dst_mac, kUs);
    EXPECT_EQ(ip->src_mac, kernel_mac_);
    // Summing a message together with its own checksum field gives 0 when it is intact.
    EXPECT_EQ(eth::checksum(ip->payload.data(), ip->payload.size()), 0) << "ICMP checksum";
    // Type 0 in place of 8 is the only difference allowed: identifier, sequence number and data
    // must come back as sent.
    EXPECT_EQ(ip->payload, eth::icmp_echo(0, 0x5e1f, seq, data));
  }
}

}  // namespace
