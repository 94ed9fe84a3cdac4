// The interface over a link the test plays: the same packets in Ethernet
// frames or bare, counted, captured and answered in the link's framing;
// the link's isolation policy; frames the stack could find no room for;
// ACKs that would only repeat themselves into a shut window.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "eth_frames.h"
#include "fake_link.h"
#include "fixture.h"
#include "trace.h"

namespace rt {
namespace {

using resident::Framing;

constexpr eth::Ip4 kPeerIp{10, 0, 2, 2};    // the wire's gateway
constexpr eth::Ip4 kStackIp{10, 0, 2, 15};  // where the plan puts the stack
constexpr eth::Ip4 kStranger{10, 0, 2, 99};
constexpr eth::Mac kPeerMac{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
constexpr eth::Mac kStackMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr eth::Mac kNoMac{};

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// A packet from the peer to `to`, as an Ethernet frame.
eth::Frame from_peer(const eth::Ip4& to, std::uint8_t proto, const std::vector<std::uint8_t>& body) {
  return eth::ipv4(kStackMac, kPeerMac, kPeerIp, to, proto, body);
}

struct LinkTest : StackTest {
  // The wire outlives the stack on it (the fixture unloads the stack first).
  FakeWire& make_wire(Framing framing) {
    stack_.reset();
    wire_ = std::make_unique<FakeWire>(framing);
    return *wire_;
  }
  void TearDown() override {
    StackTest::TearDown();
    wire_.reset();
  }
  std::unique_ptr<FakeWire> wire_;

  void load_on(FakeWire& wire) {
    parts_.link = wire.maker();
    if (wire.framing() == Framing::Ethernet) {
      // The far side answers ARP while the frame is still being sent, as
      // slirp does: the answer must wait for the loop, not re-enter lwIP.
      wire.on_send([&wire](const Bytes& f) {
        auto a = eth::read_arp(f);
        if (!a || a->op != 1 || a->tpa != kPeerIp) return;
        eth::Frame r = eth::arp(a->sha, eth::Arp{2, kPeerMac, kPeerIp, a->sha, a->spa});
        wire.host()->frame_from_link(r.data(), r.size());
      });
    }
    load();
  }
  // A frame onto the wire in its framing.
  static void put(FakeWire& wire, const eth::Frame& frame) {
    wire.inject(wire.framing() == Framing::Ethernet ? frame : eth::bare(frame));
  }
  // The IP packet of a sent frame, or empty when it carries none.
  static Bytes packet_of(const FakeWire& wire, const Bytes& f) {
    if (wire.framing() == Framing::BareIp) return f;
    if (f.size() < 14 || eth::get16(&f[12]) != eth::kIpv4) return {};
    return eth::bare(f);
  }
  // The TCP segments the stack sent, from the `from`-th frame on.
  static std::vector<eth::Tcp> segments_sent(FakeWire& wire, std::size_t from = 0) {
    std::vector<eth::Tcp> out;
    auto sent = wire.sent();
    for (std::size_t i = from; i < sent.size(); ++i) {
      Bytes p = packet_of(wire, sent[i]);
      if (p.size() < 20 || p[9] != 6) continue;
      if (auto t = eth::read_tcp(Bytes(p.begin() + (p[0] & 15) * 4, p.end()))) out.push_back(*t);
    }
    return out;
  }
  // A segment from the peer to the stack.
  static void segment_to_stack(FakeWire& wire, const eth::Tcp& t) {
    put(wire, from_peer(kStackIp, 6, eth::tcp(kPeerIp, kStackIp, t)));
  }
  void zero_stats(Client& c) {
    API_CTRL z{};
    ASSERT_EQ(c.request(&z, API_LEN_CTRL, API_MAJOR_STAT, API_STAT_ZERO), 0);
  }
  // Four bytes from port 5001 to port 9 of `to`; the request's result.
  static int send_datagram(Client& c, const eth::Ip4& to) {
    API_UDPSEND_STRUCT u{};
    u.src_port = 5001;
    u.dst_port = 9;
    std::memcpy(u.dst_ip, to.data(), 4);
    u.data_len = 4;
    std::memcpy(u.data, "data", 4);
    return c.request(&u, API_LEN_UDPSEND, API_MAJOR_UDP, API_UDP_SEND);
  }
  API_STAT_STRUCT stats(Client& c) {
    API_STAT_STRUCT s{};
    EXPECT_EQ(c.request(&s, API_LEN_STAT, API_MAJOR_STAT, API_STAT_READ), 0);
    return s;
  }
};

std::string temp_path(const char* stem) {
  char b[96];
  std::snprintf(b, sizeof b, "/tmp/%s_%d_%p.pcap", stem, int(getpid()), static_cast<void*>(b));
  return b;
}

// An echo request from the gateway comes back as a reply in the link's
// framing: bare IP without a byte of Ethernet, or an Ethernet frame to the
// peer's address learnt by ARP. The counters count the packet either way
// and the link's own traffic apart; the capture says which framing it holds.
TEST_F(LinkTest, EchoIsAnsweredCountedAndCapturedInTheLinksFraming) {
  struct Case {
    Framing framing;
    std::uint32_t linktype;  // of the capture file
    std::uint32_t arp_sent;
  };
  for (const Case& k : {Case{Framing::BareIp, 101, 0}, Case{Framing::Ethernet, 1, 1}}) {
    SCOPED_TRACE(k.framing == Framing::BareIp ? "bare IP" : "Ethernet");
    FakeWire& wire = make_wire(k.framing);
    settings_.pcap = temp_path("link_echo");
    load_on(wire);
    Client c(vector());
    ASSERT_EQ(c.register_client(), 0);
    zero_stats(c);  // the interface's own announcement on the way up

    put(wire, from_peer(kStackIp, 1, eth::icmp_echo(8, 0x77, 1, bytes("are you there"))));
    Bytes reply;
    ASSERT_TRUE(c.wait([&] {
      for (const Bytes& f : wire.sent()) {
        Bytes p = packet_of(wire, f);
        if (p.size() >= 28 && p[9] == 1 && p[20] == 0) reply = f;
      }
      return !reply.empty();
    })) << "no echo reply";
    Bytes p = packet_of(wire, reply);
    EXPECT_EQ(p[0], 0x45);
    EXPECT_EQ(eth::get16(&p[2]), p.size()) << "the packet is the whole frame past its header";
    EXPECT_EQ(std::string(p.begin() + 28, p.end()), "are you there");
    if (k.framing == Framing::Ethernet) {
      EXPECT_TRUE(std::equal(kPeerMac.begin(), kPeerMac.end(), reply.begin())) << "to the peer's MAC";
    }

    API_STAT_STRUCT s = stats(c);
    EXPECT_EQ(s.ip_in_receives, 1u);
    EXPECT_EQ(s.icmp_in_segs, 1u);
    EXPECT_EQ(s.ip_in_hdr_errors, 0u);
    EXPECT_EQ(s.ip_out_requests, 1u);
    EXPECT_EQ(s.arp_co_req_sent, k.arp_sent);
    EXPECT_EQ(s.arp_co_rep_recv, k.arp_sent);
    EXPECT_EQ(s.net_rx_frames, 1u + k.arp_sent);
    EXPECT_EQ(s.net_tx_frames, 1u + k.arp_sent);

    // The ARP cache: the peer's address on Ethernet; without Ethernet a
    // stand-in for every address, so a datagram send finds one at once.
    API_ARP_STRUCT a{};
    std::memcpy(a.target_ip, kPeerIp.data(), 4);
    ASSERT_EQ(c.request(&a, API_LEN_ARP, API_MAJOR_ARP, API_ARP_LOOKUP), 0);
    eth::Mac want = k.framing == Framing::Ethernet ? kPeerMac : eth::Mac{0x02, 0x00, 10, 0, 2, 2};
    EXPECT_TRUE(std::equal(want.begin(), want.end(), a.target_eth));
    API_STR_STRUCT mac{};
    ASSERT_EQ(c.request(&mac, API_LEN_STR, API_MAJOR_GET_STR, API_STRCFG_ETHERNET), 0);
    want = k.framing == Framing::Ethernet ? kStackMac : kNoMac;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<std::uint8_t*>(mac.string)));

    c.deregister();
    stack_.reset();
    std::ifstream in(settings_.pcap, std::ios::binary);
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(settings_.pcap.c_str());
    ASSERT_GE(file.size(), 24u);
    std::uint32_t linktype;
    std::memcpy(&linktype, file.data() + 20, 4);
    EXPECT_EQ(linktype, k.linktype);
    // the global header, then a 16-byte header before every frame each way
    std::size_t frames = 0;
    for (const Bytes& f : wire.sent()) frames += 16 + f.size();
    if (k.framing == Framing::Ethernet) frames += 16 + 42;  // the ARP answer
    EXPECT_GE(file.size(), 24 + frames + 16 + p.size()) << "every frame both ways";
  }
}

// A datagram's event carries the hardware addresses of the frame it came
// in: the peer's and ours on Ethernet, zeros on a link without them.
TEST_F(LinkTest, DatagramEventsCarryTheFramesHardwareAddresses) {
  for (Framing framing : {Framing::Ethernet, Framing::BareIp}) {
    SCOPED_TRACE(framing == Framing::BareIp ? "bare IP" : "Ethernet");
    FakeWire& wire = make_wire(framing);
    load_on(wire);
    Client c(vector());
    ASSERT_EQ(c.register_client(), 0);
    API_UDPREGISTER_STRUCT r{};
    r.src_port = r.dst_port = 5000;
    ASSERT_EQ(c.request(&r, API_LEN_UDPREGISTER, API_MAJOR_UDP, API_UDP_REGISTER), 0);
    put(wire, from_peer(kStackIp, 17, eth::udp(kPeerIp, kStackIp, 4000, 5000, bytes("hello"))));
    ASSERT_TRUE(c.wait([&] { return !c.datagrams().empty(); }));
    Datagram d = c.datagrams()[0];
    EXPECT_EQ(d.data, "hello");
    bool ethernet = framing == Framing::Ethernet;
    eth::Mac src = ethernet ? kPeerMac : kNoMac, dst = ethernet ? kStackMac : kNoMac;
    EXPECT_TRUE(std::equal(src.begin(), src.end(), d.src_eth));
    EXPECT_TRUE(std::equal(dst.begin(), dst.end(), d.dst_eth));
    c.deregister();
    stack_.reset();
  }
}

// With isolation on, the interface asks the link which destinations may
// leave; what it refuses never reaches the wire, is counted, and is
// answered to the stack as a filtering gateway would (ICMP for a datagram).
// Datagrams at the edges of UDP: an empty one reaches its port; a UDP-Lite
// one whose checksum coverage runs past its end (on which lwIP's checks
// would end the program) is dropped unread and counted; the stack answers
// on.
TEST_F(LinkTest, AnEmptyDatagramArrivesAndAUdpLiteOneIsDropped) {
  FakeWire& wire = make_wire(Framing::Ethernet);
  load_on(wire);
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  API_UDPREGISTER_STRUCT r{};
  r.src_port = r.dst_port = 5000;
  ASSERT_EQ(c.request(&r, API_LEN_UDPREGISTER, API_MAJOR_UDP, API_UDP_REGISTER), 0);
  zero_stats(c);
  put(wire, from_peer(kStackIp, 17, eth::udp(kPeerIp, kStackIp, 4000, 5000, {})));
  ASSERT_TRUE(c.wait([&] { return !c.datagrams().empty(); }));
  EXPECT_TRUE(c.datagrams()[0].data.empty());
  // ports 4000 to 5000, coverage 0xFFFF, for a datagram of 12 bytes
  put(wire, from_peer(kStackIp, 136, {0x0F, 0xA0, 0x13, 0x88, 0xFF, 0xFF, 0, 0, 'l', 'i', 't', 'e'}));
  put(wire, from_peer(kStackIp, 1, eth::icmp_echo(8, 0x78, 1, bytes("still there?"))));
  ASSERT_TRUE(c.wait([&] {
    for (const Bytes& f : wire.sent()) {
      Bytes p = packet_of(wire, f);
      if (p.size() >= 28 && p[9] == 1 && p[20] == 0) return true;
    }
    return false;
  })) << "no echo reply";
  EXPECT_EQ(stats(c).udp_in_errors, 1u);
  EXPECT_EQ(c.datagrams().size(), 1u);
}

TEST_F(LinkTest, IsolationLetsOutOnlyWhatTheLinksPolicyAllows) {
  FakeWire& wire = make_wire(Framing::BareIp);
  wire.isolation([](std::uint32_t dst, std::uint8_t, std::uint16_t) {
    return std::memcmp(&dst, kPeerIp.data(), 4) == 0;
  });
  load_on(wire);
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  for (const eth::Ip4& to : {kStranger, kPeerIp}) {  // a stranger, then the gateway
    ASSERT_EQ(send_datagram(c, to), 0);
  }
  ASSERT_TRUE(wire.wait_sent(1));
  auto sent = wire.sent();
  ASSERT_EQ(sent.size(), 1u) << "only the gateway's";
  EXPECT_EQ(sent[0][16], 10);
  EXPECT_EQ(sent[0][19], 2);
  EXPECT_EQ(stats(c).ip_out_discards, 1u);
  EXPECT_TRUE(c.wait([&] { return stats(c).icmp_in_segs == 1; })) << "the answer reached the stack";
  EXPECT_EQ(stats(c).ip_in_hdr_errors, 0u);
  EXPECT_EQ(wire.sent().size(), 1u) << "and never the wire";
}

// Every packet is traced as it crosses the interface, whatever the link:
// what came in, what went out; one that isolation keeps is said dropped
// and never traced as gone out, and the answer it gets is traced in.
TEST_F(LinkTest, EveryPacketIsTracedBothWaysOnEveryFraming) {
  for (Framing framing : {Framing::BareIp, Framing::Ethernet}) {
    SCOPED_TRACE(framing == Framing::BareIp ? "bare IP" : "Ethernet");
    FakeWire& wire = make_wire(framing);
    wire.isolation([](std::uint32_t dst, std::uint8_t, std::uint16_t) {
      return std::memcmp(&dst, kPeerIp.data(), 4) == 0;
    });
    setenv("PC_TRACE", "stack", 1);
    pc::trace_reload();
    testing::internal::CaptureStderr();
    load_on(wire);
    Client c(vector());
    ASSERT_EQ(c.register_client(), 0);
    put(wire, from_peer(kStackIp, 1, eth::icmp_echo(8, 0x77, 1, bytes("ping"))));
    bool answered = c.wait([&] {
      for (const Bytes& f : wire.sent()) {
        Bytes p = packet_of(wire, f);
        if (p.size() >= 28 && p[9] == 1 && p[20] == 0) return true;
      }
      return false;
    });
    if (framing == Framing::BareIp) {  // a stranger: no ARP to wait for
      EXPECT_EQ(send_datagram(c, kStranger), 0);
      EXPECT_TRUE(c.wait([&] { return stats(c).icmp_in_segs == 2; })) << "the answer reached the stack";
    }
    c.deregister();
    stack_.reset();
    std::string trace = testing::internal::GetCapturedStderr();
    unsetenv("PC_TRACE");
    pc::trace_reload();
    ASSERT_TRUE(answered) << "no echo reply";
    EXPECT_NE(trace.find("link: in ICMP 10.0.2.2 > 10.0.2.15 (protocol 1), 32 bytes"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("link: out ICMP 10.0.2.15 > 10.0.2.2 (protocol 1), 32 bytes"),
              std::string::npos)
        << trace;
    if (framing == Framing::Ethernet) {
      EXPECT_NE(trace.find("link: out ARP, 42 bytes"), std::string::npos) << trace;
      EXPECT_NE(trace.find("link: in ARP, 42 bytes"), std::string::npos) << trace;
    } else {
      EXPECT_NE(trace.find("link: isolation drops a packet to 10.0.2.99 (protocol 17)"),
                std::string::npos)
          << trace;
      EXPECT_EQ(trace.find("link: out UDP 10.0.2.15:5001 > 10.0.2.99:9"), std::string::npos)
          << "a kept packet traced as sent: " << trace;
      // prohibited, quoting the kept packet's header and first 8 bytes
      EXPECT_NE(trace.find("link: in ICMP 10.0.2.2 > 10.0.2.15 (protocol 1), 56 bytes"),
                std::string::npos)
          << trace;
    }
  }
}

// Frames that arrive while the stack cannot take them (its queue is full:
// the loop has not had the CPU) are dropped, counted as no buffers, and
// reported as allocation failures by the memory statistics.
TEST_F(LinkTest, FramesBeyondAFullQueueAreCountedAsAllocationFailures) {
  FakeWire& wire = make_wire(Framing::BareIp);
  load_on(wire);
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  const Bytes stray = eth::bare(from_peer(kStranger, 17, eth::udp(kPeerIp, kStranger, 1, 9, bytes("x"))));
  zero_stats(c);
  constexpr int kQueue = 4096, kOver = 5;
  pc::Cpu& cpu = pc::machine().cpu();
  bool was = cpu.save_and_cli();
  for (int i = 0; i < kQueue + kOver; ++i) wire.host()->frame_from_link(stray.data(), stray.size());
  cpu.restore(was);
  ASSERT_TRUE(c.wait([&] { return stats(c).net_rx_frames == kQueue; }));
  API_STAT_STRUCT s = stats(c);
  EXPECT_EQ(s.net_rx_no_buffers, std::uint32_t(kOver));
  EXPECT_EQ(s.ip_in_adr_errors, std::uint32_t(kQueue));
  API_MEMSTAT_STRUCT m{};
  ASSERT_EQ(c.request(&m, API_LEN_MEMSTAT, API_MAJOR_STAT, API_STAT_MEMORY), 0);
  EXPECT_EQ(m.allocfails, kOver);
}

// With the stack's receive window shut (its client takes nothing), lwIP
// answers every empty segment from the peer with an ACK, and a peer whose
// own window is shut answers that one: the two went on at full speed. The
// same ACK again, before 500 ms have passed, stays in; one with news goes.
TEST_F(LinkTest, RepeatedAcksIntoAShutWindowAreHeldBack) {
  FakeWire& wire = make_wire(Framing::BareIp);
  load_on(wire);
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  c.receive_policy(0, 0);
  API_TCPOPEN_STRUCT listen{};
  ASSERT_EQ(c.listen(listen, 7, 1024), 0);
  auto to_stack = [&](std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                      const std::string& data = "") {
    segment_to_stack(wire, {40000, 7, seq, ack, flags, 65535, bytes(data)});
  };
  // the stack's segments from the n-th sent packet on
  auto from_stack = [&](std::size_t n) { return segments_sent(wire, n); };
  to_stack(1000, 0, 0x02);
  ASSERT_TRUE(wire.wait_sent(1));
  auto syn_ack = from_stack(0);
  ASSERT_EQ(syn_ack.size(), 1u);
  ASSERT_EQ(syn_ack[0].flags, 0x12);
  const std::uint32_t ours = syn_ack[0].seq + 1;
  std::uint32_t next = 1001;
  to_stack(next, ours, 0x10);
  // fill the stack's window, as far as it says it is open each time
  const std::string data = std::string(1024, 'x');
  eth::Tcp last = syn_ack[0];
  for (auto give_up = std::chrono::steady_clock::now() + 10s;;) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the window never shut";
    std::size_t seen = wire.sent().size();
    for (const eth::Tcp& t : from_stack(0))
      if (std::int32_t(t.ack - last.ack) >= 0) last = t;
    if (last.window == 0 && last.ack == next) break;
    while (std::int32_t(last.ack + last.window - next) > 0) {
      std::size_t n = std::min<std::size_t>(data.size(), last.ack + last.window - next);
      to_stack(next, ours, 0x10, data.substr(0, n));
      next += std::uint32_t(n);
    }
    wire.wait_sent(seen + 1, 500ms);
  }
  std::size_t before = wire.sent().size();
  for (int i = 0; i < 5; ++i) to_stack(next, ours, 0x10);
  settle();  // lwIP answers each as it comes in, on the turn that takes them
  auto answers = from_stack(before);
  EXPECT_LE(answers.size(), 1u) << "the same ACK went out for each empty segment";
  for (const eth::Tcp& t : answers) {
    EXPECT_EQ(t.ack, next);
    EXPECT_EQ(t.window, 0);
  }
  // once the client reads, the window opens and that goes out at once
  before = wire.sent().size();
  c.receive_policy(0xFFFF, 0xFFFF);
  ASSERT_EQ(c.window(listen.tid, 0xFFFF), 0);
  ASSERT_TRUE(wire.wait_sent(before + 1));
  auto opened = from_stack(before);
  ASSERT_FALSE(opened.empty());
  EXPECT_GT(opened.back().window, 0);
}

// A lone segment is acknowledged on the turn that takes it, not by lwIP's
// 250 ms timer: a peer whose Nagle rule holds its next small segment until
// then (another stack of ours, for one) would stall that long each time.
TEST_F(LinkTest, ALoneSegmentIsAcknowledgedWithoutWaitingForTheTimer) {
  FakeWire& wire = make_wire(Framing::BareIp);
  load_on(wire);
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  API_TCPOPEN_STRUCT listen{};
  ASSERT_EQ(c.listen(listen, 7, 1024), 0);
  auto to_stack = [&](std::uint32_t seq, std::uint32_t ack, std::uint8_t flags,
                      const std::string& data = "") {
    segment_to_stack(wire, {40001, 7, seq, ack, flags, 65535, bytes(data)});
  };
  auto acks_of = [&](std::size_t from, std::uint32_t upto) {
    int n = 0;
    for (const eth::Tcp& t : segments_sent(wire, from))
      if ((t.flags & 0x10) != 0 && t.ack == upto) ++n;
    return n;
  };
  to_stack(5000, 0, 0x02);
  ASSERT_TRUE(wire.wait_sent(1));
  auto first = segments_sent(wire);
  ASSERT_FALSE(first.empty());
  const eth::Tcp* syn_ack = &first[0];
  ASSERT_EQ(syn_ack->flags, 0x12);
  to_stack(5001, syn_ack->seq + 1, 0x10);
  settle();
  for (std::uint32_t seq = 5001, round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::size_t before = wire.sent().size();
    to_stack(seq, syn_ack->seq + 1, 0x18, "a lone piece");
    seq += 12;
    settle();  // the turn that took it has run; the timer most likely not
    EXPECT_EQ(acks_of(before, seq), 1);
  }
}

// On an Ethernet a burst whose tail is lost brings no duplicate ACKs, and
// lwIP's own timer takes 1.5 s and more: the unanswered data goes again
// after a short silence instead. (A serial line keeps lwIP's timer.)
TEST_F(LinkTest, DataLeftUnacknowledgedOnAnEthernetGoesAgainSoon) {
  FakeWire& wire = make_wire(Framing::Ethernet);
  load_on(wire);
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  API_TCPOPEN_STRUCT listen{};
  ASSERT_EQ(c.listen(listen, 7, 1024), 0);
  auto segments = [&](std::size_t from) {
    std::vector<std::pair<eth::Tcp, std::chrono::steady_clock::time_point>> out;
    auto now = std::chrono::steady_clock::now();
    for (const eth::Tcp& t : segments_sent(wire, from)) out.emplace_back(t, now);
    return out;
  };
  auto to_stack = [&](std::uint32_t seq, std::uint32_t ack, std::uint8_t flags) {
    segment_to_stack(wire, {40002, 7, seq, ack, flags, 65535, {}});
  };
  to_stack(9000, 0, 0x02);
  std::uint32_t ours = 0;
  ASSERT_TRUE(c.wait([&] {
    for (auto& [t, at] : segments(0))
      if (t.flags == 0x12) ours = t.seq + 1;
    return ours != 0;
  }));
  to_stack(9001, ours, 0x10);
  settle();
  std::size_t before = wire.sent().size();
  ASSERT_GT(c.send(listen.tid, std::string(2000, 'd')), -1);
  // the peer takes nothing: the first data segment must go again
  auto first_sent = std::chrono::steady_clock::time_point{};
  bool again = false;
  for (auto end = std::chrono::steady_clock::now() + 5s; !again && std::chrono::steady_clock::now() < end;) {
    wire.wait_sent(wire.sent().size() + 1, 50ms);
    int copies = 0;
    for (auto& [t, at] : segments(before)) {
      if (t.seq != ours || t.data.empty()) continue;
      if (++copies == 1 && first_sent == std::chrono::steady_clock::time_point{}) first_sent = at;
    }
    again = copies >= 2;
  }
  ASSERT_NE(first_sent, std::chrono::steady_clock::time_point{}) << "no data was sent";
  ASSERT_TRUE(again) << "never sent again";
  EXPECT_LT(std::chrono::steady_clock::now() - first_sent, 1s) << "only lwIP's own timer sent it again";
}

// Two segments lost from one window: lwIP's fast retransmit sends the
// first again, and the ACK for it covers only part of what was in flight;
// the next missing one goes at once, not after a silence (or lwIP's timer).
TEST_F(LinkTest, APartialAckAfterAFastRetransmitSendsTheNextHoleAtOnce) {
  FakeWire& wire = make_wire(Framing::Ethernet);
  load_on(wire);
  Client c(vector());
  ASSERT_EQ(c.register_client(), 0);
  API_TCPOPEN_STRUCT listen{};
  ASSERT_EQ(c.listen(listen, 7, 1024), 0);
  auto data_sent = [&](std::size_t from) {  // seq -> copies, of the data segments
    std::map<std::uint32_t, int> out;
    for (const eth::Tcp& t : segments_sent(wire, from))
      if (!t.data.empty()) ++out[t.seq];
    return out;
  };
  auto ack = [&](std::uint32_t upto) {
    segment_to_stack(wire, {40003, 7, 7001, upto, 0x10, 65535, {}});
  };
  segment_to_stack(wire, {40003, 7, 7000, 0, 0x02, 65535, {}});
  std::uint32_t isn = 0;
  ASSERT_TRUE(c.wait([&] {
    for (const eth::Tcp& t : segments_sent(wire))
      if (t.flags == 0x12) isn = t.seq + 1;
    return isn != 0;
  }));
  ack(isn);
  settle();
  ASSERT_GT(c.send(listen.tid, std::string(20 * 1460, 'd')), -1);
  ASSERT_TRUE(c.wait([&] { return data_sent(0).count(isn) > 0; })) << "no data";
  std::uint32_t mss = 0;  // the segments' size (536 without an MSS option)
  for (const eth::Tcp& t : segments_sent(wire))
    if (t.seq == isn && !t.data.empty()) mss = std::uint32_t(t.data.size());
  ASSERT_GT(mss, 0u);
  // the first three segments (lwIP's first window) taken one by one: the
  // window grows to six
  for (std::uint32_t k = 1; k <= 3; ++k) {
    ASSERT_TRUE(c.wait([&] { return data_sent(0).count(isn + (k - 1) * mss) > 0; }));
    ack(isn + k * mss);
    settle();
  }
  const std::uint32_t s4 = isn + 3 * mss, s6 = isn + 5 * mss;
  ASSERT_TRUE(c.wait([&] { return data_sent(0).count(isn + 8 * mss) > 0; })) << "no window of six";
  // the peer has all but the 4th and the 6th: duplicate ACKs for the 4th
  for (int d = 0; d < 4; ++d) ack(s4);
  settle();
  ASSERT_EQ(data_sent(0)[s4], 2) << "no fast retransmit";
  ASSERT_EQ(data_sent(0)[s6], 1);
  ack(s6);  // the 4th and 5th now: partial
  settle();
  EXPECT_EQ(data_sent(0)[s6], 2) << "the next hole waited";
}

}  // namespace
}  // namespace rt
