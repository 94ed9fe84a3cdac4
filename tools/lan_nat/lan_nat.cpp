// `lan_nat DIR`: the private LAN's far side (libslirp: the gateway and host
// alias 10.0.2.2, the DNS proxy 10.0.2.3, the BOOTP/DHCP server, the host
// forwards) as one port of the vde2 switch at DIR, so every PC on the
// switch has what a private LAN gives one. The same slirp link the stack
// uses, with this program in the stack's place; isolation applies here,
// where frames leave this machine.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "boot.h"
#include "capture.h"
#include "dns_port.h"
#include "isolation.h"
#include "links/slirp.h"
#include "links/vde_port.h"
#include "resident/settings.h"
#include "trace.h"

namespace {

using resident::Framing;
using resident::kSlirpPlan;
using resident::links::VdePort;

class Gateway : public resident::LinkHost {
 public:
  Gateway(const resident::Settings& s, std::unique_ptr<VdePort> port)
      : settings_(s), port_(std::move(port)), dns_(s.dns_port) {
    if (!s.pcap.empty()) {
      std::string why;
      capture_ = resident::Capture::open(s.pcap, Framing::Ethernet, &why);
      if (!capture_)
        std::fprintf(stderr, "lan_nat: PC_PCAP=%s: cannot write: %s; no capture\n",
                     s.pcap.c_str(), why.c_str());
    }
  }
  ~Gateway() override {
    slirp_.reset();
    if (capture_) capture_->flush();
  }

  bool start(std::string* error) {
    slirp_ = resident::links::make_slirp(settings_, *this, error);
    return slirp_ != nullptr;
  }
  resident::Link& slirp() { return *slirp_; }
  VdePort& port() { return *port_; }

  // slirp's frames go onto the switch.
  void frame_from_link(const std::uint8_t* f, std::size_t len) override {
    std::uint8_t copy[VdePort::kMaxFrame];
    if (len > sizeof copy) return;
    std::memcpy(copy, f, len);
    dns_.from_dns_port(copy, len);
    if (capture_) capture_->write(copy, len);
    if (port_->send_queued(copy, len) == VdePort::Result::gone) gone_ = true;
  }
  void wake() override {}  // one thread: the loop looks again after every turn

  // Frames from the switch for slirp: those sent to its addresses
  // (52:55:...) or to a group; the switch floods frames for PCs it has not
  // learnt yet, and slirp would take those for traffic to NAT.
  void frame_from_switch(std::uint8_t* f, std::size_t len) {
    if (len < 14) return;
    bool group = (f[0] & 1) != 0, ours = f[0] == 0x52 && f[1] == 0x55;
    if (!group && !ours) return;
    if (capture_) capture_->write(f, len);
    dns_.to_dns_port(f, len);
    if (settings_.isolate && !resident::isolation_passes(Framing::Ethernet, f, len, *slirp_)) {
      // the sender hears at once what a refusing gateway would say
      std::vector<std::uint8_t> answer = resident::isolation_answer(Framing::Ethernet, f, len, *slirp_);
      if (pc::trace_on(pc::Trace::Stack))
        pc::tracef(pc::Trace::Stack, "lan_nat: isolation drops a frame of %zu bytes%s", len,
                   answer.empty() ? "" : ", answered");
      if (!answer.empty()) {
        if (capture_) capture_->write(answer.data(), answer.size());
        if (port_->send_queued(answer.data(), answer.size()) == VdePort::Result::gone) gone_ = true;
      }
      return;
    }
    slirp_->send(f, len);
  }
  bool gone() const { return gone_ || port_->gone(); }

 private:
  resident::Settings settings_;
  std::unique_ptr<VdePort> port_;
  std::unique_ptr<resident::Link> slirp_;
  std::unique_ptr<resident::Capture> capture_;
  lan_nat::DnsPortRewrite dns_;  // PC_DNS_PORT
  bool gone_ = false;
};

int run(const std::string& dir) {
  // Settings it cannot use stop it before it starts, as they stop the PC.
  std::string fault = pc::trace_setting_fault(), stack_fault;
  resident::Settings s = resident::Settings::from_env(&stack_fault);
  if (fault.empty()) fault = stack_fault;
  if (!fault.empty()) pc::refuse_setting(fault);

  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sigfd = signalfd(-1, &ending, SFD_CLOEXEC);
  if (sigfd < 0) {
    std::fprintf(stderr, "lan_nat: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  std::string error;
  auto port = VdePort::open(dir, "lan_nat: gateway 10.0.2.2, DNS 10.0.2.3, BOOTP", &error);
  if (!port) {
    std::fprintf(stderr, "lan_nat: %s\n", error.c_str());
    return 1;
  }
  Gateway gw(s, std::move(port));
  if (!gw.start(&error)) {
    std::fprintf(stderr, "lan_nat: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(stderr, "lan_nat: on %s: gateway 10.0.2.2, DNS 10.0.2.3, BOOTP; %s\n",
               gw.port().describe().c_str(), gw.slirp().describe().c_str());

  std::vector<pollfd> fds;
  std::uint8_t frame[VdePort::kMaxFrame];
  int status = 0;
  for (;;) {
    fds.clear();
    fds.push_back(pollfd{sigfd, POLLIN, 0});
    fds.push_back(pollfd{gw.port().fd(), POLLIN, 0});
    fds.push_back(pollfd{gw.port().send_fd(), short(gw.port().queued() ? POLLOUT : 0), 0});
    std::uint32_t timeout = 1000;
    gw.slirp().fill(fds, &timeout);
    std::int64_t t = gw.slirp().next_timer_ms();
    if (t >= 0 && std::uint64_t(t) < timeout) timeout = std::uint32_t(t);
    int n = poll(fds.data(), fds.size(), int(timeout));
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "lan_nat: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    if (n > 0 && fds[0].revents != 0) break;  // SIGTERM, SIGINT, SIGHUP
    if (n > 0 && (fds[2].revents & POLLOUT) != 0) gw.port().flush();
    gw.slirp().dispatch(fds, n < 0);
    if (n > 0 && fds[1].revents != 0) {
      for (int i = 0; i < 256; ++i) {
        long got = gw.port().receive(frame, sizeof frame);
        if (got <= 0) break;
        gw.frame_from_switch(frame, std::size_t(got));
      }
    }
    gw.slirp().run_timers();
    if (gw.gone()) {
      std::fprintf(stderr, "lan_nat: %s\n", gw.port().error().c_str());
      status = 1;
      break;
    }
  }
  close(sigfd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
    std::fprintf(stderr,
                 "usage: lan_nat DIR\n"
                 "  the gateway and host alias 10.0.2.2, the DNS proxy 10.0.2.3 and the\n"
                 "  BOOTP/DHCP server on the vde2 switch at DIR (vde_switch -s DIR), for\n"
                 "  PCs with PC_LAN=vde:DIR. Reads PC_ISOLATE, PC_FORWARD, PC_DNS_PORT,\n"
                 "  PC_PCAP and PC_TRACE; SIGTERM or CTRL-C ends it.\n");
    return 2;
  }
  return run(argv[1]);
}
