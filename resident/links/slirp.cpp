// The private virtual LAN: one libslirp instance (NAT to host sockets,
// BOOTP/DHCP server, DNS proxy, host port forwards) seen as an Ethernet
// wire. Frames the engine puts on the wire go to send(); frames slirp
// sends back go to the LinkHost.
#include "links/slirp.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <slirp/libslirp.h>

#include "isolation.h"
#include "links/syn_repeats.h"
#include "links/time_wait.h"
#include "stack_trace.h"
#include "threads.h"

namespace resident::links {

namespace {

in_addr addr(std::uint32_t host_order) { return in_addr{htonl(host_order)}; }

// slirp listens on a forward's host port with a queue of one, so of many
// peers at once most wait on the host's SYN-ACK retries (a second, then
// three, ...) before slirp even sees them. The stack holds every peer
// slirp passes on until its client listens: the host may queue them all.
// The socket is slirp's; it is found by what it is bound to.
// The listening descriptor, or -1.
int widen_listen_queue(std::uint32_t host_order_addr, std::uint16_t port) {
  int found = -1;
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return found;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    int fd = std::atoi(e->d_name);
    if (fd == dirfd(d)) continue;
    int listening = 0;
    socklen_t n = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &n) != 0 || listening == 0) continue;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port || ntohl(a.sin_addr.s_addr) != host_order_addr)
      continue;
    listen(fd, SOMAXCONN);  // a listening socket takes the new queue length
    found = fd;
  }
  closedir(d);
  return found;
}

// Each host connection slirp keeps is a descriptor, and slirp keeps a
// closed one's some seconds: the soft limit (often 1024) is raised to the
// hard one as the link starts.
void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur >= r.rlim_max) return;
  r.rlim_cur = r.rlim_max;
  setrlimit(RLIMIT_NOFILE, &r);
}

// Whether the process is out of descriptors: a duplicate of `fd` fails.
bool out_of_descriptors(int fd) {
  int d = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (d >= 0) {
    close(d);
    return false;
  }
  return errno == EMFILE || errno == ENFILE;
}

// slirp forwards DNS proxy queries to the host's first resolver, or to
// 127.0.0.1 when it finds none. It reads the file again as it changes, so
// this is asked for every query, not once.
bool host_resolver_on_loopback() {
  std::ifstream f("/etc/resolv.conf");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key != "nameserver") continue;
    in_addr a{};
    if (inet_pton(AF_INET, value.c_str(), &a) != 1) continue;  // slirp's v4 proxy skips v6
    return (ntohl(a.s_addr) >> 24) == 127;
  }
  return true;
}

class SlirpLink : public Link {
 public:
  static std::unique_ptr<SlirpLink> create(const Settings& s, LinkHost& host,
                                           std::string* error);
  ~SlirpLink() override;
  SlirpLink(const SlirpLink&) = delete;
  SlirpLink& operator=(const SlirpLink&) = delete;

  Framing framing() const override { return Framing::Ethernet; }
  const AddressPlan& plan() const override { return plan_; }
  std::uint16_t mtu() const override { return mtu_; }
  std::uint16_t far_mss() const override { return mtu_ - 40; }
  void send(const std::uint8_t* frame, std::size_t len) override;
  void fill(std::vector<pollfd>& fds, std::uint32_t* timeout_ms) override;
  void fill_kept(std::vector<pollfd>& fds, std::uint32_t* timeout_ms) override;
  void dispatch(const std::vector<pollfd>& fds, bool poll_failed) override;
  void run_timers() override;
  std::int64_t next_timer_ms() const override;
  bool isolation_allows(std::uint32_t dst_net, std::uint8_t proto,
                        std::uint16_t dport) const override;
  void address_changed(std::uint32_t guest_ip) override;
  std::uint64_t generation() const override { return fd_generation_; }
  std::string driver() const override { return std::string("libslirp ") + slirp_version_string(); }
  std::string describe() const override;

  static std::int64_t now_ms();

 private:
  struct Timer {
    bool opaque_kind = false;
    SlirpTimerId id = SLIRP_TIMER_RA;
    SlirpTimerCb cb = nullptr;
    void* cb_opaque = nullptr;
    std::int64_t expire = -1;  // ms, -1 when not armed
  };
  // Frames for 15 KiB segments: slirp writes each segment it takes to its
  // host socket at once, so a stream costs one host write per 15 KiB
  // instead of one per 1460 bytes. A whole number of the programs' 1 KiB
  // writes, and four of them fill slirp's 64 KiB window.
  static constexpr std::uint16_t kMtu = 15 * 1024 + 40;
  std::uint16_t mtu_ = kMtu;  // or PC_MTU's

