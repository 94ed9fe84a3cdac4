// The stack's Ethernet as one port of a vde2 switch shared with other PCs,
// lan_nat (the gateway, DNS proxy and BOOTP server) and whatever else
// joins it. Frames go to the switch as they are; the switch stays on this
// machine, so isolation is lan_nat's, where frames leave it.
#include "links/vde.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "links/vde_port.h"
#include "stack_trace.h"

namespace resident::links {

namespace {

// Frames taken per dispatch: the loop has other work between.
constexpr int kBurst = 256;

// A switch that ended is looked for again, first soon, then less often:
// a restarted switch is found within a few seconds and a missing one costs
// next to nothing. Each try waits this long at most for the port's reply.
constexpr auto kRejoinFirst = std::chrono::milliseconds(250);
constexpr auto kRejoinMost = std::chrono::milliseconds(4000);
constexpr int kRejoinReplyMs = 500;

std::string port_description() { return "socklib stack, pid " + std::to_string(::getpid()); }

class VdeLink : public Link {
 public:
  VdeLink(const Settings& s, LinkHost& host, std::unique_ptr<VdePort> port)
      : host_(host), dir_(s.link.dir), port_(std::move(port)) {
    plan_ = kSlirpPlan;  // lan_nat serves the private LAN's plan
    // No address until the program gives one (SOCKET.CFG): one preset
    // for every PC would be announced by each as it comes up, and the
    // gateway and the others would send one PC's frames to another.
    plan_.guest = 0;
    vde_mac(s, mac_);
    mtu_ = switch_mtu(s, "resident");
  }

  // A program that ends right after its last send leaves frames a busy
  // switch has not taken yet: they are handed over first, for a while.
  ~VdeLink() override {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (port_->queued() && std::chrono::steady_clock::now() < end) {
      pollfd p{port_->send_fd(), POLLOUT, 0};
      if (::poll(&p, 1, 100) == 1 && !port_->flush()) break;
    }
  }

  Framing framing() const override { return Framing::Ethernet; }
  const AddressPlan& plan() const override { return plan_; }
  void mac(std::uint8_t out[6]) const override { std::memcpy(out, mac_, 6); }
  std::uint16_t mtu() const override { return mtu_; }

  // What the engine answers to a batch of frames (ACKs, an echo) leaves in
  // one call after it.
  void batch_begin() override { in_batch_ = true; }
  void batch_end() override {
    in_batch_ = false;
    if (port_->queued() && !port_->flush()) say_gone();
  }
  void send(const std::uint8_t* frame, std::size_t len) override {
    switch (in_batch_ ? port_->enqueue(frame, len) : port_->send_queued(frame, len)) {
      case VdePort::Result::ok: return;
      case VdePort::Result::busy:
        host_.tx_dropped(1);
        tracef("lan: switch busy, a frame of %zu bytes dropped (%llu so far)", len,
               static_cast<unsigned long long>(port_->dropped_busy()));
        return;
      case VdePort::Result::rejected: too_long(len); return;
      case VdePort::Result::gone: say_gone(); return;
    }
  }

  void fill(std::vector<pollfd>& fds, std::uint32_t*) override {
    if (port_->gone()) return;
    fds.push_back(pollfd{port_->fd(), POLLIN, 0});
    if (port_->queued()) fds.push_back(pollfd{port_->send_fd(), POLLOUT, 0});
  }

  // Looked up by descriptor: a turn on another thread may have filled its
  // own set since this one was filled.
  void dispatch(const std::vector<pollfd>& fds, bool) override {
    bool ready = false, writable = false;
    for (const pollfd& p : fds) {
      if (p.fd == port_->fd() && p.revents != 0) ready = true;
      if (p.fd == port_->send_fd() && p.revents != 0) writable = true;
    }
    if (writable && !port_->flush()) say_gone();
    if (!ready) return;
    int taken = 0;
    for (; taken < kBurst; ++taken) {
      std::uint8_t* f = nullptr;
      long n = port_->next(&f);
      if (n < 0) {
        say_gone();
        return;
      }
      if (n == 0) break;
      host_.frame_from_link(f, std::size_t(n));
      port_->pop();
    }
    if (port_->inbox_full() != seen_full_) {
      seen_full_ = port_->inbox_full();
      tracef("lan: the port's inbox was full (%llu times so far): the switch may drop frames "
             "for it meanwhile", static_cast<unsigned long long>(seen_full_));
    }
    if (port_->dropped_long() > seen_long_) {
      host_.rx_fault(RxFault::Framing, std::uint32_t(port_->dropped_long() - seen_long_));
      seen_long_ = port_->dropped_long();
      if (!said_long_in_) {
        said_long_in_ = true;
        std::fprintf(stderr, "resident: a frame longer than %zu bytes came from the switch: "
                     "dropped and counted\n", VdePort::kMaxFrame);
      }
    }
    if (taken == kBurst) host_.wake();  // more may wait: the next turn comes at once
  }

