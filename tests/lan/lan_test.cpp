// PCs on one vde2 switch as processes (echo_server, dns_client,
// stack_tester and a small program on the library), lan_nat as their
// gateway, the Linux kernel as a peer.
// Every switch, program and namespace is the test's own and ends with it;
// every PC and lan_nat run with PC_ISOLATE=1.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <map>

#include <gtest/gtest.h>

#include "eth_frames.h"
#include "kernel_peer.h"
#include "lan_fixture.h"
#include "pattern.h"
#include "pcap_file.h"
#include "port_io.h"
#include "vde_switch.h"

namespace {

using namespace std::chrono_literals;
using namespace vdetest;
using namespace lantest;

// ---- two PCs on one switch, no gateway between them

TEST(TwoPcs, TheClientsLineComesBackDirectly) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  // echo_server returns once the program has printed that it listens, so the client started next
  // finds port 7 open.
  auto server = echo_server(sw.dir(), "10.0.2.15");
  // Neither has PC_MAC: each takes an address of its own.
  Pc client(LAN_PROBE_BIN, {"tcp", "10.0.2.15", "7", "hello across the switch"}, sw.dir(),
            "10.0.2.16");
  EXPECT_EQ(client.p().wait(30s), 0) << client.said();
  // lan_probe adds a line feed to its text and reads until one comes back; the newline expected
  // here is the echoed one.
  EXPECT_EQ(client.p().out(), "answer: hello across the switch\n") << client.said();
  // The server saw the client's own address: no NAT between them.
  EXPECT_TRUE(server->says("Connected with IP 10.0.2.16 ")) << server->said();
}

// Two stacks with one Ethernet address on a switch time out: without
// PC_MAC each PC on a switch takes its own, the private LAN keeps today's.
// The default is 52:54, then 10 bits of the host (its machine id and host
// name) over the pid's low 22: a PC on another host differs without PC_MAC.
std::vector<unsigned> ethernet_address(Process& p) {
  EXPECT_EQ(p.wait(30s), 0) << p.out() << p.err();
  std::string out = p.out();
  auto at = out.find("\r\nEthernet Adr: ");
  std::vector<unsigned> m(6, 999);
  if (at == std::string::npos ||
      std::sscanf(out.c_str() + at + 16, "%x-%x-%x-%x-%x-%x", &m[0], &m[1], &m[2], &m[3], &m[4],
                  &m[5]) != 6)
    ADD_FAILURE() << "no Ethernet address in " << out;
  return m;
}
unsigned host_bits(const std::vector<unsigned>& m) { return (m[2] << 2) | (m[3] >> 6); }
unsigned pid_bits(const std::vector<unsigned>& m) { return ((m[3] & 0x3f) << 16) | (m[4] << 8) | m[5]; }

TEST(TwoPcs, EachTakesAnEthernetAddressOfItsOwn) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  Pc a(STACK_TESTER_BIN, {}, sw.dir(), "10.0.2.15"), b(STACK_TESTER_BIN, {}, sw.dir(), "10.0.2.16");
  auto first = ethernet_address(a.p()), second = ethernet_address(b.p());
  for (auto* m : {&first, &second}) {
    EXPECT_EQ((*m)[0], 0x52u);
    EXPECT_EQ((*m)[1], 0x54u);
    EXPECT_NE((*m)[2], 0u) << "52:54:00 is the private LAN's";
  }
  EXPECT_EQ(pid_bits(first), unsigned(a.p().pid()) & 0x3fffffu);
  EXPECT_EQ(pid_bits(second), unsigned(b.p().pid()) & 0x3fffffu);
  EXPECT_EQ(host_bits(first), host_bits(second)) << "one host";
  EXPECT_NE(first, second);
  ScratchDir own("lan_test_private");
  Process private_lan(STACK_TESTER_BIN, {}, {"PC_ISOLATE=1", "PC_FORWARD="}, own.path());
  EXPECT_EQ(private_lan.wait(30s), 0);
  EXPECT_NE(private_lan.out().find("\r\nEthernet Adr: 52-54-0-12-34-56\r\n"), std::string::npos)
      << private_lan.out();

  // Another host name (a UTS namespace of its own) is another host.
  if (geteuid() != 0) GTEST_SKIP() << "another host name needs root (unshare --uts)";
  std::string unshare = find_program("unshare");
  ASSERT_FALSE(unshare.empty());
  Pc other(unshare, {"--uts", "--", "/bin/sh", "-c", "hostname socklib-other-host && exec " +
                     std::string(STACK_TESTER_BIN)}, sw.dir(), "10.0.2.17");
  auto third = ethernet_address(other.p());
  EXPECT_NE(host_bits(third), host_bits(first));
}