  SlirpLink(const Settings& s, LinkHost& host);
  void add_forwards(std::uint32_t guest_ip, bool report);
  void remove_forwards();

  // slirp's callbacks
  static const SlirpCb* table();
  static ssize_t cb_send(const void* buf, size_t len, void* opaque);
  static void cb_guest_error(const char* msg, void* opaque);
  static int64_t cb_clock(void* opaque);
  static void* cb_timer_new(void (*cb)(void*), void* cb_opaque, void* opaque);
  static void* cb_timer_new_opaque(SlirpTimerId id, void* cb_opaque, void* opaque);
  static void cb_timer_free(void* timer, void* opaque);
  static void cb_timer_mod(void* timer, int64_t expire_ms, void* opaque);
  static void cb_register_fd(int fd, void* opaque);
  static void cb_unregister_fd(int fd, void* opaque);
  static void cb_register_new_fd(int fd, void* opaque);
  static void cb_notify(void* opaque);
  static int cb_add_poll(int fd, int events, void* opaque);
  static int cb_get_revents(int idx, void* opaque);
  bool aborted_host_connection(int fd, short revents);
  void note_forwarded(int fd);
  void end_time_waits();
  void check_starved(const std::vector<int>& ready_listeners, std::uint64_t opened_before);

  Settings settings_;
  LinkHost& host_;
  AddressPlan plan_;
  // Under isolation slirp binds every host socket it opens for the LAN
  // here: the kernel then sends from them only to loopback, and delivers
  // to them only what came from it. slirp keeps the pointer.
  sockaddr_in outbound_{};
  Slirp* slirp_ = nullptr;
  std::vector<std::unique_ptr<Timer>> timers_;
  SynRepeats syn_repeats_;
  // Connections through a forward whose host peer closed first: slirp
  // would keep each one's host socket ten seconds in TIME_WAIT. Once its
  // host socket has nothing more to send (shut down for writing, every
  // byte handed to the kernel) the guest's reset frees it at once.
  TimeWaits time_waits_;
  bool time_waits_ready_ = false;
  std::unordered_map<std::uint16_t, int> forwarded_by_peer_;  // peer port -> fd, -1: two
  std::unordered_map<int, std::uint16_t> peer_of_forwarded_;
  std::vector<Forward> active_;
  // The forwards' listening sockets. While the process is out of
  // descriptors slirp's accept fails and leaves the peer queued, so the
  // socket stays readable: it is not polled for a moment then, or the
  // loop would spin on it.
  std::vector<int> listeners_;
  std::int64_t starved_until_ = 0;  // ms
  bool starved_said_ = false;
  std::vector<std::string> refused_said_;  // forwards whose host port failed, said once
  std::uint32_t guest_ip_ = 0;
  std::vector<pollfd>* fds_ = nullptr;  // during fill/dispatch
  std::size_t base_ = 0;
  // The set of the last fill, kept for the turns that do not sleep: slirp
  // walks every socket it has (a closed connection's stays some seconds)
  // to fill it, and most requests change nothing slirp polls for. It is
  // filled again once slirp may want something else: a frame handed to
  // it, a socket opened or closed, a poll that found work, a timer of its
  // own due. slirp's indices count from kept_base_.
  std::vector<pollfd> kept_;
  std::size_t kept_base_ = 0;
  bool kept_valid_ = false;
  bool kept_in_use_ = false;   // this dispatch reads a kept set
  // ms: slirp's own timers are due then. A fill only brings it closer:
  // slirp says "2 ms" at every fill while a delayed ACK waits, and only a
  // poll runs its timers.
  std::int64_t kept_until_ = std::numeric_limits<std::int64_t>::max();
  // Host TCP sockets slirp has asked to read: connected ones, not those
  // still connecting (slirp asks those for writing only).
  std::vector<int> reading_;
  std::uint64_t fd_generation_ = 0;  // host sockets slirp opened or closed
  std::uint64_t opened_ = 0;         // of them opened
};

}  // namespace

std::int64_t SlirpLink::now_ms() { return cb_clock(nullptr) / 1000000; }

