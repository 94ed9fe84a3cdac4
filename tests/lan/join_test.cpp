// One Ethernet over two hosts: two network namespaces of the test's own
// joined by a veth pair (198.18.0.1 and .2, nothing else in them), each
// with its own switch, and the switches plugged into each other with
// vde2's own plugs run inside the namespaces (udp://, a TCP stream through
// socat, vxvde:// through ./kit lan). PCs, lan_nat and the switches run
// here; only the plugs' traffic crosses the veth pair.
// Needs root (namespaces): the tests skip with one line without it.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <tuple>

#include <gtest/gtest.h>

#include "eth_frames.h"
#include "lan_fixture.h"
#include "pattern.h"
#include "pcap_file.h"
#include "vde_port.h"
#include "vde_switch.h"

namespace {

using namespace std::chrono_literals;
using namespace vdetest;
using namespace lantest;

// A network namespace held by a shell that only waits; programs are
// started in it with nsenter and end with the test.
class NetHost {
 public:
  explicit NetHost(const std::string& setup) {
    std::string setpriv = find_program("setpriv"), unshare = find_program("unshare");
    nsenter_ = find_program("nsenter");
    if (setpriv.empty() || unshare.empty() || nsenter_.empty()) {
      failure_ = "setpriv, unshare or nsenter not found (util-linux)";
      return;
    }
    // IPv6 off before any link: nothing on the pair but what a test sends.
    holder_ = std::make_unique<Process>(
        setpriv,
        std::vector<std::string>{"--pdeathsig", "KILL", "--", unshare, "--net", "--", "/bin/sh",
                                 "-c",
                                 "ip link set lo up && echo 1 > /proc/sys/net/ipv6/conf/default/"
                                 "disable_ipv6 && " +
                                     setup + " && echo ready && exec sleep infinity"},
        std::vector<std::string>{});
    if (!eventually([&] { return holder_->out().find("ready") != std::string::npos || !holder_->running(); }) ||
        !holder_->running())
      failure_ = "no namespace: " + holder_->err();
  }
  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  pid_t pid() const { return holder_->pid(); }

  std::unique_ptr<Process> start(const std::vector<std::string>& args) {
    std::vector<std::string> a{"--pdeathsig", "KILL", "--", nsenter_, "--target", std::to_string(pid()),
                               "--net", "--"};
    a.insert(a.end(), args.begin(), args.end());
    return std::make_unique<Process>(find_program("setpriv"), a, std::vector<std::string>{});
  }
  int run(const std::vector<std::string>& args, std::string* out = nullptr) {
    auto p = start(args);
    int st = p->wait(10s);
    if (out) *out = p->out() + p->err();
    return st;
  }

 private:
  std::string nsenter_, failure_;
  std::unique_ptr<Process> holder_;
};

constexpr const char* kAddrA = "198.18.0.1";
constexpr const char* kAddrB = "198.18.0.2";

class Join : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the joins over two hosts need root (network namespaces)";
    if (find_program("vde_plug").empty()) GTEST_SKIP() << "vde_plug not found (./kit installs vdeplug)";
    a_ = std::make_unique<NetHost>("true");
    b_ = std::make_unique<NetHost>("true");
    ASSERT_TRUE(a_->ok() && b_->ok()) << a_->failure() << b_->failure();
    std::string out;
    ASSERT_EQ(a_->run({"ip", "link", "add", "ja", "type", "veth", "peer", "name", "jb", "netns",
                       std::to_string(b_->pid())},
                      &out),
              0)
        << out;
    for (auto [host, dev, addr] : {std::tuple{a_.get(), "ja", kAddrA}, std::tuple{b_.get(), "jb", kAddrB}}) {
      ASSERT_EQ(host->run({"ip", "addr", "add", std::string(addr) + "/24", "dev", dev}, &out), 0) << out;
      ASSERT_EQ(host->run({"ip", "link", "set", dev, "up"}, &out), 0) << out;
    }
    ASSERT_TRUE(sw_a_.ok() && sw_b_.ok()) << sw_a_.failure() << sw_b_.failure();
  }

  // The udp:// plug of host A's switch, or of B's.
  std::unique_ptr<Process> plug_a() {
    return a_->start({"vde_plug", "vde://" + sw_a_.dir(), std::string("udp://7000->") + kAddrB + ":7001"});
  }
  std::unique_ptr<Process> plug_b() {
    return b_->start({"vde_plug", "vde://" + sw_b_.dir(), std::string("udp://7001->") + kAddrA + ":7000"});
  }
  // Waits until the switch at `dir` has a port in use beside what the
  // test put there.
  static bool plugged(VdeSwitch& sw, int ports) {
    return eventually([&] { return sw.ports_in_use() >= ports; }, 10s);
  }
  // ./kit lan on B joined to A's plug, its switch at `dir`, once it runs.
  std::unique_ptr<Process> kit_b(const std::string& dir) {
    auto kit = b_->start({KIT_PATH, "lan", "--no-gateway", "--join",
                          std::string("7001:") + kAddrA + ":7000", dir});
    EXPECT_TRUE(eventually([&] { return kit->err().find("press CTRL-C") != std::string::npos; }, 30s))
        << kit->err();
    return kit;
  }

  std::unique_ptr<NetHost> a_, b_;
  VdeSwitch sw_a_, sw_b_;
};

