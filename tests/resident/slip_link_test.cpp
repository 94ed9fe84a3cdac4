// The SLIP link inside the stack, over a port whose far end the test plays:
// a dial-up server's text before SLIP is dropped, packets go both ways in
// SLIP's framing, a lost carrier ends the connections, and a line that
// takes nothing drops what is past the send backlog, counts it and says so.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "fixture.h"
#include "line_far_end.h"
#include "links/slip.h"
#include "links/slip_codec.h"
#include "machine.h"
#include "status.h"

namespace rt {
namespace {

using Bytes = std::vector<std::uint8_t>;
namespace slip = resident::slip;

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
constexpr std::uint32_t a4(int a, int b, int c, int d) {
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d);
}

// The far end of the line: decodes what the link writes into packets.
class FarEnd : public LineFarEnd {
 public:
  FarEnd()
      : LineFarEnd([this](const std::uint8_t* p, std::size_t n) {
          decoder_.feed(p, n, [&](const std::uint8_t* k, std::size_t len) {
            packets_.emplace_back(k, k + len);
          });
        }) {}

  // The next packet the link sent, or an empty one after t.
  Bytes expect(ms t = 5s) {
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, t, [&] { return !packets_.empty(); })) return {};
    Bytes p = packets_.front();
    packets_.pop_front();
    return p;
  }
  void send(const Bytes& packet) {
    Bytes out;
    slip::encode(packet.data(), packet.size(), &out);
    line(out);
  }

 private:
  std::deque<Bytes> packets_;
  slip::Decoder decoder_{4000};
};

class SlipLinkTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    settings_.link.kind = "slip";
    parts_.link = [this](const resident::Settings& s, resident::LinkHost& host, std::string* e) {
      return resident::links::make_slip(s, host, far_.opener(), e);
    };
    load();
    client_ = std::make_unique<Client>(vector());
    ASSERT_EQ(client_->register_client(), 0);
  }
  void TearDown() override {
    client_.reset();
    StackTest::TearDown();
  }
  API_STAT_STRUCT stats() {
    API_STAT_STRUCT st{};
    EXPECT_EQ(client_->request(&st, API_LEN_STAT, API_MAJOR_STAT, API_STAT_READ), 0);
    return st;
  }
  void ping() {
    API_PING_STRUCT p = ping_block("\x0a\x00\x02\x02", 0);
    ASSERT_EQ(client_->request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  }

  FarEnd far_;
  std::unique_ptr<Client> client_;
};

TEST_F(SlipLinkTest, TextBeforeSlipIsDroppedAndPacketsGoBothWays) {
  far_.line({'C', 'O', 'N', 'N', 'E', 'C', 'T', ' ', '9', '6', '0', '0', '\r', '\n'});
  ping();
  Bytes echo = far_.expect();
  ASSERT_GE(echo.size(), 28u) << "no ping on the line";
  EXPECT_EQ(echo[9], 1);
  EXPECT_EQ(be32(echo.data() + 12), a4(10, 0, 2, 15));
  EXPECT_EQ(be32(echo.data() + 16), a4(10, 0, 2, 2));
  EXPECT_EQ(echo[20], 8) << "an echo request";

  Bytes reply = echo;  // addresses swapped, type 0: the checksum moves by 0x0800
  std::copy_n(echo.begin() + 12, 4, reply.begin() + 16);
  std::copy_n(echo.begin() + 16, 4, reply.begin() + 12);
  reply[20] = 0;
  std::uint32_t sum = std::uint32_t(reply[22] << 8 | reply[23]) + 0x0800;
  sum = (sum & 0xFFFF) + (sum >> 16);
  reply[22] = std::uint8_t(sum >> 8);
  reply[23] = std::uint8_t(sum);
  far_.send(reply);
  ASSERT_TRUE(client_->wait([&] { return !client_->pings().empty(); })) << "the reply never came";
  EXPECT_EQ(client_->pings()[0].ctrl.status, 0);
}

TEST_F(SlipLinkTest, ALostCarrierEndsItsConnectionsAndIsSaid) {
  int16 tid = -1;
  ASSERT_EQ(client_->open(ip("10.0.2.2"), 80, 1024, &tid), 0);
  Bytes syn = far_.expect();  // never answered
  ASSERT_GE(syn.size(), 20u) << "no SYN on the line";
  EXPECT_EQ(syn[9], 6);
  testing::internal::CaptureStderr();
  far_.set_carrier(false);
  int16 status = -1;
  bool ended = client_->wait_status(tid, &status, 5s);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended) << "the open hangs";
  EXPECT_EQ(status, resident::tcp_status::kUnreachable);
  EXPECT_NE(err.find("resident: SLIP on COM1 (a test's): the line lost its carrier; the link is down"),
            std::string::npos)
      << err;
}

TEST_F(SlipLinkTest, PacketsPastAFullSendBacklogAreDroppedCountedAndSaid) {
  far_.stall();
  std::uint32_t before = stats().net_tx_timeouts;
  for (int i = 0; i < 400; ++i) {  // 400 packets of 1500 bytes: well past 256 KiB
    API_PING_STRUCT p = ping_block("\x0a\x00\x02\x02", 0);
    p.len = 1472;
    ASSERT_EQ(client_->request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  }
  EXPECT_TRUE(client_->wait([&] { return stats().net_tx_timeouts > before; }, 10s))
      << "no drop counted";
  testing::internal::CaptureStderr();
  client_.reset();
  stack_.reset();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("resident: SLIP on COM1 (a test's): "), std::string::npos) << err;
  EXPECT_NE(err.find(" packet(s) dropped at a full send backlog (tx_dropped)"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace rt