TEST(TwoPcs, ABroadcastReachesEveryPc) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  Pc a(LAN_PROBE_BIN, {"udp-recv", "6000"}, sw.dir(), "10.0.2.15");
  Pc b(LAN_PROBE_BIN, {"udp-recv", "6000"}, sw.dir(), "10.0.2.17");
  // Both receivers must have bound port 6000 before the sender runs: it sends one datagram and
  // never repeats it.
  ASSERT_TRUE(a.says("listening\n") && b.says("listening\n")) << a.said() << b.said();
  Pc sender(LAN_PROBE_BIN, {"udp-send", "10.0.2.255", "6000", "to everyone"}, sw.dir(),
            "10.0.2.16");
  EXPECT_EQ(sender.p().wait(30s), 0) << sender.said();
  for (Pc* pc : {&a, &b}) {
    EXPECT_EQ(pc->p().wait(10s), 0) << pc->said();
    EXPECT_EQ(pc->p().out(), "listening\nfrom 10.0.2.16: to everyone\n");
  }
}

// ---- lan_nat: the gateway, forwards, DNS proxy and BOOTP on the switch

TEST(LanNat, APcReachesTheHostThroughTheGateway) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  auto nat = lan_nat(sw.dir());
  rt::TcpServer host(rt::echo);
  Pc client(LAN_PROBE_BIN, {"tcp", "10.0.2.2", std::to_string(host.port()), "to the host"},
            sw.dir(), "10.0.2.16");
  EXPECT_EQ(client.p().wait(30s), 0) << client.said();
  EXPECT_EQ(client.p().out(), "answer: to the host\n") << client.said() << nat->err();
}

TEST(LanNat, TheHostReachesEachPcThroughItsForward) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::uint16_t to15 = rt::free_port(), to16 = rt::free_port();
  // Without GUESTADDR a forward goes to 10.0.2.15, as on the private LAN.
  auto nat = lan_nat(sw.dir(), {"PC_FORWARD=tcp:" + std::to_string(to15) + ":7,tcp:127.0.0.1:" +
                                std::to_string(to16) + ":10.0.2.16:7"});
  auto first = echo_server(sw.dir(), "10.0.2.15");
  auto second = echo_server(sw.dir(), "10.0.2.16");
  // The pairs hold plain pointers because an initializer list copies its elements out, which a
  // unique_ptr does not allow; first and second keep ownership.
  for (auto [port, pc] : {std::pair{to15, first.get()}, std::pair{to16, second.get()}}) {
    SCOPED_TRACE(port);
    std::string data = pattern(200000, port);
    rt::Fd fd = rt::tcp_connect(port);
    // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 200000 bytes.
    EXPECT_TRUE(echo_through(fd.get(), data) == data) << "not echoed intact";
    // Through a forward the server sees the gateway's address as its peer, not the host's own.
    EXPECT_TRUE(pc->says("Connected with IP 10.0.2.2 ")) << pc->said();
  }
}

// A 3000-byte datagram from the host through lan_nat's udp: forward to a PC
// listening on port 6000: it arrives, reassembled (the library hands a
// program a datagram's first 1024 bytes).
void big_datagram_reaches_a_pc(const VdeSwitch& sw, std::uint16_t port, Process& nat) {
  Pc pc(LAN_PROBE_BIN, {"udp-size", "6000"}, sw.dir(), "10.0.2.15");
  ASSERT_TRUE(pc.says("listening\n")) << pc.said();
  std::string data(3000, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = char('a' + i % 26);
  rt::UdpSocket host;
  // Until the PC has answered lan_nat's ARP the first may be lost.
  EXPECT_TRUE(eventually([&] {
    host.send(data, rt::loopback(port));
    return pc.p().out().find("bytes") != std::string::npos;
  }, 20s)) << pc.said() << nat.err();
  EXPECT_EQ(pc.p().wait(10s), 0) << pc.said();
  EXPECT_EQ(pc.p().out(), "listening\nfrom 10.0.2.2: 1024 bytes, as sent\n") << nat.err();
}

// slirp in lan_nat keeps to the switch's 1500 bytes: a datagram larger
// than a frame reaches the PC in fragments, instead of one frame the
// switch cannot carry, dropped without a word.
TEST(LanNat, ADatagramLargerThanAFrameReachesThePcInFragments) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::uint16_t port = rt::free_port();
  auto nat = lan_nat(sw.dir(), {"PC_FORWARD=udp:" + std::to_string(port) + ":6000"});
  big_datagram_reaches_a_pc(sw, port, *nat);
  EXPECT_EQ(nat->err().find("longer than the switch carries"), std::string::npos) << nat->err();
}

// lan_nat told to carry more than the switch takes says so and keeps to 1500.
TEST(LanNat, APcMtuAboveWhatTheSwitchCarriesIsSaidAndNotTaken) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::uint16_t port = rt::free_port();
  auto nat = lan_nat(sw.dir(), {"PC_MTU=9000", "PC_FORWARD=udp:" + std::to_string(port) + ":6000"});
  EXPECT_NE(nat->err().find("lan_nat: PC_MTU=9000: a vde2 switch carries frames of 1518 bytes"),
            std::string::npos) << nat->err();
  big_datagram_reaches_a_pc(sw, port, *nat);
}

