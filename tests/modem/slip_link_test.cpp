// The stack's IP over a COM port (PC_LINK=slip:COM1, and the same over
// ppp:COM1) against Debian's slirp, a SLIP and PPP server nobody here
// wrote, kept on this machine: its HOME is ours, its .slirprc points its
// host alias and DNS at loopback.
#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "eth_frames.h"
#include "modem_program.h"
#include "pattern.h"
#include "peers.h"

namespace {

constexpr const char* kSlirp = "/usr/bin/slirp-fullbolt";
constexpr const char* kConfig =
    "IP 10.0.2.15\r\nSUBNET 255.255.255.0\r\nGW 10.0.2.2\r\nDNS1 10.0.2.3\r\n";

// The two framings of the serial link: PC_LINK's word and what slirp is
// told to speak.
struct Framing {
  const char* name;
  const char* link;   // slip or ppp
  const char* slirp;  // slirp's arguments for it
  bool compressed = false;  // TCP/IP headers compressed both ways (CSLIP, PPP's VJ)
  const char* setting = nullptr;  // one more for the program
};
void PrintTo(const Framing& f, std::ostream* os) { *os << f.name; }

class SerialLink : public ::testing::TestWithParam<Framing> {};

// A folder with slirp's .slirprc (HOME) and the programs' SOCKET.CFG.
struct Site {
  explicit Site(const Framing& f, const std::string& slirprc_extra = "") : framing(f) {
    std::ofstream(dir.path + "/.slirprc") << "dns 127.0.0.1\nhost addr 127.0.0.1\n"
                                          << slirprc_extra;
    std::ofstream(dir.path + "/SOCKET.CFG") << kConfig;
  }
  // A program whose COM1 runs slirp (with `args`) and whose stack runs SLIP on it.
  std::vector<std::string> env(const std::string& args = "",
                               std::vector<std::string> more = {}) const {
    std::vector<std::string> e = {"HOME=" + dir.path, "PC_ISOLATE=1",
                                  std::string("PC_LINK=") + framing.link + ":COM1",
                                  std::string("PC_COM1=exec:") + kSlirp + " " + framing.slirp +
                                      " " + args};
    if (framing.setting != nullptr) e.push_back(framing.setting);
    e.insert(e.end(), more.begin(), more.end());
    return e;
  }
  Framing framing;
  TempDir dir;
};

bool have_slirp() { return access(kSlirp, X_OK) == 0; }

// The packets of a raw-IP capture (PC_PCAP on a serial link).
struct Capture {
  explicit Capture(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < 24) return;
    std::memcpy(&linktype, f.data() + 20, 4);
    for (std::size_t at = 24; at + 16 <= f.size();) {
      std::uint32_t len;
      std::memcpy(&len, f.data() + at + 8, 4);
      if (at + 16 + len > f.size()) break;
      packets.emplace_back(f.begin() + std::ptrdiff_t(at + 16),
                           f.begin() + std::ptrdiff_t(at + 16 + len));
      at += 16 + len;
    }
  }
  // TCP packets from `src` (a.b.c.d) with exactly these flags.
  int tcp(const std::string& src, std::uint8_t flags) const {
    int n = 0;
    for (const std::string& p : packets) {
      if (p.size() < 40 || p[9] != 6) continue;
      char a[16];
      std::snprintf(a, sizeof a, "%u.%u.%u.%u", std::uint8_t(p[12]), std::uint8_t(p[13]),
                    std::uint8_t(p[14]), std::uint8_t(p[15]));
      std::size_t ihl = std::size_t(p[0] & 0x0F) * 4;
      if (a == src && std::uint8_t(p[ihl + 13]) == flags) ++n;
    }
    return n;
  }
  std::uint32_t linktype = 0;
  std::vector<std::string> packets;
};

