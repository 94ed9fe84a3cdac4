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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "boot.h"
#include "capture.h"
#include "dns_port.h"
#include "isolation.h"
#include "links/arp_guard.h"
#include "links/frame.h"
#include "links/slirp.h"
#include "links/vde.h"
#include "links/vde_port.h"
#include "resident/settings.h"
#include "trace.h"
#include "tool_args.h"

namespace {

using resident::Framing;
using resident::kSlirpPlan;
using resident::links::ArpGuard;
using resident::links::VdePort;

// slirp's BOOTP pool: 16 addresses from here, well above the static ones
// the README suggests for PCs on a switch (10.0.2.15, 10.0.2.16, ...).
constexpr std::uint32_t kPoolStart = 0x0A0002C8;  // 10.0.2.200
constexpr std::uint32_t kPoolSize = 16;
bool in_pool(std::uint32_t ip) { return ip >= kPoolStart && ip < kPoolStart + kPoolSize; }
// How long a PC's BOOTP request waits while the free pool addresses are
// asked for (a station on this machine's switch answers in milliseconds),
// and how often they are asked at most.
constexpr auto kProbeWait = std::chrono::milliseconds(500);
constexpr auto kProbeEvery = std::chrono::seconds(10);

// slirp's Ethernet address for one of its own: 52:55 and the address.
ArpGuard::Mac slirp_mac(std::uint32_t ip) {
  return {0x52, 0x55, std::uint8_t(ip >> 24), std::uint8_t(ip >> 16), std::uint8_t(ip >> 8),
          std::uint8_t(ip)};
}

using resident::frame::be16;
using resident::frame::be32;
using resident::frame::put16;
using resident::frame::put32;
using resident::frame::Udp;
using resident::frame::udp_of;

class Gateway : public resident::LinkHost {
 public:
  Gateway(const resident::Settings& s, std::unique_ptr<VdePort> port)
      : settings_(s), port_(std::move(port)), dns_(s.dns_port), guard_(guard_actions()) {
    guard_.set_own({{kSlirpPlan.gateway, slirp_mac(kSlirpPlan.gateway)},
                    {kSlirpPlan.dns, slirp_mac(kSlirpPlan.dns)}});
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
    if (len > sizeof copy) {
      too_long(len);
      return;
    }
    std::memcpy(copy, f, len);
    if (!bootp_reply_passes(copy, len)) return;
    dns_.from_dns_port(copy, len);
    if (capture_) capture_->write(copy, len);
    switch (port_->enqueue(copy, len)) {  // handed over at the end of the turn
      case VdePort::Result::gone: gone_ = true; break;
      case VdePort::Result::rejected: too_long(len); break;
      default: break;
    }
  }
  void wake() override {}  // one thread: the loop looks again after every turn

  // Frames from the switch for slirp: those sent to its addresses
  // (52:55:...) or to a group; the switch floods frames for PCs it has not
  // learnt yet, and slirp would take those for traffic to NAT.
  void frame_from_switch(std::uint8_t* f, std::size_t len) {
    if (len < 14) return;
    // every frame: the guard hears who is alive, frames between PCs too
    bool guarded = !guard_.pass(f, len, ArpGuard::Clock::now());
    bool group = (f[0] & 1) != 0, ours = f[0] == 0x52 && f[1] == 0x55;
    if (!group && !ours) return;
    if (capture_) capture_->write(f, len);
    if (guarded) {
      if (pc::trace_on(pc::Trace::Stack))
        pc::tracef(pc::Trace::Stack, "lan_nat: an ARP claim held back");
      return;
    }
    note_holder(f, len);
    if (hold_bootp_request(f, len)) return;
    dns_.to_dns_port(f, len);
    if (settings_.isolate && !resident::isolation_passes(Framing::Ethernet, f, len, *slirp_)) {
      // the sender hears at once what a refusing gateway would say
      std::vector<std::uint8_t> answer = resident::isolation_answer(Framing::Ethernet, f, len, *slirp_);
      if (pc::trace_on(pc::Trace::Stack))
        pc::tracef(pc::Trace::Stack, "lan_nat: isolation drops a frame of %zu bytes%s", len,
                   answer.empty() ? "" : ", answered");
      if (!answer.empty()) {
        if (capture_) capture_->write(answer.data(), answer.size());
        if (port_->enqueue(answer.data(), answer.size()) == VdePort::Result::gone) gone_ = true;
      }
      return;
    }
    slirp_->send(f, len);
  }
  bool gone() const { return gone_ || port_->gone(); }
  ArpGuard& guard() { return guard_; }