SlirpLink::SlirpLink(const Settings& s, LinkHost& host) : settings_(s), host_(host) {
  plan_ = kSlirpPlan;
  outbound_.sin_family = AF_INET;
  outbound_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
}

std::unique_ptr<SlirpLink> SlirpLink::create(const Settings& s, LinkHost& host,
                                             std::string* error) {
  raise_descriptor_limit();
  std::unique_ptr<SlirpLink> lan(new SlirpLink(s, host));
  SlirpConfig cfg{};
  cfg.version = 4;
  cfg.restricted = 0;  // the host alias must stay reachable; isolation is ours
  cfg.in_enabled = true;
  cfg.vnetwork = addr(kSlirpPlan.network);
  cfg.vnetmask = addr(kSlirpPlan.mask);
  cfg.vhost = addr(kSlirpPlan.gateway);
  cfg.in6_enabled = false;
  cfg.vdhcp_start = addr(s.bootp_start != 0 ? s.bootp_start : kSlirpPlan.guest);
  cfg.vnameserver = addr(kSlirpPlan.dns);
  cfg.disable_host_loopback = false;
  cfg.enable_emu = false;
  if (s.isolate) cfg.outbound_addr = &lan->outbound_;
  if (s.mtu != 0) lan->mtu_ = s.mtu;
  cfg.if_mtu = lan->mtu_;
  cfg.if_mru = lan->mtu_;
  lan->slirp_ = slirp_new(&cfg, table(), lan.get());
  if (lan->slirp_ == nullptr) {
    *error = "libslirp would not start";
    return nullptr;
  }
  // slirp reads its clock only while filling the poll set; a UDP socket it
  // creates before the first fill would carry a time-out already past.
  std::vector<pollfd> fds;
  std::uint32_t t = 0;
  lan->fill(fds, &t);
  lan->add_forwards(kSlirpPlan.guest, true);
  return lan;
}

SlirpLink::~SlirpLink() {
  if (slirp_ != nullptr) {
    remove_forwards();
    slirp_cleanup(slirp_);
  }
}

void SlirpLink::add_forwards(std::uint32_t guest_ip, bool report) {
  guest_ip_ = guest_ip;
  kept_valid_ = false;
  for (const Forward& f : settings_.forwards) {
    if (settings_.isolate && (f.host_addr >> 24) != 127) {
      if (report)
        std::fprintf(stderr, "resident: forward %s skipped: PC_ISOLATE keeps the host side "
                     "on loopback\n", f.text().c_str());
      continue;
    }
    // A port given up a moment ago (the forward moving to a new guest
    // address) can be briefly held by someone probing it.
    bool added = false;
    for (int tries = 0; tries < 10 && !added; ++tries) {
      if (tries > 0) usleep(5000);
      errno = 0;
      added = slirp_add_hostfwd(slirp_, f.udp ? 1 : 0, addr(f.host_addr), f.host_port,
                                addr(f.guest_addr != 0 ? f.guest_addr : guest_ip),
                                f.guest_port) == 0;
      if (!added && errno != EADDRINUSE) break;
    }
    if (!added) {
      // The program runs on without it; say why, and what to change, once
      // (the forwards are set up again when the guest's address changes).
      // A default forward lost to another program is said as well: a
      // client of its port would reach that program, not this one.
      int e = errno;
      const std::string text = f.text();
      if (std::find(refused_said_.begin(), refused_said_.end(), text) != refused_said_.end())
        continue;
      refused_said_.push_back(text);
      const char* why = e == EADDRINUSE ? "in use by another program"
                        : e != 0        ? std::strerror(e)
                                        : "not available";
      if (settings_.forwards_given)
        std::fprintf(stderr, "resident: forward %s: host port %s; running without it "
                     "(PC_FORWARD sets the forwards)\n", text.c_str(), why);
      else
        std::fprintf(stderr, "resident: the default forward %s: host port %s; running "
                     "without it (PC_FORWARD=tcp:127.0.0.1:PORT:%u gives this program a "
                     "port of its own, PC_FORWARD= none)\n", text.c_str(), why,
                     unsigned(f.guest_port));
      continue;
    }
    if (!f.udp) {
      int fd = widen_listen_queue(f.host_addr, f.host_port);
      if (fd >= 0) listeners_.push_back(fd);
    }
    active_.push_back(f);
  }
}

void SlirpLink::remove_forwards() {
  kept_valid_ = false;
  for (const Forward& f : active_)
    slirp_remove_hostfwd(slirp_, f.udp ? 1 : 0, addr(f.host_addr), f.host_port);
  active_.clear();
  listeners_.clear();
}