// TCP out to a host listener and UDP both ways through the host alias, and
// a connection in through slirp's port redirect, whose packets come from
// 127.0.0.1. slirp's first packet follows its banner without an END before
// it: the first SYN must be answered, not retransmitted seconds later.
TEST_P(SerialLink, OneProgramTalksTcpAndUdpThroughSlirpAndTakesARedirectedConnection) {
  ASSERT_TRUE(have_slirp()) << "Debian's slirp package is missing (./kit test installs it)";
  rt::TcpServer echo(rt::echo);
  rt::UdpSocket udp;
  std::thread answer([&] {
    std::string got;
    sockaddr_in from{};
    if (udp.recv(&got, &from, 20000) && got == "ping") udp.send("pong", from);
  });
  Site site(GetParam());
  std::uint16_t redirect = rt::free_port();
  std::string pcap = site.dir.path + "/line.pcap";
  Process p(LAN_DEMO_BIN, {std::to_string(echo.port()), std::to_string(udp.port())},
            site.env("\"redir " + std::to_string(redirect) + " 7\"", {"PC_PCAP=" + pcap}),
            site.dir.path);
  bool listening = eventually([&] { return p.out().find("listening on 7\n") != std::string::npos; },
                              20s);
  if (listening) {
    rt::Fd c;
    // slirp's redirect listens once its line is up; the program is on it by now
    EXPECT_TRUE(eventually([&] { return (c = rt::tcp_connect(redirect)).get() >= 0; }, 5s));
    EXPECT_TRUE(rt::send_all(c.get(), "hello, guest\n"));
  }
  EXPECT_EQ(p.wait(30s), 0) << p.out() << p.err();
  answer.join();
  std::string out = p.out();
  EXPECT_NE(out.find("tcp out: hello, host\n"), std::string::npos) << out;
  EXPECT_NE(out.find("udp: pong from 10.0.2.2 port " + std::to_string(udp.port()) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tcp in: HELLO, GUEST\n"), std::string::npos) << out << p.err();

  Capture cap(pcap);
  EXPECT_EQ(cap.linktype, 101u) << "raw IP";
  EXPECT_EQ(cap.tcp("10.0.2.15", 0x02), 1) << "one SYN: slirp's first answer was taken";
  EXPECT_GE(cap.tcp("127.0.0.1", 0x02), 1) << "the redirected connection came from loopback";
  EXPECT_GE(cap.tcp("10.0.2.15", 0x12), 1) << "and answered";
}

// dns_client through slirp's DNS (10.0.2.3) to a responder of ours. slirp
// asks port 53 of the address in its .slirprc: ours sits at 53 of an
// address of loopback's own nobody else uses.
TEST_P(SerialLink, DnsClientResolvesADottedAddressAndANameThroughSlirpsDns) {
  ASSERT_TRUE(have_slirp()) << "Debian's slirp package is missing (./kit test installs it)";
  std::string addr = "127.83." + std::to_string(getpid() % 250 + 1) + ".53";
  rt::DnsResponder dns({{"printer.example", {"192.0.2.5"}}}, addr.c_str(), 53);
  if (!dns.bound()) GTEST_SKIP() << "port 53 of " << addr << " cannot be had (not root?)";
  Site site(GetParam());
  std::ofstream(site.dir.path + "/.slirprc") << "dns " << addr << "\nhost addr 127.0.0.1\n";
  struct Case {
    const char* name;
    const char* ip;
  } cases[] = {{"10.0.2.2", "10.0.2.2"}, {"printer.example", "192.0.2.5"}};
  for (const Case& c : cases) {
    Process p(DNS_CLIENT_BIN, {c.name}, site.env(), site.dir.path);
    EXPECT_EQ(p.wait(30s), 0) << p.out() << p.err();
    EXPECT_NE(p.out().find(std::string("DNS Client: IP = ") + c.ip), std::string::npos)
        << c.name << ": " << p.out();
  }
  EXPECT_GE(dns.queries(), 1);
}

// The call MODEMRUN brings up stays up for the programs after it: two run
// over it one after another, each finding SLIP where the last one left it.
TEST_P(SerialLink, ProgramsOneAfterAnotherUseTheCallModemrunBroughtUp) {
  ASSERT_TRUE(have_slirp()) << "Debian's slirp package is missing (./kit test installs it)";
  Site site(GetParam());
  ModemProgram m({std::string("PC_MODEM_BOOK=5551212=exec:slirp-fullbolt ") + GetParam().slirp,
                  "HOME=" + site.dir.path});
  Process dial(MODEMRUN_PATH, {"/c:1", "/b:38400", "/f:" ISP_SCRIPT},
               {"PC_COM1=" + m.link, "PC_STACK=off", "NO_COLOR=1"});
  ASSERT_EQ(dial.wait(30s), 0) << dial.out() << dial.err();
  ASSERT_NE(dial.out().find("SLiRP Ready"), std::string::npos) << dial.out();

  rt::TcpServer echo(rt::echo);
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("program " + std::to_string(run));
    rt::UdpSocket udp;
    std::thread answer([&] {
      std::string got;
      sockaddr_in from{};
      if (udp.recv(&got, &from, 20000) && got == "ping") udp.send("pong", from);
    });
    // Traced, so a run whose line stays silent says which side went quiet.
    Process p(LAN_DEMO_BIN, {std::to_string(echo.port()), std::to_string(udp.port()), "out"},
              {"HOME=" + site.dir.path, "PC_ISOLATE=1", "PC_TRACE=stack",
               std::string("PC_LINK=") + GetParam().link + ":COM1:38400",
               "PC_COM1=" + m.link},
              site.dir.path);
    EXPECT_EQ(p.wait(30s), 0) << p.out() << p.err() << "the modem program: " << m.p->err();
    answer.join();
    EXPECT_NE(p.out().find("tcp out: hello, host\n"), std::string::npos) << p.out();
    EXPECT_NE(p.out().find("udp: pong from 10.0.2.2"), std::string::npos) << p.out();
  }
  EXPECT_EQ(echo.accepted(), 2);
  EXPECT_EQ(m.stop(), 0) << m.p->err();
}

// slirp dies in the middle of a transfer: the line's carrier drops, the
// program's connection ends and it says so, instead of sending into a
// dead line until TCP gives up minutes later.
TEST_P(SerialLink, ALineThatDropsMidTransferEndsTheConnection) {
  ASSERT_TRUE(have_slirp()) << "Debian's slirp package is missing (./kit test installs it)";
  std::atomic<std::size_t> got{0};
  rt::TcpServer sink([&](int fd) {
    char buf[4096];
    while (rt::readable(fd, 20000)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got += std::size_t(n);
    }
  });
  Site site(GetParam());
  Process p(LIB_SEND_BIN, {"16", std::to_string(sink.port())}, site.env(), site.dir.path);
  ASSERT_TRUE(eventually([&] { return got.load() >= 20000; }, 20s)) << p.out() << p.err();
  // slirp is the program's child on the line's terminal (started by one of its threads)
  pid_t slirp = 0;
  std::string tasks = "/proc/" + std::to_string(p.pid()) + "/task";
  for (const auto& t : std::filesystem::directory_iterator(tasks)) {
    std::ifstream kids(t.path() / "children");
    if (kids >> slirp) break;
  }
  ASSERT_GT(slirp, 0);
  kill(slirp, SIGKILL);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(p.wait(30s), 1) << p.out() << p.err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  EXPECT_NE(p.out().find("lib_send: send after "), std::string::npos) << p.out();
}

// A program that sends, closes and ends at once: its stack ends with it,
// but what it closed still arrives, though the line holds seconds of it.
TEST_P(SerialLink, WhatAProgramClosedJustBeforeItEndsStillArrives) {
  ASSERT_TRUE(have_slirp()) << "Debian's slirp package is missing (./kit test installs it)";
  std::atomic<std::size_t> got{0};
  std::atomic<bool> ended{false};
  rt::TcpServer sink([&](int fd) {
    char buf[4096];
    while (rt::readable(fd, 30000)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got += std::size_t(n);
    }
    ended = true;
  });
  Site site(GetParam());
  Process p(LIB_SEND_BIN, {"48k", std::to_string(sink.port())}, site.env(), site.dir.path);
  EXPECT_EQ(p.wait(30s), 0) << p.out() << p.err();
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 10s));
  EXPECT_EQ(got.load(), 48u * 1024);
}