// A station of the test's own on a switch: broadcasts frames of a type of
// its own and hears those of the other station.
class Station {
 public:
  Station(const std::string& dir, std::uint8_t id) : id_(id) {
    std::string why;
    port_ = resident::links::VdePort::open(dir, "join_test station", &why);
    EXPECT_TRUE(port_) << why;
  }
  void say(std::uint8_t tag) {
    std::uint8_t f[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02, 0, 0, 0, 0x38, id_, 0x88, 0xb5, tag};
    if (port_) port_->send(f, sizeof f);
  }
  // Whether a frame with `tag` from another station comes within `limit`.
  bool hears(std::uint8_t tag, std::chrono::milliseconds limit) { return copies(tag, limit, true) > 0; }
  // How many such frames come within `limit` (or until the first).
  int copies(std::uint8_t tag, std::chrono::milliseconds limit, bool first = false) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::uint8_t f[resident::links::VdePort::kMaxFrame];
    int n = 0;
    while (port_ && std::chrono::steady_clock::now() < end) {
      pollfd p{port_->fd(), POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      for (long len; (len = port_->receive(f, sizeof f)) > 0;)
        if (len >= 15 && f[12] == 0x88 && f[13] == 0xb5 && f[11] != id_ && f[14] == tag && (++n, first))
          return n;
    }
    return n;
  }

 private:
  std::uint8_t id_;
  std::unique_ptr<resident::links::VdePort> port_;
};

// Says `tag` from `from` every 200 ms until `to` hears it, up to 10 s.
bool carried(Station& from, Station& to, std::uint8_t tag) {
  for (int i = 0; i < 50; ++i) {
    from.say(tag);
    if (to.hears(tag, 200ms)) return true;
  }
  return false;
}

// What lan_probe's echo mode says when every byte came back.
std::string echoed(std::size_t kib) { return "echoed " + std::to_string(kib << 10) + " intact\n"; }

TEST_F(Join, PcToPcEchoBothWaysWithEveryByteChecked) {
  auto pa = plug_a(), pb = plug_b();
  ASSERT_TRUE(plugged(sw_a_, 1) && plugged(sw_b_, 1)) << pa->err() << pb->err();
  auto on_a = echo_server(sw_a_.dir(), "10.0.2.15");
  auto on_b = echo_server(sw_b_.dir(), "10.0.2.16");
  Pc from_b(LAN_PROBE_BIN, {"echo", "10.0.2.15", "7", "512"}, sw_b_.dir(), "10.0.2.17");
  Pc from_a(LAN_PROBE_BIN, {"echo", "10.0.2.16", "7", "512"}, sw_a_.dir(), "10.0.2.18");
  EXPECT_EQ(from_b.p().wait(30s), 0) << from_b.said();
  EXPECT_EQ(from_b.p().out(), echoed(512)) << from_b.said();
  EXPECT_EQ(from_a.p().wait(30s), 0) << from_a.said();
  EXPECT_EQ(from_a.p().out(), echoed(512)) << from_a.said();
  // the servers saw the clients' own addresses: one Ethernet, no NAT
  EXPECT_TRUE(on_a->says("Connected with IP 10.0.2.17 ")) << on_a->said();
  EXPECT_TRUE(on_b->says("Connected with IP 10.0.2.18 ")) << on_b->said();
}