// A port that claims the gateway's address and a PC's, answering every
// ARP request for them and announcing them unasked: the PC says it is an
// address conflict, neither the PC nor lan_nat moves a live neighbour to
// it, and the echo through the gateway goes on.
TEST(LanNat, ARogueStationClaimingTheGatewayAndAPcTakesNoTraffic) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::uint16_t port = rt::free_port();
  auto nat = lan_nat(sw.dir(), {"PC_FORWARD=tcp:" + std::to_string(port) + ":7"});
  auto pc = echo_server(sw.dir(), "10.0.2.15");
  const std::string first = pattern(20000, 1);
  rt::Fd warm = rt::tcp_connect(port);
  ASSERT_TRUE(echo_through(warm.get(), first) == first) << "before the rogue";
  warm = rt::Fd();

  std::string why;
  auto rogue = open_port(sw.dir(), &why, "rogue");
  ASSERT_TRUE(rogue) << why;
  const eth::Mac me{0x02, 0xBA, 0xD0, 0x00, 0x00, 0x01};
  const eth::Ip4 gateway{10, 0, 2, 2}, victim{10, 0, 2, 15};
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread claimer([&] {
    auto next = std::chrono::steady_clock::now();
    while (!stop) {
      if (std::chrono::steady_clock::now() >= next) {
        next += 50ms;
        for (const eth::Ip4& ip : {gateway, victim}) {
          eth::Frame f = eth::arp(eth::kBroadcast, {1, me, ip, {}, ip});  // announced
          rogue->send(f.data(), f.size());
        }
        eth::Frame to_nat = eth::arp({0x52, 0x55, 10, 0, 2, 2}, {2, me, victim, {0x52, 0x55, 10, 0, 2, 2}, gateway});
        rogue->send(to_nat.data(), to_nat.size());
      }
      auto f = next_frame(*rogue, 10ms);
      if (!f) continue;
      auto a = eth::read_arp(*f);
      if (!a || a->op != 1 || (a->tpa != gateway && a->tpa != victim)) continue;
      eth::Frame reply = eth::arp(a->sha, {2, me, a->tpa, a->sha, a->spa});  // answered
      rogue->send(reply.data(), reply.size());
      ++answered;
    }
  });
  std::this_thread::sleep_for(300ms);
  const std::string data = pattern(200000, 2);
  rt::Fd fd = rt::tcp_connect(port);
  EXPECT_TRUE(echo_through(fd.get(), data) == data) << "not echoed intact while the rogue claims";
  fd = rt::Fd();
  stop = true;
  claimer.join();
  EXPECT_GT(answered.load(), 0) << "the rogue was asked";

  std::string err = pc->p().err();
  EXPECT_NE(err.find("resident: address conflict: 02:ba:d0:00:00:01 claims 10.0.2.15, which is "
                     "ours; keeping it\n"),
            std::string::npos) << err;
  EXPECT_EQ(err.find("address conflict"), err.rfind("address conflict")) << "once: " << err;
  EXPECT_NE(err.find("claims 10.0.2.2, which 52:55:0a:00:02:02 holds"), std::string::npos) << err;
  nat->signal(SIGTERM);
  nat->wait(10s);
  EXPECT_NE(nat->err().find("lan_nat: 02:ba:d0:00:00:01 claims 10.0.2.15, which 52:54:"),
            std::string::npos) << nat->err();
  EXPECT_NE(nat->err().find("lan_nat: address conflict: 02:ba:d0:00:00:01 claims 10.0.2.2"),
            std::string::npos) << nat->err();
  EXPECT_NE(nat->err().find("claims that would move a live station held back"), std::string::npos)
      << nat->err();
}

TEST(LanNat, ItsDnsProxyAsksTheResolverAtPcDnsPort) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  rt::DnsResponder dns(std::map<std::string, std::vector<std::string>>{{"printer.example", {"192.0.2.5"}}});
  auto nat = lan_nat(sw.dir(), {"PC_DNS_PORT=" + std::to_string(dns.port())});
  Pc client(DNS_CLIENT_BIN, {"printer.example"}, sw.dir(), "10.0.2.16");  // DNS1 10.0.2.3
  EXPECT_EQ(client.p().wait(30s), 0) << client.said();
  EXPECT_TRUE(client.p().out().ends_with("\r\nDNS Client: IP = 192.0.2.5 \r\n")) << client.said();
  // The count shows that the look-up reached this responder and was not answered from elsewhere.
  EXPECT_GT(dns.queries(), 0);
}