  // BOOTP requests held while the pool is asked for go to slirp.
  void tick(ArpGuard::Clock::time_point now) {
    guard_.tick(now);
    if (!release_at_ || now < *release_at_) return;
    release_at_.reset();
    for (auto& r : held_requests_) slirp_->send(r.data(), r.size());
    held_requests_.clear();
  }
  std::optional<ArpGuard::Clock::time_point> deadline() const {
    std::optional<ArpGuard::Clock::time_point> d = guard_.deadline();
    if (release_at_ && (!d || *release_at_ < *d)) d = release_at_;
    return d;
  }

  // slirp's BOOTP server hands out the first pool address it has not given
  // yet, whoever holds it. A station heard using a pool address is
  // recorded with slirp as that address's owner (a DHCP request in its
  // name, whose answer stays here), so it is never offered to another; a
  // PC's request waits while the pool addresses not given yet are asked
  // for by ARP (RFC 2131 asks a server to check before it offers), and an
  // offer of an address known to be another's is dropped.
  void note_holder(const std::uint8_t* f, std::size_t len) {
    std::uint32_t ip = 0;
    const std::uint8_t* mac = f + 6;
    if (len >= 42 && be16(f + 12) == 0x0806 && be16(f + 14) == 1 && be16(f + 16) == 0x0800) {
      ip = be32(f + 28);
      mac = f + 22;
    } else if (len >= 34 && be16(f + 12) == 0x0800 && (f[14] >> 4) == 4) {
      ip = be32(f + 26);
    }
    if (!in_pool(ip) || (mac[0] & 1) != 0) return;
    ArpGuard::Mac m;
    std::memcpy(m.data(), mac, 6);
    auto it = given_.find(ip);
    if (it != given_.end()) return;  // slirp has it for someone: itself or the one it gave it to
    given_[ip] = m;
    reserve(ip, m);
  }
  // A DHCP request for `ip` in the name of `m`: slirp marks it m's.
  void reserve(std::uint32_t ip, const ArpGuard::Mac& m) {
    std::vector<std::uint8_t> f(14 + 20 + 8 + 548, 0);
    std::memset(f.data(), 0xFF, 6);
    std::memcpy(f.data() + 6, m.data(), 6);
    put16(f.data() + 12, 0x0800);
    std::uint8_t* ip4 = f.data() + 14;
    ip4[0] = 0x45;
    put16(ip4 + 2, std::uint16_t(f.size() - 14));
    ip4[8] = 64;
    ip4[9] = 17;
    put32(ip4 + 16, 0xFFFFFFFFu);
    put16(ip4 + 10, resident::frame::ipv4_checksum(ip4, 20));
    std::uint8_t* udp = ip4 + 20;
    put16(udp, 68);
    put16(udp + 2, 67);
    put16(udp + 4, std::uint16_t(8 + 548));
    std::uint8_t* bp = udp + 8;
    bp[0] = 1;  // request
    bp[1] = 1;
    bp[2] = 6;
    std::uint32_t xid = 0x6C6E0000u | (next_xid_++ & 0xFFFF);
    put32(bp + 4, xid);
    put16(bp + 10, 0x8000);
    std::memcpy(bp + 28, m.data(), 6);
    const std::uint8_t opts[] = {99, 130, 83, 99, 53, 1, 3, 50, 4, std::uint8_t(ip >> 24),
                                 std::uint8_t(ip >> 16), std::uint8_t(ip >> 8), std::uint8_t(ip),
                                 255};
    std::memcpy(bp + 236, opts, sizeof opts);
    own_xids_.insert(xid);
    if (own_xids_.size() > 256) own_xids_.erase(own_xids_.begin());
    if (pc::trace_on(pc::Trace::Stack))
      pc::tracef(pc::Trace::Stack, "lan_nat: BOOTP: %s holds %s; kept from the pool",
                 mac_text(m).c_str(), ip_text(ip).c_str());
    slirp_->send(f.data(), f.size());
  }
  // A PC's BOOTP request: held while the pool is asked for, at most every
  // kProbeEvery.
  bool hold_bootp_request(const std::uint8_t* f, std::size_t len) {
    Udp u = udp_of(const_cast<std::uint8_t*>(f), len);
    if (!u.ip || be16(u.udp + 2) != 67 || u.udp_len < 8 + 236 || u.udp[8] != 1) return false;
    auto now = ArpGuard::Clock::now();
    if (!release_at_) {
      if (probed_at_ && now - *probed_at_ < kProbeEvery) return false;
      probed_at_ = now;
      release_at_ = now + kProbeWait;
      for (std::uint32_t ip = kPoolStart; ip < kPoolStart + kPoolSize; ++ip)
        if (given_.count(ip) == 0) send_arp(1, kSlirpPlan.gateway, ip);
    }
    if (held_requests_.size() < 64) held_requests_.emplace_back(f, f + len);
    return true;
  }
  // slirp's BOOTP answers: those to our own requests stay here; an offer of
  // an address another station holds is never handed out.
  bool bootp_reply_passes(std::uint8_t* f, std::size_t len) {
    Udp u = udp_of(f, len);
    if (!u.ip || be16(u.udp) != 67 || be16(u.udp + 2) != 68 || u.udp_len < 8 + 236 ||
        u.udp[8] != 2)
      return true;
    const std::uint8_t* bp = u.udp + 8;
    if (own_xids_.erase(be32(bp + 4)) > 0) return false;
    std::uint32_t yiaddr = be32(bp + 16);
    if (!in_pool(yiaddr)) return true;
    ArpGuard::Mac client;
    std::memcpy(client.data(), bp + 28, 6);
    auto it = given_.find(yiaddr);
    if (it == given_.end()) {
      given_[yiaddr] = client;
      return true;
    }
    if (it->second == client) return true;
    ++offers_refused_;
    if (offers_refused_ == 1)
      std::fprintf(stderr, "lan_nat: BOOTP: %s is held by %s; not offered to %s\n",
                   ip_text(yiaddr).c_str(), mac_text(it->second).c_str(), mac_text(client).c_str());
    return false;
  }
  static std::string ip_text(std::uint32_t ip) {
    char b[16];
    std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
    return b;
  }
  static std::string mac_text(const ArpGuard::Mac& m) {
    char b[18];
    std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return b;
  }