void SlirpLink::address_changed(std::uint32_t guest_ip) {
  if (guest_ip == guest_ip_) return;
  remove_forwards();
  add_forwards(guest_ip, false);
}

// slirp writes to its host sockets from both calls (a guest's segment is
// written at once when nothing waits before it) with plain send()s: a host
// peer that reset must end its connection, not the program.
void SlirpLink::send(const std::uint8_t* frame, std::size_t len) {
  pc::NoSigpipe guard;
  kept_valid_ = false;
  // a SYN is short: only it is copied and looked at
  std::uint8_t copy[128];
  std::size_t flags_at = len > 14 ? 14 + std::size_t(frame[14] & 0x0F) * 4 + 13 : len;
  if (len <= sizeof copy && flags_at < len && frame[12] == 0x08 && frame[13] == 0x00 &&
      (frame[flags_at] & 0x02) != 0) {
    std::memcpy(copy, frame, len);
    if (syn_repeats_.blank_repeat(copy, len)) {
      tracef("lan: a repeated SYN reaches slirp without its MSS");
      slirp_input(slirp_, copy, int(len));
      return;
    }
  }
  time_waits_.from_guest(frame, len);
  slirp_input(slirp_, frame, int(len));
  if (time_waits_ready_) end_time_waits();
}

// The host socket of a forward's connection, by its peer's port: a
// connection slirp ends in TIME_WAIT is found by it.
void SlirpLink::note_forwarded(int fd) {
  sockaddr_in own{}, peer{};
  socklen_t len = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 || own.sin_family != AF_INET)
    return;
  bool forward = false;
  for (const Forward& f : active_)
    forward = forward || (!f.udp && f.host_port == ntohs(own.sin_port));
  len = sizeof peer;
  if (!forward || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return;
  std::uint16_t port = ntohs(peer.sin_port);
  auto [it, added] = forwarded_by_peer_.emplace(port, fd);
  if (!added) it->second = -1;  // two peers on one port: neither is told apart
  peer_of_forwarded_[fd] = port;
}

void SlirpLink::end_time_waits() {
  time_waits_ready_ = false;
  for (const TimeWaits::Ended& e : time_waits_.take_ready()) {
    auto it = forwarded_by_peer_.find(e.far_port);
    if (it == forwarded_by_peer_.end() || it->second < 0) continue;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(it->second, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) continue;
    // slirp shuts its host socket for writing only once it has written all
    // the guest sent: after that the socket is in LAST_ACK or closed
    if (info.tcpi_state != TCP_LAST_ACK && info.tcpi_state != TCP_CLOSE) continue;
    tracef("lan: a forward's connection its host peer ended is freed now, not after TIME_WAIT");
    slirp_input(slirp_, e.reset.data(), int(e.reset.size()));
  }
}

void SlirpLink::fill(std::vector<pollfd>& fds, std::uint32_t* timeout_ms) {
  fds_ = &fds;
  base_ = fds.size();
  // slirp's own time-out alone, so the kept set knows when its timers are due
  std::uint32_t own = std::numeric_limits<std::uint32_t>::max();
  slirp_pollfds_fill(slirp_, &own, &SlirpLink::cb_add_poll, this);
  fds_ = nullptr;
  kept_.assign(fds.begin() + std::ptrdiff_t(base_), fds.end());
  kept_base_ = base_;
  kept_valid_ = true;
  kept_in_use_ = false;
  std::int64_t now = now_ms();
  kept_until_ = std::min(kept_until_, now + own);
  *timeout_ms = std::min<std::uint32_t>(*timeout_ms,
                                        std::uint32_t(std::max<std::int64_t>(0, kept_until_ - now)));
}

void SlirpLink::fill_kept(std::vector<pollfd>& fds, std::uint32_t* timeout_ms) {
  std::int64_t now = now_ms();
  if (!kept_valid_ || now >= kept_until_) {
    fill(fds, timeout_ms);
    return;
  }
  base_ = fds.size();
  for (const pollfd& p : kept_) fds.push_back(pollfd{p.fd, p.events, 0});
  kept_in_use_ = true;
  *timeout_ms = std::min<std::uint32_t>(*timeout_ms, std::uint32_t(kept_until_ - now));
}