TEST(LanNat, AnswersBootpAndBothCapturesShowIt) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  ScratchDir caps("lan_test_pcap");
  auto nat = lan_nat(sw.dir(), {"PC_PCAP=" + caps / "nat.pcap"});
  const std::string mac = "52:54:00:ab:cd:01";
  Pc tester(STACK_TESTER_BIN, {}, sw.dir(), "10.0.2.15",
            {"PC_MAC=" + mac, "PC_PCAP=" + caps / "pc.pcap", "PC_TRACE=stack"});
  EXPECT_EQ(tester.p().wait(30s), 0) << tester.said();
  EXPECT_NE(tester.p().err().find("[stack] req 1/0 register"), std::string::npos) << tester.p().err();
  EXPECT_NE(tester.p().out().find("\r\nEthernet Adr: 52-54-0-ab-cd-1\r\n"), std::string::npos)
      << tester.p().out();
  EXPECT_NE(tester.p().out().find("\r\nDriver: vde2 switch port\r\n"), std::string::npos);
  nat->signal(SIGTERM);
  EXPECT_EQ(nat->wait(10s), 0) << nat->err();
  for (const char* cap : {"pc.pcap", "nat.pcap"}) {
    SCOPED_TRACE(cap);
    int requests = 0, replies = 0;
    for (const auto& f : capture::frames(caps / cap)) {
      auto ip = eth::read_ipv4(f);
      if (!ip || ip->proto != 17 || ip->payload.size() < 8 + 44) continue;
      std::uint16_t sport = eth::get16(&ip->payload[0]), dport = eth::get16(&ip->payload[2]);
      // the stack put its own address into chaddr: a server tells PCs apart by it
      bool ours = eth::get<6>(&ip->payload[8 + 28]) == eth::Mac{0x52, 0x54, 0, 0xab, 0xcd, 1};
      if (sport == 68 && dport == 67 && ip->payload[8] == 1 && ours) ++requests;
      if (sport == 67 && dport == 68 && ip->payload[8] == 2 && ours && ip->src == eth::Ip4{10, 0, 2, 2}) {
        ++replies;
        // the pool starts well above the static addresses PCs are told to take
        EXPECT_EQ(eth::get<4>(&ip->payload[8 + 16]), (eth::Ip4{10, 0, 2, 200}));
      }
    }
    EXPECT_EQ(requests, 1);
    EXPECT_GE(replies, 1);
  }
}

// The addresses lan_nat's BOOTP server gave, in its capture.
std::vector<eth::Ip4> offered(const std::string& pcap) {
  std::vector<eth::Ip4> out;
  for (const auto& f : capture::frames(pcap)) {
    auto ip = eth::read_ipv4(f);
    if (!ip || ip->proto != 17 || ip->payload.size() < 8 + 44) continue;
    if (eth::get16(&ip->payload[0]) == 67 && eth::get16(&ip->payload[2]) == 68 && ip->payload[8] == 2)
      out.push_back(eth::get<4>(&ip->payload[8 + 16]));
  }
  return out;
}

// A PC that took a pool address by hand keeps it: lan_nat never offers an
// address a station holds, whether it has heard from it or must ask.
TEST(LanNat, NeverOffersAnAddressAStationHolds) {
  for (bool heard : {true, false}) {
    SCOPED_TRACE(heard ? "heard from before" : "silent until asked");
    VdeSwitch sw;
    ASSERT_TRUE(sw.ok()) << sw.failure();
    ScratchDir caps("lan_test_pcap");
    std::uint16_t port = rt::free_port();
    auto nat = lan_nat(sw.dir(), {"PC_PCAP=" + caps / "nat.pcap",
                                  "PC_FORWARD=tcp:" + std::to_string(port) + ":10.0.2.200:7"});
    auto holder = echo_server(sw.dir(), "10.0.2.200");
    if (heard) {
      rt::Fd fd = rt::tcp_connect(port);
      ASSERT_EQ(echo_through(fd.get(), "hello\n"), "hello\n");
    }
    Pc tester(STACK_TESTER_BIN, {}, sw.dir(), "0.0.0.0");
    EXPECT_EQ(tester.p().wait(30s), 0) << tester.said();
    nat->signal(SIGTERM);
    EXPECT_EQ(nat->wait(10s), 0) << nat->err();
    std::vector<eth::Ip4> given = offered(caps / "nat.pcap");
    ASSERT_FALSE(given.empty()) << "the tester got an answer";
    for (const eth::Ip4& a : given) EXPECT_EQ(a, (eth::Ip4{10, 0, 2, 201})) << int(a[3]);
  }
}