  // slirp takes any ARP claim: the guard stands before it (arp_guard.h).
  ArpGuard::Actions guard_actions() {
    ArpGuard::Actions a;
    a.say = [](const std::string& line) { std::fprintf(stderr, "lan_nat: %s\n", line.c_str()); };
    a.probe = [this](std::uint32_t ip) { send_arp(1, kSlirpPlan.gateway, ip); };
    a.announce = [this](std::uint32_t ip) { send_arp(2, ip, ip); };
    a.release = [this](const std::vector<std::uint8_t>& f) {
      if (pc::trace_on(pc::Trace::Stack))
        pc::tracef(pc::Trace::Stack, "lan_nat: an ARP claim held back goes through: the "
                   "station it would move no longer answers");
      slirp_->send(f.data(), f.size());
    };
    return a;
  }
  // A broadcast ARP request (op 1) or announcement (op 2) from one of slirp's
  // addresses.
  void send_arp(std::uint16_t op, std::uint32_t from, std::uint32_t target) {
    std::uint8_t f[42] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    ArpGuard::Mac m = slirp_mac(from);
    std::memcpy(f + 6, m.data(), 6);
    put16(f + 12, 0x0806);
    put16(f + 14, 1);
    put16(f + 16, 0x0800);
    f[18] = 6;
    f[19] = 4;
    put16(f + 20, op);
    std::memcpy(f + 22, m.data(), 6);
    put32(f + 28, from);
    if (op == 2) std::memset(f + 32, 0xFF, 6);
    put32(f + 38, target);
    if (capture_) capture_->write(f, sizeof f);
    if (port_->enqueue(f, sizeof f) == VdePort::Result::gone) gone_ = true;
  }