void SlirpLink::dispatch(const std::vector<pollfd>& fds, bool poll_failed) {
  // slirp writes to a host socket here only for one that polled ready;
  // its timers write to the guest alone.
  bool ready = false;
  for (std::size_t i = base_; i < fds.size(); ++i) ready = ready || fds[i].revents != 0;
  // A kept set that found nothing, before slirp's timers are due: slirp
  // would walk every socket for nothing.
  bool timers_due = now_ms() >= kept_until_;
  if (kept_in_use_ && !ready && !poll_failed && !timers_due) return;
  std::vector<int> ready_listeners;
  if (ready)
    for (std::size_t i = base_; i < fds.size(); ++i)
      if ((fds[i].revents & POLLIN) &&
          std::find(listeners_.begin(), listeners_.end(), fds[i].fd) != listeners_.end())
        ready_listeners.push_back(fds[i].fd);
  std::uint64_t opened_before = opened_;
  fds_ = const_cast<std::vector<pollfd>*>(&fds);
  std::optional<pc::NoSigpipe> guard;
  if (ready) guard.emplace();
  slirp_pollfds_poll(slirp_, poll_failed ? 1 : 0, &SlirpLink::cb_get_revents, this);
  fds_ = nullptr;
  if (!ready_listeners.empty()) check_starved(ready_listeners, opened_before);
  if (time_waits_ready_) end_time_waits();
  if (timers_due) kept_until_ = std::numeric_limits<std::int64_t>::max();
  // what slirp polls for may have changed
  if (ready || poll_failed || timers_due) kept_valid_ = false;
}

// A forward's peer was waiting and slirp took nobody: if descriptors ran
// out, say so once, and leave the forwards' sockets alone for a moment.
void SlirpLink::check_starved(const std::vector<int>& ready_listeners,
                              std::uint64_t opened_before) {
  if (opened_ != opened_before || !out_of_descriptors(ready_listeners.front())) return;
  constexpr std::int64_t kBackOffMs = 50;
  starved_until_ = now_ms() + kBackOffMs;
  kept_valid_ = false;
  if (starved_said_) return;
  starved_said_ = true;
  rlimit r{};
  getrlimit(RLIMIT_NOFILE, &r);
  std::fprintf(stderr, "resident: out of file descriptors (the limit is %llu): new connections "
               "through the forwards wait in the host's queue until some close\n",
               static_cast<unsigned long long>(r.rlim_cur));
}

void SlirpLink::run_timers() {
  // A timer's callback may arm, free or create timers: look again after each.
  for (;;) {
    std::int64_t now = now_ms();
    Timer* due = nullptr;
    for (auto& t : timers_) {
      if (t->expire >= 0 && t->expire <= now) {
        due = t.get();
        break;
      }
    }
    if (due == nullptr) return;
    due->expire = -1;
    kept_valid_ = false;
    if (due->opaque_kind) slirp_handle_timer(slirp_, due->id, due->cb_opaque);
    else if (due->cb != nullptr) due->cb(due->cb_opaque);
  }
}

std::int64_t SlirpLink::next_timer_ms() const {
  std::int64_t best = -1;
  for (auto& t : timers_)
    if (t->expire >= 0 && (best < 0 || t->expire < best)) best = t->expire;
  if (best < 0) return -1;
  return std::max<std::int64_t>(0, best - now_ms());
}

// The LAN's far side is the host's network: with isolation only the host
// alias (the host's loopback), the BOOTP server and, when the host's
// resolver is on loopback, the DNS proxy are let through.
bool SlirpLink::isolation_allows(std::uint32_t dst_net, std::uint8_t proto,
                                 std::uint16_t dport) const {
  SlirpReach reach;
  reach.bootp = true;
  reach.dns_stays_here = host_resolver_on_loopback;
  return slirp_isolation_allows(reach, dst_net, proto, dport);
}

std::string SlirpLink::describe() const {
  std::string s = "NAT LAN 10.0.2.0/24";
  if (settings_.isolate) s += " isolated";
  if (active_.empty()) s += ", no forwards";
  for (const Forward& f : active_) {
    char b[64];
    if (f.host_addr == 0x7F000001 && f.guest_addr == 0)
      std::snprintf(b, sizeof b, ", %s:%u:%u", f.udp ? "udp" : "tcp", f.host_port,
                    f.guest_port);
    else
      std::snprintf(b, sizeof b, ", %s", f.text().c_str());
    s += b;
  }
  return s;
}