// A line with a wire's faults between slirp and the PC (slirp never starts
// a packet with END, so an idle line's noise sticks to the next packet):
// 16 KiB echoed intact through each.
TEST(SlipLine, EchoesIntactThroughNoiseFlippedBitsAndLostBytes) {
  ASSERT_TRUE(have_slirp()) << "Debian's slirp package is missing (./kit test installs it)";
  const std::string data = [] {
    std::string d(16 * 1024, '\0');
    for (std::size_t i = 0; i < d.size(); ++i) d[i] = char(std::uint8_t(i * 131u + (i >> 9)));
    return d;
  }();
  for (const char* fault : {"noise", "flips", "drops"}) {
    SCOPED_TRACE(fault);
    Site site(Framing{"Slip", "slip", ""});
    std::uint16_t redirect = rt::free_port();
    Process p(ECHO_SERVER_BIN, {},
              {"HOME=" + site.dir.path, "PC_ISOLATE=1", "PC_LINK=slip:COM1", "NO_COLOR=1",
               std::string("PC_COM1=exec:") + FAULTY_LINE_BIN + " " + fault + " 7 " + kSlirp +
                   " \"redir " + std::to_string(redirect) + " 7\""},
              site.dir.path);
    ASSERT_TRUE(eventually([&] { return p.out().find("Listening on port 7") != std::string::npos; },
                           20s))
        << p.out() << p.err();
    rt::Fd c;
    ASSERT_TRUE(eventually([&] { return (c = rt::tcp_connect(redirect)).get() >= 0; }, 10s));
    std::string back;
    // Loss on the line costs retransmission back-offs, longer on a loaded
    // machine; how long it takes is the bench's business, that it all comes
    // back is this test's.
    std::thread reader([&] { back = rt::recv_upto(c.get(), data.size(), 150000); });
    rt::send_all(c.get(), data);
    reader.join();
    EXPECT_EQ(back.size(), data.size()) << p.err();
    EXPECT_TRUE(back == data) << "not echoed intact";
    c = rt::Fd();
    kill(p.pid(), SIGTERM);
    p.wait(10s);
  }
}

