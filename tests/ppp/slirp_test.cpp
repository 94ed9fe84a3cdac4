// The engine against a real PPP peer: Debian's slirp (slirp-fullbolt ppp)
// on a pseudo-terminal, kept on this machine by its own HOME and .slirprc.
// A UDP datagram built here goes through it to a listener on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "peer.h"

namespace {

using namespace ppp_test;

// Checks the engine end to end against a slirp process forked onto the slave side of a pty, with
// the test holding the master side. One polling loop carries everything: bytes from the pty go
// into the engine, the engine's output callback writes back to the pty, and a loopback UDP socket
// collects what slirp forwards. The engine's callbacks append to vectors that the loop's stop
// conditions and the assertions read. The test must go in order, link up, datagram, then stop,
// because the datagram's source address comes from the negotiated link.
constexpr const char* kSlirp = "/usr/bin/slirp-fullbolt";

// slirp-fullbolt in PPP mode with the slave side of a pty as its terminal.
class SlirpPeer {
 public:
  // Any early return leaves pid_ at -1, so started() reports the failure, and the destructor
  // cleans up only what was made.
  SlirpPeer() {
    char tmpl[] = "/tmp/ppp_slirp_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    home_ = tmpl;
    std::ofstream(home_ + "/.slirprc") << "dns 127.0.0.1\nhost addr 127.0.0.1\n";
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0) return;
    termios t{};
    tcgetattr(slave, &t);
    // Raw mode keeps the terminal layer from echoing, translating line ends or acting on control
    // bytes, which would corrupt binary PPP frames.
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    std::string log = home_ + "/slirp.log";
    pid_ = fork();
    if (pid_ == 0) {
      // Only a session leader can take the slave as its controlling terminal, so this comes before
      // the ioctl.
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      int err = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err >= 0) dup2(err, 2);
      // Drops the inherited master too; if the child kept it, closing it in the parent would not
      // hang up the line.
      for (int fd = 3; fd < 256; ++fd) close(fd);
      std::string home = "HOME=" + home_;
      char* const argv[] = {const_cast<char*>(kSlirp), const_cast<char*>("ppp"), nullptr};
      char* const envp[] = {const_cast<char*>(home.c_str()), const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
      execve(kSlirp, argv, envp);
      _exit(127);
    }
    close(slave);
    // A full pty then gives EAGAIN, which the output callback handles by polling for room.
    fcntl(master_, F_SETFL, fcntl(master_, F_GETFL) | O_NONBLOCK);
  }
  ~SlirpPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(10000);
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (!home_.empty()) {
      // Both files go first, since rmdir removes only an empty folder.
      std::remove((home_ + "/.slirprc").c_str());
      std::remove((home_ + "/slirp.log").c_str());
      rmdir(home_.c_str());
    }
  }
  int fd() const { return master_; }
  // True once the fork succeeded; a failed execve shows only as the child's exit status 127.
  bool started() const { return pid_ > 0 && master_ >= 0; }
  std::string log() const {
    std::ifstream in(home_ + "/slirp.log");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string home_;
  int master_ = -1;
  pid_t pid_ = -1;
};

// Internet checksum: adds big-endian 16-bit words, folds the carries back in and complements.
// Words 0xFFFF and 0x0002 sum to 0x10001, fold to 0x0002 and give 0xFFFD. An odd last byte counts
// as the high half of a word padded with zero.
std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += std::uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

// An IPv4 UDP datagram, checksums and all.
Bytes udp_datagram(std::uint32_t src, std::uint16_t sport, std::uint32_t dst, std::uint16_t dport,
                   const std::string& payload) {
  Bytes u;
  put16(u, sport);
  put16(u, dport);
  put16(u, std::uint16_t(8 + payload.size()));
  // The checksum field must be zero while the sum is taken; bytes 6 and 7 are filled in
  // afterwards.
  put16(u, 0);
  u.insert(u.end(), payload.begin(), payload.end());
  // The UDP checksum also covers addresses, protocol and length, which are summed here but not
  // sent in this form. A 17-byte payload gives a UDP length of 25 and an IP total of 45.
  Bytes pseudo;
  put32(pseudo, src);
  put32(pseudo, dst);
  put16(pseudo, 17);
  put16(pseudo, std::uint16_t(u.size()));
  pseudo.insert(pseudo.end(), u.begin(), u.end());
  std::uint16_t uc = checksum(pseudo.data(), pseudo.size());
  u[6] = std::uint8_t(uc >> 8);
  u[7] = std::uint8_t(uc);
  Bytes ip{0x45, 0};
  put16(ip, std::uint16_t(20 + u.size()));
  put16(ip, 0x1234);
  put16(ip, 0);
  ip.push_back(64);
  ip.push_back(17);
  put16(ip, 0);
  put32(ip, src);
  put32(ip, dst);
  // Covers the 20 header bytes only, with their checksum field still zero.
  std::uint16_t ic = checksum(ip.data(), 20);
  ip[10] = std::uint8_t(ic >> 8);
  ip[11] = std::uint8_t(ic);
  ip.insert(ip.end(), u.begin(), u.end());
  return ip;
}