// What slirp read from a host socket carries the sender's own address;
// under isolation only this machine's may reach the PC.
ssize_t SlirpLink::cb_send(const void* buf, size_t len, void* opaque) {
  SlirpLink* lan = static_cast<SlirpLink*>(opaque);
  const auto* f = static_cast<const std::uint8_t*>(buf);
  if (lan->settings_.isolate && !isolation_admits(Framing::Ethernet, f, len, lan->plan_)) {
    tracef("lan: isolation drops a frame of %zu bytes from beyond this machine", len);
    return ssize_t(len);
  }
  if (lan->time_waits_.from_slirp(f, len)) lan->time_waits_ready_ = true;
  lan->host_.frame_from_link(f, len);
  return ssize_t(len);
}

void SlirpLink::cb_guest_error(const char* msg, void*) {
  tracef("lan: slirp reports a guest error: %s", msg);
}

// From the start of the process: slirp keeps milliseconds in 32 bits, and a
// host up for seven weeks would wrap them.
int64_t SlirpLink::cb_clock(void*) {
  using namespace std::chrono;
  static const steady_clock::time_point origin = steady_clock::now() - seconds(1);
  return duration_cast<nanoseconds>(steady_clock::now() - origin).count();
}

void* SlirpLink::cb_timer_new(void (*cb)(void*), void* cb_opaque, void* opaque) {
  SlirpLink* lan = static_cast<SlirpLink*>(opaque);
  auto t = std::make_unique<Timer>();
  t->cb = cb;
  t->cb_opaque = cb_opaque;
  lan->timers_.push_back(std::move(t));
  return lan->timers_.back().get();
}

void* SlirpLink::cb_timer_new_opaque(SlirpTimerId id, void* cb_opaque, void* opaque) {
  SlirpLink* lan = static_cast<SlirpLink*>(opaque);
  auto t = std::make_unique<Timer>();
  t->opaque_kind = true;
  t->id = id;
  t->cb_opaque = cb_opaque;
  lan->timers_.push_back(std::move(t));
  return lan->timers_.back().get();
}

void SlirpLink::cb_timer_free(void* timer, void* opaque) {
  SlirpLink* lan = static_cast<SlirpLink*>(opaque);
  auto& v = lan->timers_;
  v.erase(std::remove_if(v.begin(), v.end(), [&](auto& t) { return t.get() == timer; }),
          v.end());
}

void SlirpLink::cb_timer_mod(void* timer, int64_t expire_ms, void* opaque) {
  SlirpLink* lan = static_cast<SlirpLink*>(opaque);
  static_cast<Timer*>(timer)->expire = expire_ms;
  lan->host_.wake();
}

// A descriptor number is reused once slirp closes it.
void SlirpLink::cb_register_fd(int fd, void* opaque) {
  SlirpLink* lan = static_cast<SlirpLink*>(opaque);
  auto was = lan->peer_of_forwarded_.find(fd);
  if (was != lan->peer_of_forwarded_.end()) {
    auto by = lan->forwarded_by_peer_.find(was->second);
    if (by != lan->forwarded_by_peer_.end() && by->second == fd) lan->forwarded_by_peer_.erase(by);
    lan->peer_of_forwarded_.erase(was);
  }
  ++lan->fd_generation_;
  ++static_cast<SlirpLink*>(opaque)->opened_;
  static_cast<SlirpLink*>(opaque)->kept_valid_ = false;
  auto& v = static_cast<SlirpLink*>(opaque)->reading_;
  v.erase(std::remove(v.begin(), v.end(), fd), v.end());
}
void SlirpLink::cb_unregister_fd(int fd, void* opaque) {
  SlirpLink* lan = static_cast<SlirpLink*>(opaque);
  std::uint64_t opened = lan->opened_;
  if (fd >= 0) cb_register_fd(fd, opaque);  // slirp drops a socket that never got one with -1
  lan->opened_ = opened;
}

void SlirpLink::cb_register_new_fd(int fd, void* opaque) {
  cb_register_fd(fd, opaque);
  if (fd >= 0) static_cast<SlirpLink*>(opaque)->note_forwarded(fd);
}

void SlirpLink::cb_notify(void* opaque) { static_cast<SlirpLink*>(opaque)->host_.wake(); }