// Isolation is lan_nat's: a datagram for the host's 127.0.0.2 (loopback, so
// harmless either way) leaves only without it; with it, the sender is told
// at once, as by a filtering gateway.
TEST(LanNat, IsolationKeepsWhatIsNotForTheHostAliasOnTheSwitch) {
  for (bool isolated : {true, false}) {
    SCOPED_TRACE(isolated ? "isolated" : "not isolated");
    VdeSwitch sw;
    ASSERT_TRUE(sw.ok()) << sw.failure();
    rt::Fd listener(socket(AF_INET, SOCK_DGRAM, 0));
    // Port 0 lets the kernel choose; bound_port reads the choice back for the datagram below. The
    // address then becomes 127.0.0.2.
    sockaddr_in a = rt::loopback(0);
    a.sin_addr.s_addr = htonl(0x7F000002);
    ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    std::uint16_t port = rt::bound_port(listener.get());
    // Not the lan_nat helper, which adds PC_ISOLATE=1 and so could not run the second round.
    auto nat = std::make_unique<Process>(LAN_NAT_BIN, std::vector<std::string>{sw.dir()},
                                         std::vector<std::string>{isolated ? "PC_ISOLATE=1" : "PC_ISOLATE=0", "PC_TRACE=stack"});
    ASSERT_TRUE(eventually([&] { return nat->err().find("lan_nat: on ") != std::string::npos; })) << nat->err();
    std::string why;
    auto port_ = open_port(sw.dir(), &why);
    ASSERT_TRUE(port_) << why;
    const eth::Mac us{0x02, 0, 0, 0, 0, 0x16}, gateway{0x52, 0x55, 10, 0, 2, 2};
    const eth::Ip4 src{10, 0, 2, 16}, dst{127, 0, 0, 2};
    std::vector<std::uint8_t> data{'h', 'i'};
    // The frame is built by hand and sent from a bare switch port, with the gateway's Ethernet
    // address already filled in, so no program's stack or ARP takes part.
    eth::Frame f = eth::ipv4(gateway, us, src, dst, 17, eth::udp(src, dst, 5000, port, data));
    ASSERT_EQ(port_->send(f.data(), f.size()), VdePort::Result::ok);
    // In the isolated round nothing should come, so this normally uses up its full two seconds.
    bool arrived = rt::readable(listener.get(), 2000);
    EXPECT_EQ(arrived, !isolated);
    if (isolated) {
      EXPECT_TRUE(eventually([&] { return nat->err().find("lan_nat: isolation drops") != std::string::npos; }, 5s))
          << nat->err();
      std::optional<eth::Ipv4> icmp;
      // Passes over other traffic until an ICMP packet (protocol 1) turns up. The reset leaves
      // icmp empty when the frames run out, so the assertion after the loop sees that no answer
      // came.
      while (auto got = next_frame(*port_)) {
        icmp = eth::read_ipv4(*got);
        if (icmp && icmp->proto == 1) break;
        icmp.reset();
      }
      ASSERT_TRUE(icmp) << "no ICMP answer";
      EXPECT_EQ(icmp->src_mac, gateway);
      EXPECT_EQ(icmp->dst_mac, us);
      EXPECT_EQ(icmp->src, (eth::Ip4{10, 0, 2, 2}));
      EXPECT_EQ(icmp->dst, src);
      EXPECT_TRUE(icmp->checksum_ok);
      // 8 bytes of ICMP header, then the quote: 20 bytes of IP header and the datagram's first 8
      // bytes, which here are its whole UDP header.
      ASSERT_EQ(icmp->payload.size(), 8u + 28u);
      EXPECT_EQ(icmp->payload[0], 3);   // destination unreachable:
      EXPECT_EQ(icmp->payload[1], 13);  // administratively prohibited
      // Summed together with its own checksum field, an intact ICMP message gives 0.
      EXPECT_EQ(eth::checksum(icmp->payload.data(), icmp->payload.size()), 0);
      // The quote is compared with the frame past its 14 bytes of Ethernet header.
      EXPECT_TRUE(std::equal(f.begin() + 14, f.begin() + 14 + 28, icmp->payload.begin() + 8))
          << "it quotes the datagram's header and first 8 bytes";
    }
  }
}

// A connect isolation keeps from leaving is refused by lan_nat with a reset:
// the program's connect fails at once (the stack's status: refused) instead
// of waiting out the stack's 20 s.
TEST(LanNat, IsolationRefusesAConnectBeyondTheLanAtOnce) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  auto nat = lan_nat(sw.dir());
  struct Case {
    const char* what;
    const char* ip;
  } cases[] = {
      {"beyond the LAN", "192.0.2.1"},
      {"the DNS proxy, not at its port", "10.0.2.3"},
  };
  // The second address is on the LAN, but port 80 is not the proxy's, so lan_nat has to refuse it
  // as well.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    auto start = std::chrono::steady_clock::now();
    Pc client(LAN_PROBE_BIN, {"tcp", k.ip, "80", "x"}, sw.dir(), "10.0.2.15", {"PC_TRACE=stack"});
    EXPECT_EQ(client.p().wait(30s), 1) << client.said();
    // The measured time includes starting the program, and still has to stay far below the stack's
    // 20 s.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    // 60 is the kit's ETIMEDOUT, which the library reports for a refused connect too. The error
    // number therefore cannot tell a refusal from a time-out; the elapsed time and the status in
    // the trace do.
    EXPECT_EQ(client.p().out(), "lan_probe: connect: 60\n") << client.said();
    EXPECT_NE(client.p().err().find(" status=3 (refused)"), std::string::npos) << client.said();
  }
}

