// PC_ISOLATE=1 against a host that has a network: the test process lives
// in a namespace whose only way out is a tun it reads (watched_net.h), so
// a fault here sends nothing anywhere. The stack runs in this process, on
// its private LAN or on a switch behind lan_nat; the host's resolver moves
// while it runs, and an outside host sends datagrams in.
#include <arpa/inet.h>

#include <memory>

#include "client.h"
#include "fixture.h"
#include "peers.h"
#include "process.h"
#include "vde_switch.h"
#include "watched_net.h"

namespace {

using namespace std::chrono_literals;
using rt::Client;

struct Where {
  const char* name;
  bool on_switch;  // a port of a switch, lan_nat its gateway; else the private LAN
};

void PrintTo(const Where& w, std::ostream* os) { *os << w.name; }

class Isolated : public rt::StackTest, public ::testing::WithParamInterface<Where> {
 protected:
  void SetUp() override {
    if (auto why = watched::unavailable(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(watched::set_resolver("127.0.0.1"));
    rt::StackTest::SetUp();
    watched::departed();
  }
  void TearDown() override {
    client_.reset();
    rt::StackTest::TearDown();
    nat_.reset();
    sw_.reset();
  }

  // The stack (and, on a switch, the switch and lan_nat), and a client
  // with DNS1 the LAN's DNS proxy.
  void start() {
    if (GetParam().on_switch) {
      sw_ = std::make_unique<vdetest::VdeSwitch>();
      ASSERT_TRUE(sw_->ok()) << sw_->failure();
      nat_ = std::make_unique<Process>(LAN_NAT_BIN, std::vector<std::string>{sw_->dir()},
                                       std::vector<std::string>{"PC_ISOLATE=1", "PC_FORWARD=",
                                                                "PC_TRACE=stack"});
      auto end = std::chrono::steady_clock::now() + 20s;
      while (nat_->err().find("lan_nat: on ") == std::string::npos && nat_->running() &&
             std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
      ASSERT_TRUE(nat_->running()) << nat_->err();
      settings_.link.kind = "vde";
      settings_.link.dir = sw_->dir();
    }
    load();
    client_ = std::make_unique<Client>(vector());
    ASSERT_EQ(client_->register_client(), 0);
    if (GetParam().on_switch) {
      ASSERT_EQ(set(API_IPCFG_ADDRESS, "\x0a\x00\x02\x0f"), 0);
      ASSERT_EQ(set(API_IPCFG_SUBNET, "\xff\xff\xff\x00"), 0);
      ASSERT_EQ(set(API_IPCFG_GATEWAY, "\x0a\x00\x02\x02"), 0);
    }
    ASSERT_EQ(set(API_IPCFG_DNS1, "\x0a\x00\x02\x03"), 0);
  }
  int16 set(uint8 what, const char* ip) {
    API_IP_STRUCT b{};
    std::memcpy(b.ip, ip, 4);
    return client_->request(&b, API_LEN_IP, API_MAJOR_SET_IP, what);
  }

  // A look-up's status (0: answered), or -1 when no event came.
  int lookup(const char* name) {
    client_->clear_events();
    API_DNS_STRUCT q{};
    std::strncpy(q.name, name, sizeof q.name - 1);
    if (client_->request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_RESOLVE) != 0) return -2;
    if (!client_->wait([&] { return !client_->lookups().empty(); }, 30s)) return -1;
    return client_->lookups()[0].ctrl.status;
  }

  // Packets isolation has kept from leaving so far: the stack's on its own
  // LAN, lan_nat's on the switch.
  std::size_t kept() {
    if (GetParam().on_switch) {
      std::string err = nat_->err();
      std::size_t n = 0;
      for (auto at = err.find("lan_nat: isolation drops a frame"); at != std::string::npos;
           at = err.find("lan_nat: isolation drops a frame", at + 1))
        ++n;
      return n;
    }
    API_STAT_STRUCT s{};
    EXPECT_EQ(client_->request(&s, API_LEN_STAT, API_MAJOR_STAT, API_STAT_READ), 0);
    return s.ip_out_discards;
  }

  std::unique_ptr<vdetest::VdeSwitch> sw_;
  std::unique_ptr<Process> nat_;
  std::unique_ptr<Client> client_;
};

// The DNS proxy asks whatever /etc/resolv.conf names at the time: a query
// is let out while that is loopback, kept (and answered by isolation) once
// it names an outside server, and let out again when it moves back.
TEST_P(Isolated, TheDnsProxyFollowsTheHostsResolverAsItMoves) {
  rt::DnsResponder dns({{"one.test", {"10.1.2.3"}}, {"two.test", {"10.1.2.4"}},
                        {"three.test", {"10.1.2.5"}}},
                       "127.0.0.1", 53);
  ASSERT_TRUE(dns.bound()) << "port 53 of the namespace's loopback";
  start();
  if (HasFatalFailure()) return;
  EXPECT_EQ(lookup("one.test"), 0);
  EXPECT_EQ(dns.queries(), 1);

  std::size_t before = kept();
  ASSERT_TRUE(watched::set_resolver("192.0.2.53"));
  std::this_thread::sleep_for(1500ms);  // slirp looks at the file again after a second
  EXPECT_NE(lookup("two.test"), 0);
  EXPECT_GT(kept(), before) << (nat_ ? nat_->err() : "");
  EXPECT_EQ(dns.queries(), 1);
  std::vector<std::string> out = watched::departed();
  EXPECT_TRUE(out.empty()) << watched::describe(out);

  ASSERT_TRUE(watched::set_resolver("127.0.0.1"));
  EXPECT_EQ(lookup("three.test"), 0);
  EXPECT_EQ(dns.queries(), 2);
  out = watched::departed();
  EXPECT_TRUE(out.empty()) << watched::describe(out);
}

// slirp opens a host socket for each of a PC's UDP flows; whatever else
// comes to that socket from beyond the machine must not reach the PC: an
// outside host's datagram to the host's address, a forged answer to a DNS
// proxy query, and one to 127.0.0.1 from outside on a host whose interface
// routes to loopback (route_localnet). What this machine sends back does.
TEST_P(Isolated, NothingFromBeyondTheMachineReachesThePc) {
  rt::UdpSocket alias_peer;
  rt::UdpSocket resolver("127.0.0.1", 53);
  ASSERT_TRUE(alias_peer.bound() && resolver.bound());
  start();
  if (HasFatalFailure()) return;
  const std::uint8_t loopback[4] = {127, 0, 0, 1};
  struct Case {
    const char* what;
    const char* to;  // the PC's datagram goes there
    rt::UdpSocket* peer;  // ... and arrives here
    const std::uint8_t* dst;  // where the outsider sends to
    bool route_localnet;
  } cases[] = {
      {"to the host alias' socket at the host's address", "\x0a\x00\x02\x02", &alias_peer,
       watched::kOwnAddress, false},
      {"a forged answer to the DNS proxy's query", "\x0a\x00\x02\x03", &resolver,
       watched::kOwnAddress, false},
      {"to 127.0.0.1 through out0 routing to loopback", "\x0a\x00\x02\x02", &alias_peer, loopback,
       true},
  };
  uint16 port = 4000;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ++port;
    API_UDPREGISTER_STRUCT reg{};
    reg.src_port = reg.dst_port = port;
    ASSERT_EQ(client_->request(&reg, API_LEN_UDPREGISTER, API_MAJOR_UDP, API_UDP_REGISTER), 0);
    client_->clear_events();
    struct {
      API_UDPSEND_STRUCT b;
      uint8 more[16];
    } u{};
    u.b.src_port = port;
    u.b.dst_port = k.peer == &resolver ? 53 : alias_peer.port();
    std::memcpy(u.b.dst_ip, k.to, 4);
    u.b.data_len = 3;
    std::memcpy(reinterpret_cast<uint8*>(&u) + offsetof(API_UDPSEND_STRUCT, data), "out", 3);
    ASSERT_EQ(client_->request(&u, API_LEN_UDPSEND, API_MAJOR_UDP, API_UDP_SEND), 0);
    std::string got;
    sockaddr_in from{};
    ASSERT_TRUE(k.peer->recv(&got, &from, 10000));
    ASSERT_EQ(got, "out");

    if (k.route_localnet)
      watched::write_file("/proc/sys/net/ipv4/conf/out0/route_localnet", "1");
    ASSERT_TRUE(watched::arrives(watched::kOutsider, k.peer == &resolver ? 53 : 4444, k.dst,
                                 ntohs(from.sin_port), "from beyond"));
    // The kernel has taken it before the write returned; what follows on
    // the same socket comes after it.
    k.peer->send("from this machine", from);
    ASSERT_TRUE(client_->wait([&] { return !client_->datagrams().empty(); }, 10s));
    watched::write_file("/proc/sys/net/ipv4/conf/out0/route_localnet", "0");
    std::vector<rt::Datagram> in = client_->datagrams();
    ASSERT_EQ(in.size(), 1u) << "first: " << in[0].data;
    EXPECT_EQ(in[0].data, "from this machine");
    EXPECT_EQ(std::memcmp(in[0].src_ip, k.to, 4), 0);
  }
  // Only the kernel's own word to the outsider (port unreachable) left.
  for (const std::string& p : watched::departed()) {
    ASSERT_GE(p.size(), 20u);
    EXPECT_EQ(p[9], 1) << watched::describe({p});
    EXPECT_EQ(std::memcmp(p.data() + 16, watched::kOutsider, 4), 0) << watched::describe({p});
  }
}

INSTANTIATE_TEST_SUITE_P(Lans, Isolated,
                         ::testing::Values(Where{"PrivateLan", false}, Where{"Switch", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!::testing::GTEST_FLAG(list_tests)) watched::enter();
  return RUN_ALL_TESTS();
}