// ./kit lan on both hosts without a gateway, lan_nat on A's switch: a PC
// on B is answered once, by the one gateway; the kit says what to run on
// the other host and ends its plug with its switch.
TEST_F(Join, KitJoinsAndBootpIsAnsweredOnceFromTheOtherHostsLanNat) {
  ScratchDir dirs("join_test_kit");
  std::string da = dirs / "a", db = dirs / "b";
  auto kit_a = a_->start({KIT_PATH, "lan", "--no-gateway", "--join", std::string("7000:") + kAddrB + ":7001", da});
  auto kit_b = b_->start({KIT_PATH, "lan", "--no-gateway", "--join", std::string("7001:") + kAddrA + ":7000", db});
  auto hint = std::string("on ") + kAddrB + " run: ./kit lan --no-gateway --join 7001:" + kAddrA + ":7000";
  ASSERT_TRUE(eventually([&] { return kit_a->err().find("press CTRL-C") != std::string::npos; }, 30s))
      << kit_a->err();
  EXPECT_NE(kit_a->err().find(hint), std::string::npos) << kit_a->err();
  ASSERT_TRUE(eventually([&] { return kit_b->err().find("press CTRL-C") != std::string::npos; }, 30s))
      << kit_b->err();

  ScratchDir caps("join_test_pcap");
  auto nat = lan_nat(da);
  const eth::Mac mac{0x52, 0x54, 0, 0xab, 0xcd, 0x38};
  Pc tester(STACK_TESTER_BIN, {}, db, "10.0.2.15",
            {"PC_MAC=52:54:00:ab:cd:38", "PC_PCAP=" + caps / "pc.pcap"});
  EXPECT_EQ(tester.p().wait(30s), 0) << tester.said();
  int requests = 0, replies = 0;
  for (const auto& f : capture::frames(caps / "pc.pcap")) {
    auto ip = eth::read_ipv4(f);
    if (!ip || ip->proto != 17 || ip->payload.size() < 8 + 44) continue;
    std::uint16_t sport = eth::get16(&ip->payload[0]), dport = eth::get16(&ip->payload[2]);
    if (eth::get<6>(&ip->payload[8 + 28]) != mac) continue;
    if (sport == 68 && dport == 67 && ip->payload[8] == 1) ++requests;
    if (sport == 67 && dport == 68 && ip->payload[8] == 2) {
      ++replies;
      EXPECT_EQ(ip->src, (eth::Ip4{10, 0, 2, 2}));
    }
  }
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(replies, 1) << "one gateway, one answer";

  for (auto* kit : {kit_a.get(), kit_b.get()}) {
    kit->signal(SIGTERM);
    EXPECT_EQ(kit->wait(10s), 0) << kit->err();  // its plug and switch gone too: the pipes closed
  }
  EXPECT_FALSE(switch_listens(da));
  EXPECT_EQ(nat->wait(10s), 1) << nat->err();  // its switch ended
}

// The other host's lan_nat (--no-gateway forgotten) hears A's across the
// join and refuses to start, naming it; A's stays.
TEST_F(Join, ASecondGatewayOnTheOtherHostRefusesToStart) {
  auto nat = lan_nat(sw_a_.dir());
  auto pa = plug_a(), pb = plug_b();
  ASSERT_TRUE(plugged(sw_a_, 2) && plugged(sw_b_, 1)) << pa->err() << pb->err();
  Process second(LAN_NAT_BIN, {sw_b_.dir()}, {"PC_ISOLATE=1"});
  EXPECT_EQ(second.wait(20s), 1) << second.err();
  EXPECT_NE(second.err().find("lan_nat: another gateway answers for 10.0.2.2 on the switch at " +
                              sw_b_.dir() + ": 52:55:0a:00:02:02; one lan_nat per LAN"),
            std::string::npos) << second.err();
  EXPECT_TRUE(nat->running()) << nat->err();
}