// 64 KiB through slirp's redirect to echo_server on the line and back,
// every byte in its place, while both ways run at once; on CSLIP with the
// headers compressed both ways (the trace says how each packet went).
// Compressed or not, the capture holds whole IP packets with good
// checksums, and the trace gives each packet's compression with the counts
// so far, which the line said when the link ends repeats.
TEST_P(SerialLink, A64KiBEchoThroughSlirpComesBackIntact) {
  ASSERT_TRUE(have_slirp()) << "Debian's slirp package is missing (./kit test installs it)";
  Site site(GetParam());
  std::uint16_t redirect = rt::free_port();
  std::string pcap = site.dir.path + "/line.pcap";
  Process p(ECHO_SERVER_BIN, {},
            site.env("\"redir " + std::to_string(redirect) + " 7\"",
                     {"NO_COLOR=1", "PC_TRACE=stack", "PC_PCAP=" + pcap}),
            site.dir.path);
  ASSERT_TRUE(eventually([&] { return p.out().find("Listening") != std::string::npos; }, 20s))
      << p.out() << p.err();
  rt::Fd c;
  ASSERT_TRUE(eventually([&] { return (c = rt::tcp_connect(redirect)).get() >= 0; }, 5s));
  const std::string data = pattern(64 * 1024, 1144);
  std::string back;
  std::thread reader([&] { back = rt::recv_upto(c.get(), data.size(), 30000); });
  EXPECT_TRUE(rt::send_all(c.get(), data));
  reader.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data) << "the echo differs";
  c = rt::Fd();
  kill(p.pid(), SIGTERM);
  p.wait(20s);
  std::string trace = p.err();
  auto has = [&](const char* way) {
    for (std::size_t at = trace.find(way); at != std::string::npos; at = trace.find(way, at + 1)) {
      std::size_t end = trace.find('\n', at);
      if (trace.substr(at, end - at).find(" compressed: ") != std::string::npos) return true;
    }
    return false;
  };
  if (std::string(GetParam().link) == "ppp") {
    EXPECT_NE(trace.find(GetParam().compressed ? "VJ headers out on, in on"
                                               : "VJ headers out off, in off"),
              std::string::npos);
  } else {
    EXPECT_EQ(has("slip: out "), GetParam().compressed);
    EXPECT_EQ(has("slip: in "), GetParam().compressed);
  }
  // The last packet's counts each way, and the closing line's.
  auto last = [&](const std::string& from, const std::string& to) {
    std::size_t at = trace.rfind(from);
    if (at == std::string::npos) return std::string("(none)");
    at += from.size();
    return trace.substr(at, trace.find_first_of(to, at) - at);
  };
  const std::string said = GetParam().compressed ? last("TCP/IP headers out: ", ";\n") : "(none)";
  EXPECT_EQ(last("(out so far: ", ")"), said) << trace.substr(trace.size() - std::min<std::size_t>(trace.size(), 3000));
  if (GetParam().compressed) {
    EXPECT_EQ(last("(in so far: ", ")"), last("; in: ", "\n"));
    EXPECT_NE(said.rfind("0 compressed", 0), 0u) << said;  // some went compressed
    EXPECT_NE(said, "(none)");
  }

  Capture cap(pcap);
  std::size_t data_out = 0, data_in = 0;
  for (const std::string& s : cap.packets) {
    const auto* ip = reinterpret_cast<const std::uint8_t*>(s.data());
    ASSERT_GE(s.size(), 20u);
    std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
    ASSERT_EQ(ip[0] >> 4, 4) << "IPv4";
    ASSERT_EQ(eth::get16(ip + 2), s.size()) << "a whole packet";
    ASSERT_EQ(eth::checksum(ip, ihl), 0) << "its header's checksum";
    if (ip[9] != 6) continue;
    eth::Ip4 src{ip[12], ip[13], ip[14], ip[15]}, dst{ip[16], ip[17], ip[18], ip[19]};
    eth::Frame seg(ip + ihl, ip + s.size());
    ASSERT_EQ(eth::pseudo_checksum(src, dst, 6, seg), 0) << "its segment's checksum";
    std::size_t payload = seg.size() - std::size_t(seg[12] >> 4) * 4;
    if (payload > 0) ++(src == eth::Ip4{10, 0, 2, 15} ? data_out : data_in);
  }
  EXPECT_GT(data_out, 10u);
  EXPECT_GT(data_in, 10u);
}

