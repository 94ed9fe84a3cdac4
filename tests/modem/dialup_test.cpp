// The dial-up story as far as the kit takes it: the modem program calls
// Debian's slirp (a SLIP server on a pseudo-terminal, kept on loopback),
// MODEMRUN dials with examples/isp.scr and ends, and the next program that
// opens the line finds the call up and speaks SLIP over it.
#include <arpa/inet.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modem_program.h"
#include "slip_codec.h"
#include "tcp_peer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t checksum(const Bytes& b, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < b.size(); i += 2) sum += std::uint32_t(b[i] << 8 | b[i + 1]);
  if (b.size() % 2) sum += std::uint32_t(b.back() << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum);
}

// A TCP SYN from the PC's address to slirp's host alias.
Bytes syn_to_host(std::uint16_t port) {
  const std::uint8_t src[4] = {10, 0, 2, 15}, dst[4] = {10, 0, 2, 2};
  Bytes tcp = {0x9c, 0x40, std::uint8_t(port >> 8), std::uint8_t(port), 0, 0, 0x03, 0xe8,
               0, 0, 0, 0, 0x50, 0x02, 0x20, 0x00, 0, 0, 0, 0};
  Bytes pseudo(src, src + 4);
  pseudo.insert(pseudo.end(), dst, dst + 4);
  pseudo.insert(pseudo.end(), {0, 6, 0, std::uint8_t(tcp.size())});
  pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
  std::uint16_t c = checksum(pseudo);
  tcp[16] = std::uint8_t(c >> 8);
  tcp[17] = std::uint8_t(c);
  Bytes ip = {0x45, 0, 0, std::uint8_t(20 + tcp.size()), 0, 1, 0x40, 0, 64, 6, 0, 0};
  ip.insert(ip.end(), src, src + 4);
  ip.insert(ip.end(), dst, dst + 4);
  c = checksum(ip);
  ip[10] = std::uint8_t(c >> 8);
  ip[11] = std::uint8_t(c);
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

TEST(DialUp, ModemrunDialsTheIspAndTheCallStaysForTheNextProgram) {
  ASSERT_EQ(access("/usr/bin/slirp-fullbolt", X_OK), 0)
      << "Debian's slirp package is missing (./kit test installs it)";
  // slirp on this machine only: its host alias is 127.0.0.1, its DNS too.
  TempDir home;
  std::ofstream(home.path + "/.slirprc") << "dns 127.0.0.1\nhost addr 127.0.0.1\n";
  ModemProgram m({"PC_MODEM_BOOK=5551212=exec:slirp-fullbolt", "HOME=" + home.path});

  Process dial(MODEMRUN_PATH, {"/c:1", "/b:38400", "/f:" ISP_SCRIPT},
               {"PC_COM1=" + m.link, "PC_STACK=off", "NO_COLOR=1"});
  ASSERT_EQ(dial.wait(30s), 0) << dial.out() << dial.err();
  std::string out = dial.out();
  EXPECT_NE(out.find("CONNECT 38400"), std::string::npos) << out;
  EXPECT_NE(out.find("Slirp v1.0"), std::string::npos) << "slirp's banner" << out;
  EXPECT_NE(out.find("SLiRP Ready"), std::string::npos) << out;
  EXPECT_NE(out.find("Line 6: End of script"), std::string::npos) << out;

  // The next program: the call is still there, and it is SLIP now.
  TcpListener service;
  Terminal t(m.link);
  // Whatever of the ready line MODEMRUN left unread. slirp ends its packets
  // with END but does not start them with one, so a decoder that has not
  // seen an END takes its first packet for more text: this one starts as
  // a driver that has read the banner to its end would.
  std::string rest = t.read_until("no such text", 300ms);
  EXPECT_EQ(rest.find('\xc0'), std::string::npos) << "no SLIP before we send";
  resident::slip::Decoder decoder;
  decoder.feed(&resident::slip::kEnd, 1, [](const std::uint8_t*, std::size_t) {});
  Bytes syn = syn_to_host(std::uint16_t(service.port())), frame;
  resident::slip::encode(syn.data(), syn.size(), &frame);
  t.send(std::string(frame.begin(), frame.end()));
  EXPECT_TRUE(service.accept(10s)) << "slirp connected the SYN to the host's listener";
  Bytes answer;
  EXPECT_TRUE(eventually([&] {
    pollfd p{t.fd, POLLIN, 0};
    if (poll(&p, 1, 20) == 1) {
      std::uint8_t buf[512];
      ssize_t n = read(t.fd, buf, sizeof buf);
      if (n > 0)
        decoder.feed(buf, std::size_t(n), [&](const std::uint8_t* q, std::size_t k) {
          if (answer.empty()) answer.assign(q, q + k);
        });
    }
    return !answer.empty();
  }, 3s)) << "its SYN-ACK, the first answer, not a retransmission seconds later";
  ASSERT_GE(answer.size(), 40u);
  EXPECT_EQ(answer[9], 6) << "TCP";
  EXPECT_EQ(Bytes(answer.begin() + 12, answer.begin() + 16), (Bytes{10, 0, 2, 2}));
  EXPECT_EQ(answer[20 + 13] & 0x12, 0x12) << "SYN and ACK";

  EXPECT_EQ(m.stop(), 0) << m.p->err();
  EXPECT_FALSE(std::filesystem::exists(m.link));
}

// The other way round: MODEMRUN with examples/answer.scr waits for a call,
// the modem answers it, and the next program on the line has the caller.
TEST(DialUp, ModemrunWaitsForACallAndTheNextProgramServesIt) {
  ModemProgram m({"PC_MODEM_LISTEN=0"});
  std::string said = "modem answers calls on 127.0.0.1:";
  std::size_t at = m.p->err().find(said);
  ASSERT_NE(at, std::string::npos) << m.p->err();
  int port = std::stoi(m.p->err().substr(at + said.size()));

  Process wait_call(MODEMRUN_PATH, {"/c:1", "/f:" ANSWER_SCRIPT},
                    {"PC_COM1=" + m.link, "PC_STACK=off", "NO_COLOR=1"});
  // Called once S0 is set, so the first ring is answered (a call before it
  // would be answered on the next ring, six seconds on).
  ASSERT_TRUE(eventually([&] { return wait_call.out().find("ATS0=1") != std::string::npos; }, 20s))
      << wait_call.out() << wait_call.err();
  TcpClient caller(port);
  ASSERT_TRUE(caller.connected());
  ASSERT_EQ(wait_call.wait(30s), 0) << wait_call.out() << wait_call.err();
  EXPECT_NE(wait_call.out().find("CONNECT"), std::string::npos) << wait_call.out();

  Terminal t(m.link);
  caller.write("hello, board");
  EXPECT_EQ(t.read_until("hello, board"), "hello, board");
  t.send("welcome");
  EXPECT_EQ(caller.read_until("welcome"), "welcome");
  caller.reset();
  EXPECT_EQ(t.read_until("NO CARRIER\r\n"), "\r\nNO CARRIER\r\n");
  EXPECT_EQ(m.stop(), 0) << m.p->err();
}

}  // namespace