// vde_plug's udp:// leaves, saying nothing, at the first frame it gets
// after its peer's host refused one of its datagrams (the peer's plug
// away): the kit's join starts it again. Here B's plug hears the refusal,
// A's plug comes back, and A speaks first.
TEST_F(Join, TheKitsJoinCarriesOnAfterThePeersPlugWasAway) {
  ScratchDir dirs("join_test_away");
  std::string db = dirs / "b";
  auto kit = kit_b(db);
  auto pa = plug_a();
  ASSERT_TRUE(plugged(sw_a_, 1)) << pa->err();
  Station on_a(sw_a_.dir(), 1), on_b(db, 2);
  ASSERT_TRUE(carried(on_a, on_b, 1) && carried(on_b, on_a, 2)) << kit->err();

  pa->signal(SIGKILL);
  pa->wait(5s);
  on_b.say(3);  // refused: A's host has nothing on the port now
  std::this_thread::sleep_for(300ms);
  pa = plug_a();
  ASSERT_TRUE(plugged(sw_a_, 2)) << pa->err();
  EXPECT_TRUE(carried(on_a, on_b, 4)) << kit->err();
  EXPECT_TRUE(carried(on_b, on_a, 5)) << kit->err();
  EXPECT_NE(kit->err().find("kit: the join to " + std::string(kAddrA) + " ended (status 0); started again"),
            std::string::npos) << kit->err();
  kit->signal(SIGTERM);
  EXPECT_EQ(kit->wait(10s), 0) << kit->err();
}

// The join over IPv6: the kit on each host with the other's address in
// brackets, frames both ways, and the hint names this host's address.
TEST_F(Join, TheKitJoinsOverIpv6) {
  std::string out;
  for (auto [host, dev, addr] : {std::tuple{a_.get(), "ja", "fd00:38::1"}, std::tuple{b_.get(), "jb", "fd00:38::2"}}) {
    ASSERT_EQ(host->run({"sh", "-c", std::string("echo 0 > /proc/sys/net/ipv6/conf/") + dev + "/disable_ipv6"}, &out), 0)
        << out;
    ASSERT_EQ(host->run({"ip", "addr", "add", std::string(addr) + "/64", "dev", dev, "nodad"}, &out), 0) << out;
  }
  ScratchDir dirs("join_test_v6");
  auto ka = a_->start({KIT_PATH, "lan", "--no-gateway", "--join", "7000:[fd00:38::2]:7001", dirs / "a"});
  auto kb = b_->start({KIT_PATH, "lan", "--no-gateway", "--join", "7001:[fd00:38::1]:7000", dirs / "b"});
  for (auto* k : {ka.get(), kb.get()})
    ASSERT_TRUE(eventually([&] { return k->err().find("press CTRL-C") != std::string::npos; }, 30s)) << k->err();
  EXPECT_NE(ka->err().find("on fd00:38::2 run: ./kit lan --no-gateway --join 7001:[fd00:38::1]:7000"),
            std::string::npos) << ka->err();
  Station on_a(dirs / "a", 1), on_b(dirs / "b", 2);
  EXPECT_TRUE(carried(on_a, on_b, 1)) << ka->err() << kb->err();
  EXPECT_TRUE(carried(on_b, on_a, 2)) << ka->err() << kb->err();
}

// Three hosts' kits joined in a triangle (here three kits on one host's
// loopback) with --stp: the switches' spanning tree blocks one join, so a
// broadcast comes once; without it, it goes round for ever.
TEST_F(Join, TheSpanningTreeKeepsATriangleOfJoinsFromLooping) {
  ScratchDir dirs("join_test_stp");
  auto kit = [&](const char* name, std::initializer_list<const char*> joins) {
    std::vector<std::string> a{KIT_PATH, "lan", "--no-gateway", "--stp"};
    for (const char* j : joins) a.insert(a.end(), {"--join", j});
    a.push_back(dirs / name);
    return a_->start(a);
  };
  std::unique_ptr<Process> kits[] = {
      kit("k1", {"7112:127.0.0.1:7121", "7113:127.0.0.1:7131"}),
      kit("k2", {"7121:127.0.0.1:7112", "7123:127.0.0.1:7132"}),
      kit("k3", {"7131:127.0.0.1:7113", "7132:127.0.0.1:7123"}),
  };
  for (auto& k : kits)
    ASSERT_TRUE(eventually([&] { return k->err().find("press CTRL-C") != std::string::npos; }, 30s))
        << k->err();
  EXPECT_NE(kits[0]->err().find("run: ./kit lan --no-gateway --stp --join 7121:127.0.0.1:7112"),
            std::string::npos) << kits[0]->err();
  Station one(dirs / "k1", 1), two(dirs / "k2", 2);
  int copies = 0;
  for (std::uint8_t tag = 1; tag <= 20 && copies != 1; ++tag) {
    one.say(tag);
    copies = two.copies(tag, 500ms);
  }
  EXPECT_EQ(copies, 1);
}