  // A frame the switch cannot carry: slirp keeps to the switch's MTU, so
  // this is a fault to hear of, once, and count.
  void too_long(std::size_t len) {
    ++too_long_;
    if (pc::trace_on(pc::Trace::Stack))
      pc::tracef(pc::Trace::Stack, "lan_nat: a frame of %zu bytes the switch cannot carry", len);
    if (too_long_ == 1)
      std::fprintf(stderr, "lan_nat: a frame of %zu bytes is longer than the switch carries "
                   "(%zu): dropped and counted\n", len, VdePort::kMaxFrame);
  }
  // Frames from the switch longer than it carries (none from vde_switch).
  void check_long_in() {
    if (port_->dropped_long() == seen_long_in_) return;
    if (seen_long_in_ == 0)
      std::fprintf(stderr, "lan_nat: a frame longer than %zu bytes came from the switch: "
                   "dropped and counted\n", VdePort::kMaxFrame);
    seen_long_in_ = port_->dropped_long();
  }
  // Frames for the switch dropped because its port stayed full (the kept
  // queue too): traced as they happen, counted at the end.
  void check_busy() {
    std::uint64_t full = port_->inbox_full();
    if (full != seen_full_ && pc::trace_on(pc::Trace::Stack))
      pc::tracef(pc::Trace::Stack, "lan_nat: its inbox was full (%llu times so far): the switch "
                 "may drop frames for it meanwhile", static_cast<unsigned long long>(full));
    seen_full_ = full;
    std::uint64_t n = port_->dropped_busy();
    if (n == seen_busy_) return;
    if (pc::trace_on(pc::Trace::Stack))
      pc::tracef(pc::Trace::Stack, "lan_nat: the switch was busy: %llu frames dropped (%llu so far)",
                 static_cast<unsigned long long>(n - seen_busy_), static_cast<unsigned long long>(n));
    seen_busy_ = n;
  }
  // Said at the end, when there was any.
  void say_counts() const {
    const ArpGuard::Counts& a = guard_.counts();
    if (a.conflicts > 0 || a.held > 0)
      std::fprintf(stderr, "lan_nat: ARP: %llu claims of its own addresses, %llu claims that "
                   "would move a live station held back, %llu of them let through later\n",
                   static_cast<unsigned long long>(a.conflicts),
                   static_cast<unsigned long long>(a.held),
                   static_cast<unsigned long long>(a.moved));
    if (too_long_ > 0 || seen_long_in_ > 0)
      std::fprintf(stderr, "lan_nat: %llu frames too long for the switch dropped, %llu from it\n",
                   static_cast<unsigned long long>(too_long_),
                   static_cast<unsigned long long>(seen_long_in_));
    if (seen_busy_ > 0)
      std::fprintf(stderr, "lan_nat: %llu frames for the switch dropped: its port stayed full\n",
                   static_cast<unsigned long long>(seen_busy_));
    if (seen_full_ > 0)
      std::fprintf(stderr, "lan_nat: its inbox of frames from the switch was full %llu times\n",
                   static_cast<unsigned long long>(seen_full_));
  }