TEST(PppSlirp, NegotiatesCarriesADatagramAndTerminates) {
  if (access(kSlirp, X_OK) != 0) GTEST_SKIP() << kSlirp << " is not installed (Debian package slirp)";
  SlirpPeer slirp;
  ASSERT_TRUE(slirp.started());

  int listener = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname then reads back for the datagram's
  // destination.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t alen = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &alen);
  std::uint16_t port = ntohs(addr.sin_port);

  std::vector<LinkInfo> ups;
  std::vector<std::pair<Reason, std::string>> downs;
  std::vector<std::string> traces;
  Config c;
  c.our_ip = ip(192, 168, 1, 5);  // whatever SOCKET.CFG holds: slirp assigns its own
  Engine e(c, Events{[&](const std::uint8_t* p, std::size_t n) {
                       // A write may take only part of the frame, so this goes on from where it
                       // stopped; an error other than EAGAIN drops the rest.
                       while (n > 0) {
                         ssize_t w = write(slirp.fd(), p, n);
                         if (w < 0 && errno == EAGAIN) {
                           pollfd pf{slirp.fd(), POLLOUT, 0};
                           poll(&pf, 1, 100);
                           continue;
                         }
                         if (w <= 0) return;
                         p += w;
                         n -= std::size_t(w);
                       }
                     },
                     nullptr, [&](const LinkInfo& i) { ups.push_back(i); },
                     [&](Reason r, const std::string& s) { downs.push_back({r, s}); },
                     [&](const std::string& s) { traces.push_back(s); }});

  std::string received;
  // Runs the line and the engine until done() or the limit.
  auto pump = [&](std::function<bool()> done, std::chrono::milliseconds limit) {
    auto end = Clock::now() + limit;
    while (!done() && Clock::now() < end) {
      int wait = 50;
      if (auto d = e.deadline()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Clock::now()).count();
        // The count is cut to whole milliseconds, so one is added to avoid waking early: 12.7 ms
        // left becomes 13. A passed deadline gives 0, and the cap of 50 keeps done() and the limit
        // checked often.
        wait = int(std::clamp<long long>(ms + 1, 0, 50));
      }
      pollfd pf[2] = {{slirp.fd(), POLLIN, 0}, {listener, POLLIN, 0}};
      poll(pf, 2, wait);
      // Pending bytes are read before a hang-up is acted on, so slirp's last frames still reach
      // the engine.
      if (pf[0].revents & POLLIN) {
        std::uint8_t buf[4096];
        ssize_t n = read(slirp.fd(), buf, sizeof buf);
        if (n > 0) e.line_in(buf, std::size_t(n), Clock::now());
      } else if (pf[0].revents & (POLLHUP | POLLERR)) {
        e.carrier_lost(Clock::now());
      }
      if (pf[1].revents & POLLIN) {
        char buf[512];
        ssize_t n = recv(listener, buf, sizeof buf, 0);
        if (n > 0) received.assign(buf, std::size_t(n));
      }
      // Runs on each pass, even with a silent line, so the engine's timers can expire.
      e.tick(Clock::now());
    }
  };

  auto t0 = Clock::now();
  e.start(t0);
  // A link that goes down also ends the wait, so a failed negotiation reports at once instead of
  // after 20 seconds.
  pump([&] { return !ups.empty() || !downs.empty(); }, std::chrono::seconds(20));
  auto took = Clock::now() - t0;
  std::string trace_text;
  for (auto& t : traces) trace_text += t + "\n";
  ASSERT_EQ(ups.size(), 1u) << "trace:\n" << trace_text << "slirp said:\n" << slirp.log();
  EXPECT_EQ(e.lcp_state(), State::opened);
  EXPECT_EQ(e.ipcp_state(), State::opened);
  EXPECT_EQ(ups[0].our_ip, ip(10, 0, 2, 15));
  EXPECT_EQ(ups[0].peer_ip, ip(10, 0, 2, 2));
  EXPECT_EQ(ups[0].dns1, ip(127, 0, 0, 1)) << "slirp offers the server its .slirprc names";
  std::cerr << "[ info ] slirp: link up in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, dns "
            << (ups[0].dns1 ? dotted(ups[0].dns1) : std::string("not offered")) << "\n";

  // IP flows: a datagram through slirp's host alias to our listener.
  Bytes dgram = udp_datagram(ups[0].our_ip, 40000, ip(10, 0, 2, 2), port, "hello through ppp");
  ASSERT_TRUE(e.send_ip(dgram.data(), dgram.size(), Clock::now()));
  pump([&] { return !received.empty() || !downs.empty(); }, std::chrono::seconds(10));
  EXPECT_EQ(received, "hello through ppp");
  // Still up a moment later: slirp kept IPCP open (it does not without a peer address).
  pump([&] { return !downs.empty(); }, std::chrono::milliseconds(500));
  // The message is evaluated only on failure, when downs has an entry to index.
  EXPECT_TRUE(downs.empty()) << downs[0].second << "\ntrace:\n" << trace_text;

  auto t1 = Clock::now();
  e.stop(t1);
  pump([&] { return e.phase() == Phase::dead; }, std::chrono::seconds(10));
  // Rebuilt to include what was traced since the link came up.
  trace_text.clear();
  for (auto& t : traces) trace_text += t + "\n";
  EXPECT_EQ(e.phase(), Phase::dead) << trace_text;
  EXPECT_EQ(e.lcp_state(), State::closed);
  EXPECT_LT(Clock::now() - t1, c.timing.restart) << "slirp acked the terminate";
  // One report for the whole run; a fatal check, because the next line indexes the entry.
  ASSERT_EQ(downs.size(), 1u);
  EXPECT_EQ(downs[0].first, Reason::closed);
  EXPECT_EQ(e.counters().frames.fcs_errors, 0u);
  close(listener);
}

}  // namespace