// The processes `pid` started that are still there.
std::vector<pid_t> children(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> c;
  for (pid_t p; f >> p;) c.push_back(p);
  return c;
}
std::string command_of(pid_t pid) {
  std::string name;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
  return name;
}

// A connection through lan_nat on A to a PC on B, both hosts joined by
// the kit, survives A's plug killed mid-stream and started again by the
// kit 3 s later (its keeper held meanwhile): every byte comes back.
TEST_F(Join, AConnectionSurvivesTheJoinKilledAndRestarted) {
  std::uint16_t fwd = rt::free_port();
  ScratchDir dirs("join_test_restart");
  std::string da = dirs / "a", db = dirs / "b";
  auto kit_a = a_->start({KIT_PATH, "lan", "--no-gateway", "--join", std::string("7000:") + kAddrB + ":7001", da});
  ASSERT_TRUE(eventually([&] { return kit_a->err().find("press CTRL-C") != std::string::npos; }, 30s))
      << kit_a->err();
  auto nat = lan_nat(da, {"PC_FORWARD=tcp:127.0.0.1:" + std::to_string(fwd) + ":10.0.2.16:7"});
  auto kit = kit_b(db);
  auto on_b = echo_server(db, "10.0.2.16");
  // A's keeper of its join (the kit's child beside its switch) and its
  // plug (between two, when the plug has just ended)
  pid_t keeper = 0, plug = 0;
  ASSERT_TRUE(eventually([&] {
    for (pid_t c : children(kit_a->pid()))
      if (command_of(c) != "vde_switch") keeper = c;
    for (pid_t c : keeper ? children(keeper) : std::vector<pid_t>{})
      if (command_of(c) == "vde_plug") plug = c;
    return keeper > 0 && plug > 0;
  })) << kit_a->err();
  std::string data = pattern(2 << 20, 38);
  rt::Fd fd = rt::tcp_connect(fwd);
  ASSERT_GE(fd.get(), 0);
  timeval limit{60, 0};  // a stalled stream fails the test, not hangs it
  setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string back;
  std::atomic<std::size_t> echoed{0};
  std::thread reader([&] {
    char buf[65536];
    while (back.size() < data.size() && rt::readable(fd.get(), 60000)) {
      ssize_t n = recv(fd.get(), buf, std::min(sizeof buf, data.size() - back.size()), 0);
      if (n <= 0) break;
      back.append(buf, std::size_t(n));
      echoed = back.size();
    }
  });
  rt::send_all(fd.get(), data.substr(0, data.size() / 4));
  // mid-stream: some of the echo is back (sends fill the host's buffers
  // long before the first byte has crossed)
  EXPECT_TRUE(eventually([&] { return echoed >= 64u << 10; }, 30s)) << echoed;
  kill(keeper, SIGSTOP);
  kill(plug, SIGKILL);
  std::thread writer([&] { rt::send_all(fd.get(), data.substr(data.size() / 4)); });
  std::this_thread::sleep_for(3s);
  kill(keeper, SIGCONT);
  writer.join();
  reader.join();
  EXPECT_EQ(back.size(), data.size()) << kit_a->err() << kit->err();
  EXPECT_TRUE(back == data) << "not echoed intact";
}