int SlirpLink::cb_add_poll(int fd, int events, void* opaque) {
  SlirpLink* lan = static_cast<SlirpLink*>(opaque);
  short ev = 0;
  if (events & SLIRP_POLL_IN) ev |= POLLIN;
  if (events & SLIRP_POLL_OUT) ev |= POLLOUT;
  if (events & SLIRP_POLL_PRI) ev |= POLLPRI;
  if (lan->starved_until_ != 0 &&
      std::find(lan->listeners_.begin(), lan->listeners_.end(), fd) != lan->listeners_.end()) {
    std::int64_t now = now_ms();
    if (now < lan->starved_until_) {
      ev = short(ev & ~POLLIN);
      lan->kept_until_ = std::min(lan->kept_until_, lan->starved_until_);
    } else {
      lan->starved_until_ = 0;
    }
  }
  if ((events & SLIRP_POLL_IN) &&
      std::find(lan->reading_.begin(), lan->reading_.end(), fd) == lan->reading_.end())
    lan->reading_.push_back(fd);
  lan->fds_->push_back(pollfd{fd, ev, 0});
  return int(lan->fds_->size() - 1);
}

int SlirpLink::cb_get_revents(int idx, void* opaque) {
  SlirpLink* lan = static_cast<SlirpLink*>(opaque);
  if (idx < int(lan->kept_base_)) return 0;
  std::size_t at = std::size_t(idx) - lan->kept_base_ + lan->base_;
  if (at >= lan->fds_->size()) return 0;
  const pollfd& p = (*lan->fds_)[at];
  short r = p.revents;
  if (lan->aborted_host_connection(p.fd, r))
    return SLIRP_POLL_IN | SLIRP_POLL_HUP | SLIRP_POLL_ERR;
  int ev = 0;
  if (r & POLLIN) ev |= SLIRP_POLL_IN;
  if (r & POLLOUT) ev |= SLIRP_POLL_OUT;
  if (r & POLLPRI) ev |= SLIRP_POLL_PRI;
  if (r & POLLERR) ev |= SLIRP_POLL_ERR;
  if (r & POLLHUP) ev |= SLIRP_POLL_HUP;
  return ev;
}

// A host peer that reset (or whose connection failed) is gone for good, but
// slirp drops the guest's side only when a read of the host socket fails:
// a failed write merely half-closes it, and data from the guest it still
// holds then keeps the guest's window shut for ever, while data the peer
// sent before its reset makes the read succeed instead. Such a socket is
// swapped here for one that was never connected, so slirp's read fails
// (ENOTCONN), it resets the guest's side and closes the descriptor. A
// graceful close never gets here: slirp has read the end of the stream and
// stopped polling before the socket is closed both ways.
bool SlirpLink::aborted_host_connection(int fd, short revents) {
  if (!(revents & (POLLERR | POLLHUP))) return false;
  if (std::find(reading_.begin(), reading_.end(), fd) == reading_.end()) return false;
  int type = 0, listening = 0;
  socklen_t len = sizeof type;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_STREAM) return false;
  len = sizeof listening;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || listening) return false;
  if (!(revents & POLLERR)) {  // hung up: only a closed connection, not one ending
    tcp_info info{};
    len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_CLOSE)
      return false;
  }
  sockaddr_storage own{};
  len = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) return false;
  int blank = socket(own.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (blank < 0) return false;
  bool swapped = dup3(blank, fd, O_CLOEXEC) == fd;
  close(blank);
  if (swapped) tracef("lan: host side of a connection aborted; the guest's side is reset");
  return swapped;
}

const SlirpCb* SlirpLink::table() {
  static const SlirpCb cb = [] {
    SlirpCb c{};
    c.send_packet = &SlirpLink::cb_send;
    c.guest_error = &SlirpLink::cb_guest_error;
    c.clock_get_ns = &SlirpLink::cb_clock;
    c.timer_new = &SlirpLink::cb_timer_new;
    c.timer_free = &SlirpLink::cb_timer_free;
    c.timer_mod = &SlirpLink::cb_timer_mod;
    c.register_poll_fd = &SlirpLink::cb_register_new_fd;
    c.unregister_poll_fd = &SlirpLink::cb_unregister_fd;
    c.notify = &SlirpLink::cb_notify;
    c.timer_new_opaque = &SlirpLink::cb_timer_new_opaque;
    return c;
  }();
  return &cb;
}

std::unique_ptr<Link> make_slirp(const Settings& s, LinkHost& host, std::string* error) {
  return SlirpLink::create(s, host, error);
}

}  // namespace resident::links