// A datagram isolation keeps is answered with ICMP, which the stack's
// resolver takes no notice of: a DNS server beyond the LAN fails the look-up
// by the resolver's own time-out, on the private LAN and on the switch alike.
TEST(LanNat, ADnsServerBeyondTheLanFailsByTheResolversOwnTimeOut) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  auto nat = lan_nat(sw.dir(), {"PC_TRACE=stack"});
  const std::string fails = "\r\nFATAL: Unknown hostname.\a\r\n";
  Pc on_switch(DNS_CLIENT_BIN, {"printer.example"}, sw.dir(), "10.0.2.15", {}, "192.0.2.53");
  // dns_client ends with 0 even when the look-up fails, so its last line is what shows the
  // failure.
  EXPECT_EQ(on_switch.p().wait(30s), 0) << on_switch.said();
  EXPECT_TRUE(on_switch.p().out().ends_with(fails)) << on_switch.said();
  // 75 bytes is the query's whole frame: 14 Ethernet, 20 IP, 8 UDP, 12 DNS header, 17 for
  // printer.example as length-prefixed labels with the closing zero, and 4 for type and class.
  // Another host name changes the number.
  EXPECT_TRUE(eventually([&] { return nat->err().find("lan_nat: isolation drops a frame of 75 bytes, answered") != std::string::npos; }, 5s))
      << nat->err();

  ScratchDir own("lan_test_private");
  own.write("SOCKET.CFG", "IP 10.0.2.15\r\nSUBNET 255.255.255.0\r\nGW 10.0.2.2\r\nDNS1 192.0.2.53\r\n");
  Process private_lan(DNS_CLIENT_BIN, {"printer.example"},
                      {"PC_ISOLATE=1", "PC_FORWARD=", "PC_TRACE=stack", "NO_COLOR=1"}, own.path());
  EXPECT_EQ(private_lan.wait(30s), 0) << private_lan.err();
  EXPECT_TRUE(private_lan.out().ends_with(fails)) << private_lan.out();
  // On the private LAN no lan_nat runs, so the message comes from the program's own stderr.
  EXPECT_NE(private_lan.err().find("isolation drops a packet to 192.0.2.53 (protocol 17), answered"),
            std::string::npos)
      << private_lan.err();
}

TEST(LanNat, EndsOnSigtermOrWithItsSwitchAndGivesThePortBack) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  for (int sig : {SIGTERM, SIGINT}) {
    auto nat = lan_nat(sw.dir());
    // One switch serves every round, so a port left behind by the first lan_nat would make this 2
    // in the second.
    EXPECT_EQ(sw.ports_in_use(), 1);
    nat->signal(sig);
    EXPECT_EQ(nat->wait(10s), 0) << nat->err();
    // Polled, because the switch may notice the closed port a little after the process has ended.
    EXPECT_TRUE(eventually([&] { return sw.ports_in_use() == 0; }, 5s));
  }
  auto nat = lan_nat(sw.dir());
  sw.end();
  // Losing the switch gives status 1, while an end by signal gives 0.
  EXPECT_EQ(nat->wait(10s), 1);
  EXPECT_NE(nat->err().find("lan_nat: the VDE switch at " + sw.dir() + " has ended"),
            std::string::npos) << nat->err();
}

// One gateway a switch: a second lan_nat hears the first answer for
// 10.0.2.2 and ends with one line, leaving the first and its PC as they
// were; once the first has ended, one started again runs (the PC, that
// only uses an address of the LAN, does not stop it).
TEST(LanNat, ASecondOnTheSwitchRefusesToStartAndOneAfterTheFirstRuns) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::uint16_t port = rt::free_port();
  const std::string forward = "PC_FORWARD=tcp:" + std::to_string(port) + ":7";
  auto first = lan_nat(sw.dir(), {forward});
  auto pc = echo_server(sw.dir(), "10.0.2.15");
  const std::string data = pattern(20000, 3);
  rt::Fd warm = rt::tcp_connect(port);
  ASSERT_TRUE(echo_through(warm.get(), data) == data) << first->err();
  warm = rt::Fd();

  Process second(LAN_NAT_BIN, {sw.dir()}, {"PC_ISOLATE=1", "PC_FORWARD="});
  EXPECT_EQ(second.wait(20s), 1) << second.err();
  EXPECT_EQ(second.err(), "lan_nat: another gateway answers for 10.0.2.2 on the switch at " +
                              sw.dir() + ": 52:55:0a:00:02:02; one lan_nat per LAN: end that "
                              "one, or on the other hosts run ./kit lan --no-gateway\n");
  EXPECT_TRUE(first->running()) << first->err();
  rt::Fd after = rt::tcp_connect(port);
  EXPECT_TRUE(echo_through(after.get(), data) == data) << "through the first, after the second";
  after = rt::Fd();
  // echo_server takes one client at a time: both closed before its gateway goes
  auto closed = [&] {
    std::string out = pc->p().out();
    std::size_t n = 0;
    for (auto at = out.find("Peer disconnected"); at != std::string::npos;
         at = out.find("Peer disconnected", at + 1))
      ++n;
    return n >= 2;
  };
  ASSERT_TRUE(eventually(closed)) << pc->said();
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait(10s), 0) << first->err();
  EXPECT_EQ(first->err().find("conflict"), std::string::npos) << first->err();

  ASSERT_TRUE(eventually([&] { return sw.ports_in_use() == 1; }, 5s));  // the PC's
  auto again = lan_nat(sw.dir(), {forward});
  EXPECT_EQ(again->err().find("another gateway"), std::string::npos) << again->err();
  rt::Fd fd = rt::tcp_connect(port);
  EXPECT_TRUE(echo_through(fd.get(), data) == data) << "through the one started again: " << again->err();
}