// With the ports at the host's speed a mebibyte, 91 s of the line at
// 115200 baud, arrives within the test's bounds, every byte in its place
// (lib_send's stream is byte i = i mod 251).
TEST_P(SerialLink, AtHostSpeedAMebibyteArrivesIntactWellInsideItsLineTime) {
  ASSERT_TRUE(have_slirp()) << "Debian's slirp package is missing (./kit test installs it)";
  std::atomic<std::size_t> got{0}, wrong{0};
  std::atomic<bool> ended{false};
  rt::TcpServer sink([&](int fd) {
    char buf[4096];
    while (rt::readable(fd, 30000)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i, ++got)
        if (std::uint8_t(buf[i]) != got % 251) ++wrong;
    }
    ended = true;
  });
  Site site(GetParam());
  Process p(LIB_SEND_BIN, {"1024k", std::to_string(sink.port())},
            site.env("", {"PC_UART_SPEED=host"}), site.dir.path);
  EXPECT_EQ(p.wait(45s), 0) << p.out() << p.err();
  EXPECT_TRUE(eventually([&] { return ended.load(); }, 10s));
  EXPECT_EQ(got.load(), 1024u * 1024);
  EXPECT_EQ(wrong.load(), 0u);
}

// Two PCs calling each other: B's modem answers (examples/answer.scr), A's
// dials it, then both run SLIP over the call, isolated, each with its own
// SOCKET.CFG (A 10.0.2.15, B 10.0.2.2, each the other's gateway), and a
// program on A echoes through echo_server on B, every byte checked.
TEST(TwoPcs, OneCallsTheOtherAndTheyTalkSlipOverTheCall) {
  ModemProgram b({"PC_MODEM_LISTEN=0"});
  const std::string said = "modem answers calls on 127.0.0.1:";
  std::size_t at = b.p->err().find(said);
  ASSERT_NE(at, std::string::npos) << b.p->err();
  const std::string port = std::to_string(std::stoi(b.p->err().substr(at + said.size())));
  ModemProgram a;
  TempDir dir;
  std::ofstream(dir.path + "/dial.scr") << "SEND \"ATDT 127.0.0.1:" << port
                                        << "\\r\"\r\nWAIT \"CONNECT\"\r\nDELAY 1\r\n";
  std::ofstream(dir.path + "/b.cfg") << "IP 10.0.2.2\r\nSUBNET 255.255.255.0\r\nGW 10.0.2.15\r\n";
  std::ofstream(dir.path + "/a.cfg") << "IP 10.0.2.15\r\nSUBNET 255.255.255.0\r\nGW 10.0.2.2\r\n";
  std::filesystem::create_directories(dir.path + "/a");
  std::filesystem::create_directories(dir.path + "/b");
  std::filesystem::copy_file(dir.path + "/a.cfg", dir.path + "/a/SOCKET.CFG");
  std::filesystem::copy_file(dir.path + "/b.cfg", dir.path + "/b/SOCKET.CFG");

  Process answer(MODEMRUN_PATH, {"/c:1", "/f:" ANSWER_SCRIPT},
                 {"PC_COM1=" + b.link, "PC_STACK=off", "NO_COLOR=1"});
  ASSERT_TRUE(eventually([&] { return answer.out().find("ATS0=1") != std::string::npos; }, 20s))
      << answer.out() << answer.err();
  Process dial(MODEMRUN_PATH, {"/c:1", "/f:" + dir.path + "/dial.scr"},
               {"PC_COM1=" + a.link, "PC_STACK=off", "NO_COLOR=1"});
  ASSERT_EQ(answer.wait(30s), 0) << answer.out() << answer.err();
  ASSERT_EQ(dial.wait(30s), 0) << dial.out() << dial.err();
  ASSERT_NE(dial.out().find("CONNECT"), std::string::npos) << dial.out();

  const std::vector<std::string> common = {"PC_ISOLATE=1", "PC_LINK=slip:COM1", "NO_COLOR=1",
                                           "PC_UART_SPEED=host", "PC_FORWARD="};
  std::vector<std::string> env_b = common, env_a = common;
  env_b.push_back("PC_COM1=" + b.link);
  env_a.push_back("PC_COM1=" + a.link);
  Process server(ECHO_SERVER_BIN, {}, env_b, dir.path + "/b");
  ASSERT_TRUE(eventually([&] { return server.out().find("Listening") != std::string::npos; }, 20s))
      << server.out() << server.err();
  Process client(LIB_ECHO_BIN, {"10.0.2.2", "1"}, env_a, dir.path + "/a");
  EXPECT_EQ(client.wait(60s), 0) << client.out() << client.err() << server.err();
  EXPECT_NE(client.out().find("bytes=1048576"), std::string::npos) << client.out();
  kill(server.pid(), SIGTERM);
  server.wait(10s);
}

INSTANTIATE_TEST_SUITE_P(Framings, SerialLink,
                         ::testing::Values(Framing{"Slip", "slip", ""},
                                           Framing{"Ppp", "ppp", "ppp", true},  // VJ by default
                                           Framing{"PppWithoutVj", "ppp", "ppp", false,
                                                   "PC_PPP_VJ=0"},
                                           // compressed headers, slirp detecting them
                                           Framing{"Cslip", "cslip", "", true},
                                           // slirp told to compress, plain SLIP following it
                                           Framing{"SlipToCompressingSlirp", "slip", "compress",
                                                   true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