// The other forms of the join carry the same: a TCP stream through socat,
// the same over TLS (as docs/lan.md has it, for a path that is not
// trusted), and vxvde multicast (./kit lan --multicast on both hosts).
TEST_F(Join, TheTcpTlsAndMulticastFormsCarryPcToPcEcho) {
  std::string socat = find_program("socat");
  std::string openssl = find_program("openssl");
  ASSERT_FALSE(socat.empty() || openssl.empty()) << "socat or openssl not found (./kit installs them)";
  ScratchDir dirs("join_test_forms");
  struct Form {
    const char* name;
    std::function<std::vector<std::unique_ptr<Process>>(const std::string&, const std::string&)> join;
  } forms[] = {
      {"tcp stream",
       [&](const std::string& da, const std::string& db) {
         std::vector<std::unique_ptr<Process>> p;
         p.push_back(a_->start({"vde_plug", "vde://" + da, "=", socat, "-",
                                "TCP-LISTEN:7100,bind=" + std::string(kAddrA) + ",reuseaddr,nodelay"}));
         p.push_back(b_->start({"vde_plug", "vde://" + db, "=", socat, "-",
                                "TCP:" + std::string(kAddrA) + ":7100,nodelay,retry=100,interval=0.1"}));
         return p;
       }},
      {"tls stream",
       [&](const std::string& da, const std::string& db) {
         // a certificate each, each trusting the other's; A's names the
         // address B dials
         std::vector<std::unique_ptr<Process>> p;
         for (auto [who, ip] : {std::pair{"a", kAddrA}, std::pair{"b", kAddrB}}) {
           std::string base = dirs / who;
           Process req(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key",
                                 "-out", base + ".crt", "-subj", std::string("/CN=socklib-") + who,
                                 "-addext", std::string("subjectAltName=IP:") + ip, "-days", "1"},
                       {});
           EXPECT_EQ(req.wait(30s), 0) << req.err();
           std::ifstream key(base + ".key"), crt(base + ".crt");
           std::ofstream(base + ".pem") << key.rdbuf() << crt.rdbuf();
         }
         p.push_back(a_->start({"vde_plug", "vde://" + da, "=", socat, "-",
                                "OPENSSL-LISTEN:7101,bind=" + std::string(kAddrA) + ",reuseaddr,cert=" +
                                    dirs / "a.pem" + ",cafile=" + dirs / "b.crt" + ",nodelay"}));
         p.push_back(b_->start({"vde_plug", "vde://" + db, "=", socat, "-",
                                "OPENSSL:" + std::string(kAddrA) + ":7101,cert=" + dirs / "b.pem" +
                                    ",cafile=" + dirs / "a.crt" + ",nodelay,retry=100,interval=0.1"}));
         return p;
       }},
      {"multicast",
       [&](const std::string&, const std::string&) {
         std::vector<std::unique_ptr<Process>> p;
         p.push_back(a_->start({KIT_PATH, "lan", "--no-gateway", "--multicast", "239.18.0.38/if=ja",
                                dirs / "ma"}));
         p.push_back(b_->start({KIT_PATH, "lan", "--no-gateway", "--multicast", "239.18.0.38/if=jb",
                                dirs / "mb"}));
         return p;
       }},
  };
  for (auto& form : forms) {
    SCOPED_TRACE(form.name);
    bool kit = std::string(form.name) == "multicast";
    std::string da = kit ? dirs / "ma" : sw_a_.dir(), db = kit ? dirs / "mb" : sw_b_.dir();
    auto plugs = form.join(da, db);
    if (kit) {
      for (auto& p : plugs) {
        ASSERT_TRUE(eventually([&] { return p->err().find("press CTRL-C") != std::string::npos; }, 30s))
            << p->err();
      }
    }
    ASSERT_TRUE(eventually([&] { return switch_listens(da) && switch_listens(db); }, 10s));
    auto on_a = echo_server(da, "10.0.2.15");
    Pc from_b(LAN_PROBE_BIN, {"echo", "10.0.2.15", "7", "256"}, db, "10.0.2.17");
    EXPECT_EQ(from_b.p().wait(30s), 0) << from_b.said();
    EXPECT_EQ(from_b.p().out(), echoed(256)) << from_b.said() << plugs[0]->err() << plugs[1]->err();
  }
}

}  // namespace