TEST(LanNat, RefusesWhatItCannotUse) {
  ScratchDir empty("lan_test_none");
  struct Case {
    std::vector<std::string> args, env;
    int status;
    std::string says;
  } cases[] = {
      {{}, {}, 2, "usage: lan_nat DIR"},
      {{"-x"}, {}, 2, "usage: lan_nat DIR"},
      {{"/?"}, {}, 2, "usage: lan_nat DIR"},
      {{empty.path()}, {}, 1, "lan_nat: no VDE switch at " + empty.path()},
      {{empty.path()}, {"PC_FORWARD=tcp:1:2:3:4:5:6"}, 2, "pc: PC_FORWARD=tcp:1:2:3:4:5:6: must be"},
  };
  for (const Case& c : cases) {
    Process p(LAN_NAT_BIN, c.args, c.env);
    EXPECT_EQ(p.wait(10s), c.status);
    EXPECT_NE(p.err().find(c.says), std::string::npos) << p.err();
  }
  // asked for, help and version go to stdout and the call succeeds
  Process help(LAN_NAT_BIN, {"--help"}, {});
  EXPECT_EQ(help.wait(10s), 0);
  EXPECT_EQ(help.out().rfind("usage: lan_nat DIR", 0), 0u) << help.out();
  Process version(LAN_NAT_BIN, {"--version"}, {});
  EXPECT_EQ(version.wait(10s), 0);
  EXPECT_EQ(version.out().rfind("lan_nat (socklib) ", 0), 0u) << version.out();
}

TEST(SwitchPort, NoSwitchAtTheFolderIsSaidAndTheProgramEnds) {
  ScratchDir empty("lan_test_none");
  Pc tester(STACK_TESTER_BIN, {}, empty.path(), "10.0.2.15");
  tester.p().wait(30s);
  EXPECT_NE(tester.p().err().find("resident: not loaded: no VDE switch at " + empty.path() +
                                  " (" + empty.path() + "/ctl: No such file or directory) (PC_LAN=vde:" +
                                  empty.path() + ")"),
            std::string::npos)
      << tester.said();
}

// ---- the Linux kernel as a peer: a namespace of the test's own, a tap on the switch

