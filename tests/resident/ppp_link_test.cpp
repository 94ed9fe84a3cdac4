// The PPP link inside the stack, over a port whose far end the test plays
// packet by packet: the address the peer assigns becomes the stack's, the
// PPP event reaches the clients, connections end when the link goes down,
// and bad input, a silent peer and unload end as they should.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "eth_frames.h"
#include "fixture.h"
#include "line_far_end.h"
#include "links/ppp/framing.h"
#include "links/ppp_link.h"
#include "machine.h"
#include "status.h"

namespace rt {
namespace {

using resident::ppp::Bytes;
namespace ppp = resident::ppp;

constexpr std::uint16_t kIp = 0x0021, kIpcp = 0x8021, kLcp = 0xC021;
// The codes run from 1 to 6 in this order. LCP and IPCP share the configure codes, so a packet is
// identified by protocol and code together.
enum : std::uint8_t { kReq = 1, kAck, kNak, kRej, kTermReq, kTermAck };

std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
// Builds one configure option. The length byte counts the type and itself, so four bytes of value
// make 6.
Bytes opt32(std::uint8_t type, std::uint32_t v) {
  return {type, 6, std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
          std::uint8_t(v)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// Gives an address as a number with the first byte highest, the same form be32() reads: a4(10, 0,
// 2, 15) is 0x0A00020F.
constexpr std::uint32_t a4(int a, int b, int c, int d) {
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d);
}

// One decoded packet. For control protocols the data starts with code, id and a two-byte length,
// which body() skips. Short data yields 0 or an empty body instead of a read past the end, so a
// test can inspect the empty packet of a failed expect().
struct Packet {
  std::uint16_t protocol = 0;
  Bytes data;
  std::uint8_t code() const { return data.empty() ? 0 : data[0]; }
  std::uint8_t id() const { return data.size() > 1 ? data[1] : 0; }
  Bytes body() const { return data.size() >= 4 ? Bytes(data.begin() + 4, data.end()) : Bytes(); }
};

// The far end of the line: decodes what the stack's link writes into
// packets, and puts frames on the line.
class FarEnd : public LineFarEnd {
 public:
  FarEnd() : LineFarEnd([this](const std::uint8_t* p, std::size_t n) { deframer_.input(p, n); }) {}

  // The next packet of this protocol (and code), skipping others; none
  // within t fails the test unless `must` is false.
  Packet expect(std::uint16_t protocol, std::uint8_t code = 0, ms t = 5s, bool must = true) {
    std::unique_lock<std::mutex> g(m);
    Packet found;
    bool ok = cv.wait_for(g, t, [&] {
      while (!packets_.empty()) {
        Packet p = packets_.front();
        packets_.pop_front();
        if (p.protocol == protocol && (code == 0 || p.code() == code)) {
          found = p;
          return true;
        }
      }
      return false;
    });
    if (!ok && must) ADD_FAILURE() << "no packet of protocol 0x" << std::hex << protocol << " code " << int(code);
    return found;
  }

  void send(std::uint16_t protocol, const Bytes& packet) {
    Bytes c{0xFF, 0x03, std::uint8_t(protocol >> 8), std::uint8_t(protocol)};
    c.insert(c.end(), packet.begin(), packet.end());
    Bytes out;
    ppp::encode_frame(c.data(), c.size(), ppp::kAccmAll, out);
    line(out);
  }
  void control(std::uint16_t protocol, std::uint8_t code, std::uint8_t id, const Bytes& body) {
    Bytes p{code, id, 0, 0};
    p.insert(p.end(), body.begin(), body.end());
    p[2] = std::uint8_t(p.size() >> 8);
    p[3] = std::uint8_t(p.size());
    send(protocol, p);
  }

  // LCP with no options of the peer's; IPCP with the peer assigning
  // `ours` and offering `dns`. Returns our first IPCP request.
  Packet bring_up(std::uint32_t ours, std::uint32_t dns) {
    // Each side's request has to be acknowledged for LCP to be through, and IPCP follows it. The
    // acks repeat the request's id and options, as PPP requires.
    Packet req = expect(kLcp, kReq);
    control(kLcp, kAck, req.id(), req.body());
    control(kLcp, kReq, 1, {});
    expect(kLcp, kAck);
    Packet first = expect(kIpcp, kReq);
    // The nak proposes values in place of those the stack asked for. It must then send a second
    // request, and the ack of that one settles the address.
    control(kIpcp, kNak, first.id(), cat({opt32(3, ours), opt32(129, dns)}));
    Packet again = expect(kIpcp, kReq);
    control(kIpcp, kAck, again.id(), again.body());
    // The peer's own address, which the stack takes as its gateway.
    control(kIpcp, kReq, 1, opt32(3, a4(10, 0, 2, 2)));
    expect(kIpcp, kAck);
    return first;
  }

 private:
  // Called by the deframer from inside Port::write(), which already holds m_. Locking here again
  // would deadlock.
  void decode(const std::uint8_t* p, std::size_t n) {
    Packet k;
    std::size_t i = (n >= 2 && p[0] == 0xFF && p[1] == 0x03) ? 2 : 0;
    // A protocol may be compressed to one byte, and an odd first byte marks that: 0x21 alone is
    // IP, while 0xC0 is even and so begins the two-byte 0xC021.
    if (i < n && (p[i] & 1)) {
      k.protocol = p[i++];
    } else if (i + 1 < n) {
      k.protocol = std::uint16_t(p[i] << 8 | p[i + 1]);
      i += 2;
    }
    k.data.assign(p + i, p + n);
    packets_.push_back(k);
  }

  std::deque<Packet> packets_;
  ppp::Deframer deframer_{4000, [this](const std::uint8_t* p, std::size_t n) { decode(p, n); }};
};

class PppLinkTest : public StackTest {
 protected:
  void SetUp() override {
    StackTest::SetUp();
    // Puts the real PPP link on the far end's port. The timing is taken from the members when the
    // link is configured, so a test has to change them before start().
    parts_.link = [this](const resident::Settings& s, resident::LinkHost& host, std::string* e) {
      return resident::links::make_ppp(s, host, far_.opener(), e, [this](ppp::Config& c) {
        c.timing.restart = restart_;
        c.timing.max_configure = max_configure_;
      });
    };
  }
  // Can be called again within one test once client_ and stack_ have been reset.
  void start() {
    load();
    client_ = std::make_unique<Client>(vector());
    ASSERT_EQ(client_->register_client(), 0);
  }
  void TearDown() override {
    client_.reset();
    StackTest::TearDown();
  }

  std::uint32_t get_ip(uint8 item) {
    API_IP_STRUCT b{};
    EXPECT_EQ(client_->request(&b, API_LEN_IP, API_MAJOR_GET_IP, item), 0);
    return be32(b.ip);
  }
  void set_ip(uint8 item, std::uint32_t a) {
    API_IP_STRUCT b{};
    b.ip[0] = std::uint8_t(a >> 24), b.ip[1] = std::uint8_t(a >> 16);
    b.ip[2] = std::uint8_t(a >> 8), b.ip[3] = std::uint8_t(a);
    EXPECT_EQ(client_->request(&b, API_LEN_IP, API_MAJOR_SET_IP, item), 0);
  }
  // Waits for the client's n-th PPP event and returns its status.
  int16 ppp_event(std::size_t n, ms t = 5s) {
    // Events are counted from 1 over the client's whole life, so the link's end is event 2 after
    // its start. A time-out returns -100 and leaves the failure to the caller's comparison. With a
    // wait of 0 ms, only an event already delivered counts.
    if (!client_->wait([&] { return client_->ppp_events().size() >= n; }, t)) return -100;
    API_CB_CTRL e = client_->ppp_events()[n - 1];
    EXPECT_EQ(e.id, -1) << "the PPP event names no connection";
    return e.status;
  }
  API_STAT_STRUCT stats() {
    API_STAT_STRUCT st{};
    EXPECT_EQ(client_->request(&st, API_LEN_STAT, API_MAJOR_STAT, API_STAT_READ), 0);
    return st;
  }

  FarEnd far_;
  std::chrono::milliseconds restart_{2000};
  int max_configure_ = 10;
  std::unique_ptr<Client> client_;
};

TEST_F(PppLinkTest, TheAssignedAddressBecomesTheStacksAndIpFlowsBothWays) {
  start();
  Client silent(vector());
  ASSERT_EQ(silent.register_client(false), 0);  // no entry points: hears nothing, harms nothing
  // Set before the negotiation, this address is what the first IPCP request asks for. The same
  // call after the link is up still returns 0 but changes nothing, as checked below.
  set_ip(API_IPCFG_ADDRESS, a4(192, 168, 1, 5));  // SOCKET.CFG's address: our request
  Packet first = far_.bring_up(a4(10, 0, 2, 15), a4(127, 0, 0, 1));
  ASSERT_GE(first.body().size(), 6u);
  // The body starts with the address option, whose value follows its type and length bytes.
  EXPECT_EQ(be32(first.body().data() + 2), a4(192, 168, 1, 5));
  ASSERT_EQ(ppp_event(1), resident::ppp_status::kUp);

  EXPECT_EQ(get_ip(API_IPCFG_ADDRESS), a4(10, 0, 2, 15));
  EXPECT_EQ(get_ip(API_IPCFG_GATEWAY), a4(10, 0, 2, 2));
  EXPECT_EQ(get_ip(API_IPCFG_DNS1), a4(10, 0, 2, 3)) << "the far side's loopback is no server";
  set_ip(API_IPCFG_ADDRESS, a4(192, 168, 1, 9));
  EXPECT_EQ(get_ip(API_IPCFG_ADDRESS), a4(10, 0, 2, 15)) << "an assigned address stays";

  // A ping out, from the assigned address; the far end's echo reply back.
  API_PING_STRUCT p = ping_block("\x0a\x00\x02\x02", 0);
  ASSERT_EQ(client_->request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  Packet echo = far_.expect(kIp);
  // An IP header of 20 bytes and an ICMP header of 8, so the fixed offsets used below exist.
  ASSERT_GE(echo.data.size(), 28u);
  EXPECT_EQ(be32(echo.data.data() + 12), a4(10, 0, 2, 15));
  Bytes reply = echo.data;
  // Swapping source and destination leaves the IP header checksum valid, because the same words
  // are summed in another order.
  std::copy_n(echo.data.begin() + 12, 4, reply.begin() + 16);
  std::copy_n(echo.data.begin() + 16, 4, reply.begin() + 12);
  reply[20] = 0;  // echo reply: the checksum moves by the type's difference
  // Going from type 8 to 0 lowers the first ICMP word by 0x0800, so the complemented checksum
  // rises by as much, with the carry added back in: 0xF900 becomes 0x10100, then 0x0101.
  std::uint32_t sum = std::uint32_t(reply[22] << 8 | reply[23]) + 0x0800;
  sum = (sum & 0xFFFF) + (sum >> 16);
  reply[22] = std::uint8_t(sum >> 8);
  reply[23] = std::uint8_t(sum);
  far_.send(kIp, reply);
  ASSERT_TRUE(client_->wait([&] { return !client_->pings().empty(); }));
  EXPECT_EQ(client_->pings()[0].ctrl.status, 0);
  EXPECT_EQ(silent.event_count(), 0);
}

// A program starts as the stack loads, before the line has its carrier or
// the link is through: its first packets wait for the link instead of
// being lost (a SYN would be sent again only seconds later).
TEST_F(PppLinkTest, PacketsSentBeforeTheLinkIsUpGoOnceItIs) {
  far_.set_carrier(false);
  start();
  API_PING_STRUCT p = ping_block("\x0a\x00\x02\x02", 0);  // one echo, never repeated
  ASSERT_EQ(client_->request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  far_.set_carrier(true);
  far_.bring_up(a4(10, 0, 2, 15), 0);
  Packet echo = far_.expect(kIp, 0, 2s);
  ASSERT_GE(echo.data.size(), 21u);
  EXPECT_EQ(echo.data[20], 8) << "the echo request";
}

// A line that echoes what it is sent (a modem back in command mode) brings
// the stack its own packets, some to 127/8 (a redirect's answers go back
// there): the engine answered those on its loopback path, which aborts the
// program in this lwIP. They are dropped, and the stack runs on.
TEST_F(PppLinkTest, ItsOwnPacketsEchoedBackAreDroppedWithoutHarm) {
  start();
  far_.bring_up(a4(10, 0, 2, 15), 0);
  ASSERT_EQ(ppp_event(1), resident::ppp_status::kUp);
  const eth::Ip4 own{10, 0, 2, 15}, lo{127, 0, 0, 1}, gw{10, 0, 2, 2};
  const std::pair<eth::Ip4, eth::Ip4> cases[] = {{own, own}, {own, lo}, {gw, lo}};
  for (const auto& [src, dst] : cases) {
    eth::Tcp syn;
    syn.sport = 40000;
    syn.dport = 9;  // nothing listens: the engine would answer with a reset
    syn.flags = 0x02;
    syn.window = 1000;
    far_.send(kIp, eth::bare(eth::ipv4({}, {}, src, dst, 6, eth::tcp(src, dst, syn))));
  }
  API_PING_STRUCT p = ping_block("\x0a\x00\x02\x02", 0);
  ASSERT_EQ(client_->request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  Packet echo = far_.expect(kIp);
  ASSERT_GE(echo.data.size(), 21u);
  EXPECT_EQ(echo.data[9], 1) << "the ping is the first packet out: no reset was sent";
}

TEST_F(PppLinkTest, AnOfferedDnsServerIsUsedUnlessAClientSetOne) {
  for (bool client_set : {false, true}) {
    SCOPED_TRACE(client_set ? "DNS1 set by the client" : "DNS1 not set");
    start();
    if (client_set) set_ip(API_IPCFG_DNS1, a4(10, 0, 2, 2));
    far_.bring_up(a4(10, 0, 2, 15), a4(10, 7, 7, 7));
    ASSERT_EQ(ppp_event(1), resident::ppp_status::kUp);
    EXPECT_EQ(get_ip(API_IPCFG_DNS1), client_set ? a4(10, 0, 2, 2) : a4(10, 7, 7, 7));
    // Each round needs a fresh stack and client: the next start() loads again, and event 1 is then
    // that round's own.
    client_.reset();
    stack_.reset();
  }
}

TEST_F(PppLinkTest, ALinkGoingDownEndsItsConnectionsAndTellsTheClients) {
  struct Case {
    const char* name;
    std::function<void(FarEnd&)> end;
    int16 status;
  } cases[] = {
      {"the peer terminates", [](FarEnd& f) { f.control(kLcp, kTermReq, 9, {}); },
       resident::ppp_status::kPeerTerminated},
      {"the carrier drops", [](FarEnd& f) { f.set_carrier(false); },
       resident::ppp_status::kLostCarrier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    far_.set_carrier(true);
    start();
    far_.bring_up(a4(10, 0, 2, 15), 0);
    ASSERT_EQ(ppp_event(1), resident::ppp_status::kUp);
    int16 tid = -1;
    ASSERT_EQ(client_->open(ip("10.0.2.2"), 80, 1024, &tid), 0);
    Packet syn = far_.expect(kIp);  // the SYN, never answered
    if (syn.data.empty()) {
      // Seen once in some thousand loaded runs and not since: whether
      // lwIP never sent it or the link held or lost it.
      API_STAT_STRUCT st = stats();
      std::string seen;
      for (const API_CB_CTRL& e : client_->statuses())
        seen += " " + std::to_string(e.id) + ":" + std::to_string(e.status);
      ADD_FAILURE() << "no SYN on the line: the stack counts " << st.tcp_out_segs
                    << " TCP segments and " << st.net_tx_frames << " frames out, "
                    << st.ip_out_no_route << " without a route, " << st.ip_out_discards
                    << " discarded; statuses (id:status):" << seen;
    }
    ASSERT_GE(syn.data.size(), 20u);
    EXPECT_EQ(syn.data[9], 6);
    c.end(far_);
    EXPECT_EQ(ppp_event(2), c.status);
    int16 status = -1;
    ASSERT_TRUE(client_->wait_status(tid, &status, 5s)) << "the open hangs";
    EXPECT_EQ(status, resident::tcp_status::kUnreachable);
    client_.reset();
    stack_.reset();
  }
}

TEST_F(PppLinkTest, APeerThatNeverAnswersIsGivenUpAfterTheBoundAndSaidSo) {
  // Three requests 100 ms apart are given up after roughly 300 ms, well within the 5 s that
  // ppp_event() waits.
  restart_ = 100ms;
  max_configure_ = 3;
  testing::internal::CaptureStderr();
  start();
  // The event is awaited before the captured text is taken, so the message has to be out by the
  // time the client hears of the failure.
  int16 status = ppp_event(1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, resident::ppp_status::kNoAnswer);
  EXPECT_NE(err.find("PPP on COM1"), std::string::npos) << err;
  EXPECT_NE(err.find("no LCP agreement after 3 configure requests"), std::string::npos) << err;
}

TEST_F(PppLinkTest, APeerThatNaksForeverEndsTheLinkWithOneLineAndTheEvent) {
  testing::internal::CaptureStderr();
  start();
  int answered = 0;
  for (; answered < 100; ++answered) {
    Packet req = far_.expect(kLcp, kReq, 2s, false);
    if (req.data.empty()) break;  // it stopped asking
    far_.control(kLcp, kNak, req.id(), {1, 4, 0x05, std::uint8_t(answered % 2)});
  }
  int16 status = ppp_event(1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_LT(answered, 30) << "it kept renegotiating";
  EXPECT_EQ(status, resident::ppp_status::kNegotiationFailed);
  EXPECT_STREQ(resident::ppp_status::name(status), "negotiation failed");
  EXPECT_NE(err.find("PPP on COM1"), std::string::npos) << err;
  EXPECT_NE(err.find("(negotiation failed); the link is down"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(PppLinkTest, APeerInsistingOnAnAuthenticationWeLackEndsTheLinkWithAClearLine) {
  testing::internal::CaptureStderr();
  start();
  // An LCP option of type 3, authentication protocol, with length 4 and the value 0xC023, which is
  // PAP.
  const Bytes pap = {3, 4, 0xC0, 0x23};
  far_.control(kLcp, kReq, 1, pap);
  far_.expect(kLcp, kRej);  // we have no login to offer
  // A first request is only rejected, since the peer could still drop the option. Asking for it
  // again, under a new id, is what ends the link.
  far_.control(kLcp, kReq, 2, pap);
  int16 status = ppp_event(1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, resident::ppp_status::kAuthRefused);
  EXPECT_NE(err.find("PPP on COM1"), std::string::npos) << err;
  EXPECT_NE(err.find("PC_PPP_USER"), std::string::npos) << "says what to set: " << err;
}

TEST_F(PppLinkTest, BadFramesAndGarbageBetweenThemAreDroppedAndCounted) {
  start();
  far_.line({'C', 'O', 'N', 'N', 'E', 'C', 'T', '\r', '\n'});  // before any frame
  Bytes bad;
  const std::uint8_t content[] = {0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 4};
  ppp::encode_frame(content, sizeof content, ppp::kAccmAll, bad);
  // The frame's last byte is the closing flag, so the one before it belongs to the check sequence.
  // One flipped bit makes an otherwise valid LCP request fail the check.
  bad[bad.size() - 2] ^= 0x01;  // an FCS byte
  far_.line(bad);
  far_.line({0x7E, 0x21, 0x7E});  // a runt
  far_.line({0x7E, 0xFF, 0x03, 0xC0, 0x21, 0x7D, 0x7E});  // an aborted frame
  // The link still has to come up after all this. It also orders the test: the line's bytes are
  // handled in sequence, so the bad frames have been counted before the statistics are read.
  far_.bring_up(a4(10, 0, 2, 15), 0);
  ASSERT_EQ(ppp_event(1), resident::ppp_status::kUp);
  API_STAT_STRUCT st = stats();
  // Exactly one of each: the wrong check sequence, the single byte between flags, and the escape
  // byte directly before a flag. The modem's text ahead of the first flag adds to none of the
  // three.
  EXPECT_EQ(st.net_rx_crc, 1u);
  EXPECT_EQ(st.net_rx_runt, 1u);
  EXPECT_EQ(st.net_rx_alignment, 1u);
}

// A line that takes nothing more: what passes the send backlog is dropped,
// counted with the interface's transmit drops, and said once as it ends.
TEST_F(PppLinkTest, FramesPastAFullSendBacklogAreDroppedCountedAndSaid) {
  start();
  far_.bring_up(a4(10, 0, 2, 15), 0);
  ASSERT_EQ(ppp_event(1), resident::ppp_status::kUp);
  far_.stall();
  std::uint32_t before = stats().net_tx_timeouts;
  for (int i = 0; i < 400; ++i) {  // 400 frames of 1500 bytes: well past 256 KiB
    API_PING_STRUCT p = ping_block("\x0a\x00\x02\x02", 0);
    p.len = 1472;
    ASSERT_EQ(client_->request(&p, API_LEN_PING, API_MAJOR_PING, API_PING_SEND), 0);
  }
  EXPECT_TRUE(client_->wait([&] { return stats().net_tx_timeouts > before; }, 10s))
      << "no drop counted";
  testing::internal::CaptureStderr();
  stack_.reset();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("resident: PPP on COM1 (a test's): "), std::string::npos) << err;
  EXPECT_NE(err.find(" packet(s) dropped at a full send backlog (tx_dropped)"), std::string::npos)
      << err;
  client_.reset();
}

TEST_F(PppLinkTest, UnloadEndsTheLinkWithATerminateWithinABound) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "the peer acks" : "the peer is silent");
    start();
    far_.bring_up(a4(10, 0, 2, 15), 0);
    ASSERT_EQ(ppp_event(1), resident::ppp_status::kUp);
    // The peer needs a thread of its own because unloading blocks this one while the terminate
    // request waits for its ack. In the silent round the thread still checks that the request was
    // sent.
    std::thread peer([&] {
      Packet t = far_.expect(kLcp, kTermReq);
      if (answers) far_.control(kLcp, kTermAck, t.id(), {});
    });
    auto t0 = std::chrono::steady_clock::now();
    stack_.reset();
    auto took = std::chrono::steady_clock::now() - t0;
    peer.join();
    EXPECT_LT(took, 10s) << "unload hangs";
    // The client outlives the stack here, and the zero wait demands that the closing event was
    // delivered before the unload returned.
    EXPECT_EQ(ppp_event(2, 0ms), resident::ppp_status::kClosed);
    client_.reset();
  }
}

}  // namespace
}  // namespace rt