 private:
  resident::Settings settings_;
  std::unique_ptr<VdePort> port_;
  std::unique_ptr<resident::Link> slirp_;
  std::unique_ptr<resident::Capture> capture_;
  lan_nat::DnsPortRewrite dns_;  // PC_DNS_PORT
  bool gone_ = false;
  std::uint64_t too_long_ = 0, seen_long_in_ = 0, seen_busy_ = 0, seen_full_ = 0;
  ArpGuard guard_;
  // BOOTP
  std::map<std::uint32_t, ArpGuard::Mac> given_;  // pool address -> whose slirp has it as
  std::set<std::uint32_t> own_xids_;              // our requests in another's name
  std::uint32_t next_xid_ = 1;
  std::vector<std::vector<std::uint8_t>> held_requests_;
  std::optional<ArpGuard::Clock::time_point> release_at_, probed_at_;
  std::uint64_t offers_refused_ = 0;
};

// Another gateway already on the switch (a second lan_nat here or on a
// joined host, or a station claiming 10.0.2.2): asked before this one
// answers anything, by ARP for 10.0.2.2 from a throwaway station (sender
// 0.0.0.0, an RFC 5227 probe, so no cache learns it and the switch sees no
// address of slirp's move), three times within kGatewayWait in case the
// switch drops one. Any ARP or IPv4 frame from 10.0.2.2 heard meanwhile
// (an answer, its BOOTP replies) is the other gateway: its Ethernet
// address. What else comes meanwhile is dropped; a PC asks again.
constexpr auto kGatewayWait = std::chrono::milliseconds(450);
constexpr int kGatewayAsks = 3;

std::optional<ArpGuard::Mac> other_gateway(VdePort& port) {
  using Clock = std::chrono::steady_clock;
  auto start = Clock::now();
  auto noise = std::uint32_t(start.time_since_epoch().count());
  auto pid = std::uint32_t(getpid());
  const ArpGuard::Mac me = {0x02, 0x6C, std::uint8_t(pid >> 8), std::uint8_t(pid),
                            std::uint8_t(noise >> 8), std::uint8_t(noise)};
  std::uint8_t ask[42] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  std::memcpy(ask + 6, me.data(), 6);
  put16(ask + 12, 0x0806);
  put16(ask + 14, 1);
  put16(ask + 16, 0x0800);
  ask[18] = 6;
  ask[19] = 4;
  put16(ask + 20, 1);
  std::memcpy(ask + 22, me.data(), 6);
  put32(ask + 38, kSlirpPlan.gateway);

  std::uint8_t f[VdePort::kMaxFrame];
  for (int asked = 0;;) {
    auto now = Clock::now();
    if (now - start >= kGatewayWait || port.gone()) return std::nullopt;
    auto next_ask = start + asked * (kGatewayWait / kGatewayAsks);
    if (asked < kGatewayAsks && now >= next_ask) {
      port.send(ask, sizeof ask);
      ++asked;
      continue;
    }
    auto until = asked < kGatewayAsks ? next_ask : start + kGatewayWait;
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    pollfd pfd{port.fd(), POLLIN, 0};
    if (poll(&pfd, 1, int(std::max<std::int64_t>(ms, 0))) <= 0) continue;
    for (int i = 0; i < 256; ++i) {
      long got = port.receive(f, sizeof f);
      if (got <= 0) break;
      std::size_t n = std::size_t(got);
      if (n < 14 || std::memcmp(f + 6, me.data(), 6) == 0) continue;
      const std::uint8_t* from = nullptr;
      if (n >= 42 && be16(f + 12) == 0x0806 && be16(f + 14) == 1 && be16(f + 16) == 0x0800 &&
          be32(f + 28) == kSlirpPlan.gateway)
        from = f + 22;  // its ARP: an answer to ours, an announcement or a request of its own
      else if (n >= 34 && be16(f + 12) == 0x0800 && (f[14] >> 4) == 4 &&
               be32(f + 26) == kSlirpPlan.gateway)
        from = f + 6;  // its IPv4: BOOTP answers to everyone
      if (!from || (from[0] & 1) != 0) continue;
      ArpGuard::Mac m;
      std::memcpy(m.data(), from, 6);
      return m;
    }
  }
}

int run(const std::string& dir) {
  // Settings it cannot use stop it before it starts, as they stop the PC.
  std::string fault = pc::trace_setting_fault(), stack_fault;
  resident::Settings s = resident::Settings::from_env(&stack_fault);
  if (fault.empty()) fault = stack_fault;
  if (!fault.empty()) pc::refuse_setting(fault);
  // slirp's frames must fit the switch: its MTU, the same for every station.
  s.mtu = resident::links::switch_mtu(s, "lan_nat");
  s.bootp_start = kPoolStart;

  sigset_t ending;
  sigemptyset(&ending);
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, sig);
  // SIGPIPE held back, not only ignored: the slirp link's host writes then
  // need no guard of their own around each turn.
  sigset_t blocked = ending;
  sigaddset(&blocked, SIGPIPE);
  sigprocmask(SIG_BLOCK, &blocked, nullptr);
  signal(SIGPIPE, SIG_IGN);
  int sigfd = signalfd(-1, &ending, SFD_CLOEXEC);
  if (sigfd < 0) {
    std::fprintf(stderr, "lan_nat: signalfd: %s\n", std::strerror(errno));
    return 1;
  }