// A socket of the kernel peer's namespace: made on a thread that entered it.
rt::Fd ns_socket(pid_t in, int type) {
  int fd = -1;
  // setns moves just the calling thread, so the test's own thread stays in the host's network,
  // while a socket keeps the namespace it was created in. If a step fails, fd stays -1 for the
  // caller to find.
  std::thread t([&] {
    int ns = open(("/proc/" + std::to_string(in) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (ns >= 0) close(ns);
  });
  t.join();
  return rt::Fd(fd);
}

sockaddr_in inet(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

class KernelAsPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed assertion in SetUp keeps the test body from running, so the tests use
    // peer_ without checking it.
    if (auto why = KernelPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    peer_ = std::make_unique<KernelPeer>();
    ASSERT_TRUE(peer_->ok()) << peer_->failure();
  }
  std::unique_ptr<KernelPeer> peer_;
};

TEST_F(KernelAsPeer, ArpAndPingFromAProgram) {
  Pc pinger(LAN_PROBE_BIN, {"ping", KernelPeer::kAddress}, peer_->dir(), "10.0.2.15",
            {"PC_MAC=52:54:00:ab:cd:15"});
  EXPECT_EQ(pinger.p().wait(30s), 0) << pinger.said();
  // lan_probe exits with 0 whatever the ping returned, so this line is the real check.
  EXPECT_EQ(pinger.p().out(), std::string("ping ") + KernelPeer::kAddress + ": 0 (error 0)\n");
  std::string neigh;
  // The kernel's neighbour table shows which Ethernet address it learned for the PC.
  ASSERT_EQ(peer_->run({"ip", "neigh", "show", "10.0.2.15"}, &neigh), 0) << neigh;
  EXPECT_NE(neigh.find("lladdr 52:54:00:ab:cd:15"), std::string::npos) << neigh;
}

TEST_F(KernelAsPeer, TcpBothWaysWithAMebibyteChecked) {
  auto server = echo_server(peer_->dir(), "10.0.2.15");
  {  // the kernel connects to echo_server
    rt::Fd fd = ns_socket(peer_->lan().pid(), SOCK_STREAM);
    ASSERT_GE(fd.get(), 0) << "no socket in the namespace";
    sockaddr_in to = inet("10.0.2.15", 7);
    ASSERT_EQ(connect(fd.get(), reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
    std::string data = pattern(1 << 20, 3);
    EXPECT_TRUE(echo_through(fd.get(), data) == data) << "1 MiB not echoed intact";
  }
  EXPECT_TRUE(server->says("Connected with IP 10.0.2.100 ")) << server->said();
  // a program connects to the kernel
  rt::Fd listener = ns_socket(peer_->lan().pid(), SOCK_STREAM);
  sockaddr_in at = inet(KernelPeer::kAddress, 0);
  ASSERT_EQ(bind(listener.get(), reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  std::uint16_t port = rt::bound_port(listener.get());
  Pc sender(LAN_PROBE_BIN, {"send", KernelPeer::kAddress, std::to_string(port), "1024"},
            peer_->dir(), "10.0.2.16");
  // A readable listener has a connection waiting, so the accept below does not block.
  ASSERT_TRUE(rt::readable(listener.get(), 30000)) << sender.said();
  rt::Fd conn(accept(listener.get(), nullptr, nullptr));
  // Asks for one byte more than is due: the read then goes on to the sender's close, and a surplus
  // byte would show in the size.
  std::string got = rt::recv_upto(conn.get(), (1 << 20) + 1, 30000);
  EXPECT_EQ(sender.p().wait(30s), 0) << sender.said();
  EXPECT_EQ(got.size(), std::size_t(1) << 20);
  // The stream does not simply repeat every 256 bytes, so a displaced block shows: byte 0 is 0,
  // byte 2048 is 7.
  EXPECT_TRUE(got == probe_stream(1 << 20)) << "1 MiB not received intact";
}

TEST_F(KernelAsPeer, DnsmasqOnTheTapAnswersStackTestersBootp) {
  std::string dnsmasq = find_program("dnsmasq");
  ASSERT_FALSE(dnsmasq.empty()) << "dnsmasq not found (./kit installs dnsmasq-base)";
  ScratchDir work("lan_test_dnsmasq");
  // No config file, no DNS, only the tap; BOOTP needs a dynamic pool allowed.
  auto server = peer_->start({dnsmasq, "--keep-in-foreground", "--no-daemon", "--conf-file=/dev/null",
                              "--port=0", std::string("--interface=") + KernelPeer::kTap,
                              "--bind-interfaces", "--dhcp-range=10.0.2.50,10.0.2.59,255.255.255.0",
                              "--bootp-dynamic", "--no-ping", "--dhcp-leasefile=" + work / "leases",
                              "--pid-file=" + work / "pid", "--log-dhcp"});
  // Also stops waiting when dnsmasq has exited, so a failed start does not cost the full 20 s.
  ASSERT_TRUE(eventually([&] {
    return server->err().find("DHCP, IP range") != std::string::npos || !server->running();
  })) << server->err();
  Pc tester(STACK_TESTER_BIN, {}, peer_->dir(), "10.0.2.15",
            {"PC_MAC=52:54:00:ab:cd:15", "PC_PCAP=" + work / "pc.pcap"});
  EXPECT_EQ(tester.p().wait(30s), 0) << tester.said();
  int replies = 0;
  for (const auto& f : capture::frames(work / "pc.pcap")) {
    auto ip = eth::read_ipv4(f);
    if (!ip || ip->proto != 17 || ip->payload.size() < 8 + 44 || ip->src != eth::Ip4{10, 0, 2, 100})
      continue;
    const std::uint8_t* b = &ip->payload[8];
    if (eth::get16(&ip->payload[0]) == 67 && b[0] == 2 &&
        eth::get<6>(b + 28) == eth::Mac{0x52, 0x54, 0, 0xab, 0xcd, 0x15} && b[16] == 10 &&
        b[17] == 0 && b[18] == 2 && b[19] >= 50 && b[19] <= 59)
      ++replies;
  }
  EXPECT_GE(replies, 1) << server->err();
  // dnsmasq is stopped before its log is searched; its exit status does not matter here.
  server->signal(SIGTERM);
  server->wait(5s);
  EXPECT_NE(server->err().find("BOOTP(vde0) 10.0.2."), std::string::npos) << server->err();
}

}  // namespace