  // While the switch is gone: joining it again when one is there. The
  // address and the connections stay, as over a cable pulled and put back.
  void run_timers() override {
    if (!port_->gone() || Clock::now() < rejoin_at_) return;
    std::string why;
    auto port = VdePort::open(dir_, port_description(), &why, kRejoinReplyMs);
    if (!port) {
      tracef("lan: no switch to rejoin yet: %s", why.c_str());
      rejoin_wait_ = std::min(rejoin_wait_ * 2, kRejoinMost);
      rejoin_at_ = Clock::now() + rejoin_wait_;
      return;
    }
    port_ = std::move(port);
    said_gone_ = false;
    seen_long_ = seen_full_ = 0;  // the new port counts from 0
    std::fprintf(stderr, "resident: rejoined the VDE switch at %s (port %d); the LAN is up\n",
                 dir_.c_str(), port_->number());
    host_.wake();  // its descriptors are new
  }
  std::int64_t next_timer_ms() const override {
    if (!port_->gone()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(rejoin_at_ - Clock::now());
    return std::max<std::int64_t>(0, left.count());
  }

  std::string driver() const override { return "vde2 switch port"; }
  std::string describe() const override {
    std::string d = port_->describe();
    if (mtu_ != 1500) d += ", MTU " + std::to_string(mtu_);
    if (too_long_ > 0) d += ", " + std::to_string(too_long_) + " frames too long for it dropped";
    return d;
  }

 private:
  // lwIP keeps to the MTU; a frame longer all the same is never dropped
  // unsaid.
  void too_long(std::size_t len) {
    ++too_long_;
    tracef("lan: a frame of %zu bytes the switch cannot carry", len);
    if (said_long_out_) return;
    said_long_out_ = true;
    std::fprintf(stderr, "resident: a frame of %zu bytes is longer than the switch carries "
                 "(%zu): dropped and counted\n", len, VdePort::kMaxFrame);
  }

  void say_gone() {
    if (said_gone_) return;
    said_gone_ = true;
    std::fprintf(stderr, "resident: %s; the LAN is down until a switch is there again\n",
                 port_->error().c_str());
    rejoin_wait_ = kRejoinFirst;
    rejoin_at_ = Clock::now() + rejoin_wait_;
    host_.wake();  // the loop takes the rejoin timer
  }

  LinkHost& host_;
  std::string dir_;
  std::unique_ptr<VdePort> port_;
  std::chrono::milliseconds rejoin_wait_ = kRejoinFirst;
  TimePoint rejoin_at_{};
  AddressPlan plan_;
  std::uint8_t mac_[6] = {};
  std::uint16_t mtu_ = 1500;
  bool said_gone_ = false, in_batch_ = false;
  std::uint64_t too_long_ = 0, seen_long_ = 0, seen_full_ = 0;
  bool said_long_out_ = false, said_long_in_ = false;
};

}  // namespace

namespace {

std::uint32_t host_part() {
  // FNV-1a over the machine's id and its host name: hosts cloned from one
  // image share the id but seldom the name.
  std::uint32_t h = 2166136261u;
  auto mix = [&h](const char* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) h = (h ^ std::uint8_t(p[i])) * 16777619u;
  };
  char buf[256];
  if (std::FILE* f = std::fopen("/etc/machine-id", "r")) {
    std::size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    mix(buf, n);
  }
  mix("\n", 1);
  if (::gethostname(buf, sizeof buf) == 0) mix(buf, strnlen(buf, sizeof buf));
  return h;
}

}  // namespace

void vde_mac(const Settings& s, std::uint8_t out[6]) {
  if (s.mac_given) {
    std::memcpy(out, s.mac, 6);
    return;
  }
  // 32 bits after 52:54: the host's 10 on top, the pid's low 22 below.
  std::uint32_t h = host_part();
  std::uint32_t host = (h ^ (h >> 10) ^ (h >> 20)) & 0x3ffu;
  if (host < 4) host |= 0x200;  // the third byte never 00, the private LAN's
  std::uint32_t v = (host << 22) | (std::uint32_t(::getpid()) & 0x3fffffu);
  const std::uint8_t m[6] = {0x52, 0x54, std::uint8_t(v >> 24), std::uint8_t(v >> 16),
                             std::uint8_t(v >> 8), std::uint8_t(v)};
  std::memcpy(out, m, 6);
}

std::uint16_t switch_mtu(const Settings& s, const char* who) {
  if (s.mtu == 0) return 1500;
  if (s.mtu <= 1500) return s.mtu;
  std::fprintf(stderr, "%s: PC_MTU=%u: a vde2 switch carries frames of %zu bytes, packets of "
               "1500; using 1500\n", who, unsigned(s.mtu), VdePort::kMaxFrame);
  return 1500;
}

std::unique_ptr<Link> make_vde(const Settings& s, LinkHost& host, std::string* error) {
  std::string why;
  auto port = VdePort::open(s.link.dir, port_description(), &why);
  if (!port) {
    *error = why + " (PC_LAN=vde:" + s.link.dir + ")";
    return nullptr;
  }
  return std::make_unique<VdeLink>(s, host, std::move(port));
}

}  // namespace resident::links