  std::string error;
  // Every PC's frames come through this port: a deep inbox.
  constexpr std::size_t kInbox = 4096;
  auto port = VdePort::open(dir, "lan_nat: gateway 10.0.2.2, DNS 10.0.2.3, BOOTP", &error, 5000,
                            kInbox);
  if (!port) {
    std::fprintf(stderr, "lan_nat: %s\n", error.c_str());
    return 1;
  }
  if (std::optional<ArpGuard::Mac> other = other_gateway(*port)) {
    std::fprintf(stderr, "lan_nat: another gateway answers for 10.0.2.2 on the switch at %s: "
                 "%s; one lan_nat per LAN: end that one, or on the other hosts run "
                 "./kit lan --no-gateway\n", dir.c_str(), Gateway::mac_text(*other).c_str());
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
    if (auto d = gw.deadline()) {
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(*d - ArpGuard::Clock::now()).count();
      timeout = std::uint32_t(std::clamp<std::int64_t>(ms, 0, timeout));
    }
    int n = poll(fds.data(), fds.size(), int(timeout));
    if (n < 0 && errno != EINTR) {
      std::fprintf(stderr, "lan_nat: poll: %s\n", std::strerror(errno));
      status = 1;
      break;
    }
    if (n > 0 && fds[0].revents != 0) break;  // SIGTERM, SIGINT, SIGHUP
    gw.slirp().dispatch(fds, n < 0);
    if (n > 0 && fds[1].revents != 0) {
      for (int i = 0; i < 1024; ++i) {
        std::uint8_t* frame = nullptr;
        long got = gw.port().next(&frame);
        if (got <= 0) break;
        gw.frame_from_switch(frame, std::size_t(got));
        gw.port().pop();
      }
      gw.check_long_in();
    }
    gw.slirp().run_timers();
    gw.tick(ArpGuard::Clock::now());
    // what slirp sent in this turn, in as few calls as the switch takes
    if (gw.port().queued()) gw.port().flush();
    gw.check_busy();
    if (gw.gone()) {
      std::fprintf(stderr, "lan_nat: %s\n", gw.port().error().c_str());
      status = 1;
      break;
    }
  }
  gw.say_counts();
  close(sigfd);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* usage =
      "usage: lan_nat DIR\n"
      "       lan_nat --help | --version\n"
      "  the gateway and host alias 10.0.2.2, the DNS proxy 10.0.2.3 and the\n"
      "  BOOTP/DHCP server on the vde2 switch at DIR (vde_switch -s DIR), for\n"
      "  PCs with PC_LAN=vde:DIR. Reads PC_ISOLATE, PC_FORWARD, PC_DNS_PORT,\n"
      "  PC_MTU, PC_PCAP and PC_TRACE; SIGTERM or CTRL-C ends it.\n";
  tools::Call call = tools::call_of(argc, argv, "lan_nat", usage);
  if (call != tools::Call::Run) return tools::status(call);
  return run(argv[1]);
}
