// The stack on PC_LINK=ppp:COM1 with Debian's slirp (slirp-fullbolt ppp)
// as COM1's line (PC_COM1=exec:...), in one process: the link comes up with
// slirp's address, names and TCP go through slirp to peers of the test's
// on 127.0.0.1, and a line that drops mid-transfer ends the connection.
// slirp is kept on this machine by its own HOME and .slirprc.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <fstream>
#include <iostream>

#include "bios.h"
#include "fixture.h"
#include "machine.h"
#include "pattern.h"
#include "peers.h"
#include "scratch_dir.h"
#include "status.h"
#include "uart_bank.h"
#include "uart_lines.h"

namespace rt {
namespace {

constexpr const char* kSlirp = "/usr/bin/slirp-fullbolt";

// The pid of our child running slirp, or -1.
pid_t slirp_child() {
  std::string self = std::to_string(getpid());
  DIR* d = opendir(("/proc/" + self + "/task").c_str());
  if (d == nullptr) return -1;
  pid_t found = -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream kids("/proc/" + self + "/task/" + e->d_name + "/children");
    pid_t kid;
    while (kids >> kid) {
      std::ifstream cmd("/proc/" + std::to_string(kid) + "/cmdline");
      std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
      if (line.find("slirp-fullbolt") != std::string::npos) found = kid;
    }
  }
  closedir(d);
  return found;
}

class PppOverSlirp : public StackTest {
 protected:
  void SetUp() override {
    if (access(kSlirp, X_OK) != 0) GTEST_SKIP() << kSlirp << " is not installed (Debian package slirp)";
    StackTest::SetUp();
    home_.write(".slirprc", "dns 127.0.0.1\nhost addr 127.0.0.1\n");
    std::array<std::unique_ptr<pc::Line>, 4> lines;
    std::string error;
    lines[0] = pc::make_line("exec:env HOME=" + home_.path() + " " + kSlirp + " ppp", &error);
    ASSERT_EQ(error, "");
    bank_ = wired_uart_bank(std::move(lines));
    settings_.link.kind = "ppp";
    settings_.link.com = 1;
  }
  void TearDown() override {
    client_.reset();
    StackTest::TearDown();
    bank_.reset();
  }

  // Loads the stack and waits for the link.
  void up() {
    auto t0 = std::chrono::steady_clock::now();
    load();
    client_ = std::make_unique<Client>(vector());
    ASSERT_EQ(client_->register_client(), 0);
    ASSERT_TRUE(client_->wait([&] { return !client_->ppp_events().empty(); }, 20s));
    ASSERT_EQ(client_->ppp_events()[0].status, resident::ppp_status::kUp);
    std::cerr << "[ info ] PPP up through slirp in "
              << std::chrono::duration_cast<ms>(std::chrono::steady_clock::now() - t0).count()
              << " ms\n";
  }
  // A connection through the host alias to a peer on 127.0.0.1, up, its
  // window kept open from inside the events.
  void open_to_host(uint16_t port, int16* tid) {
    client_->receive_policy(0xFFFF, 0xFFFF);
    ASSERT_EQ(client_->open(ip("10.0.2.2"), port, 4096, tid), 0);
    int16 status = -1;
    ASSERT_TRUE(client_->wait_status(*tid, &status, 15s));
    ASSERT_EQ(status, resident::tcp_status::kUp);
  }
  uint32 get_ip(uint8 item) {
    API_IP_STRUCT b{};
    EXPECT_EQ(client_->request(&b, API_LEN_IP, API_MAJOR_GET_IP, item), 0);
    uint32 a;
    std::memcpy(&a, b.ip, 4);
    return a;
  }

  ScratchDir home_{"ppp_slirp"};
  std::unique_ptr<pc::UartBank> bank_;
  std::unique_ptr<Client> client_;
};

TEST_F(PppOverSlirp, CarriesNamesAndTcpThroughSlirpToPeersOnLoopback) {
  DnsResponder dns(std::map<std::string, std::vector<std::string>>{{"printer.example", {"192.0.2.5"}}});
  settings_.dns_port = dns.port();
  ASSERT_NO_FATAL_FAILURE(up());
  EXPECT_EQ(get_ip(API_IPCFG_ADDRESS), ip("10.0.2.15")) << "slirp's assignment";
  EXPECT_EQ(get_ip(API_IPCFG_DNS1), ip("10.0.2.3")) << "slirp's 127.0.0.1 offer is skipped";

  // The tests' responder through slirp's host alias.
  ASSERT_EQ(use_host_alias_dns(*client_), 0);
  API_DNS_STRUCT q{};
  std::strcpy(q.name, "printer.example");
  ASSERT_EQ(client_->request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_RESOLVE), 0);
  ASSERT_TRUE(client_->wait([&] { return !client_->lookups().empty(); }, 15s));
  API_CB_DNS d = client_->lookups()[0];
  EXPECT_EQ(d.ctrl.status, 0);
  uint32 got;
  std::memcpy(&got, d.ip1, 4);
  EXPECT_EQ(got, ip("192.0.2.5"));

  // A TCP echo through the host alias, every byte back in order.
  TcpServer server(echo);
  int16 tid = -1;
  ASSERT_NO_FATAL_FAILURE(open_to_host(server.port(), &tid));
  const std::string data = pattern(16 * 1024);
  ASSERT_EQ(client_->send(tid, data), 0);
  ASSERT_TRUE(client_->wait_received(tid, data.size(), 30s)) << client_->received(tid).size();
  EXPECT_EQ(client_->received(tid), data);
  client_->close(tid);
}

TEST_F(PppOverSlirp, ALineThatDropsMidTransferEndsTheConnectionAndTheLink) {
  // A peer that sends until it is cut off.
  TcpServer server([](int fd) {
    std::string chunk = pattern(1024);
    while (send_all(fd, chunk)) {
    }
  });
  ASSERT_NO_FATAL_FAILURE(up());
  int16 tid = -1;
  ASSERT_NO_FATAL_FAILURE(open_to_host(server.port(), &tid));
  ASSERT_TRUE(client_->wait_received(tid, 4096, 20s));

  pid_t slirp = slirp_child();
  ASSERT_GT(slirp, 0);
  kill(slirp, SIGKILL);  // the line goes: its carrier drops
  int16 status = -1;
  ASSERT_TRUE(client_->wait_status(tid, &status, 15s)) << "the connection hangs";
  EXPECT_NE(status, resident::tcp_status::kUp);
  ASSERT_TRUE(client_->wait([&] { return client_->ppp_events().size() >= 2; }, 5s));
  EXPECT_EQ(client_->ppp_events()[1].status, resident::ppp_status::kLostCarrier);
}

}  // namespace
}  // namespace rt
