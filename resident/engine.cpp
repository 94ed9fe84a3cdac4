#include "engine.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iterator>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "links/frame.h"
#include "lwip.h"
#include <lwip/priv/tcp_priv.h>
#include <lwip/tcpip.h>

namespace resident::engine {

namespace {
// Work lwIP's core hands to its own thread's mailbox, run by the stack's
// loop instead: this process runs no such thread, and the mailbox it would
// post to does not exist (lwIP aborts on it). Only ever touched under the
// CPU lock, as everything of lwIP's is.
std::deque<std::pair<tcpip_callback_fn, void*>>& deferred() {
  static std::deque<std::pair<tcpip_callback_fn, void*>> q;
  return q;
}
}  // namespace

bool deferred_pending() { return !deferred().empty(); }

void run_deferred() {
  // what a call queues runs on the next round, as the thread's would
  for (std::size_t n = deferred().size(); n > 0 && !deferred().empty(); --n) {
    auto [fn, ctx] = deferred().front();
    deferred().pop_front();
    fn(ctx);
  }
}

void start() {
  static std::once_flag once;
  std::call_once(once, [] {
    // its port allocator draws on rand(), which nobody else seeds
    std::srand(unsigned(std::time(nullptr)) ^ unsigned(getpid()));
    lwip_init();
  });
}

// A probe after a silence with data in flight (below after_input()).
void probe_tails();
std::int64_t next_probe_ms();

void run_timers() {
  sys_check_timeouts();
  probe_tails();
}

std::int64_t next_timer_ms() {
  std::uint32_t t = sys_timeouts_sleeptime();
  std::int64_t lwip = t == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? -1 : std::int64_t(t);
  std::int64_t probe = next_probe_ms();
  if (lwip < 0) return probe;
  return probe < 0 ? lwip : std::min(lwip, probe);
}

namespace {

using Steady = std::chrono::steady_clock;

// A silence this long with data unacknowledged has the data sent again: a
// loss at the tail of a burst brings no duplicate ACKs, and lwIP's own
// timer (500 ms ticks) takes 1.5 s and more. It doubles while nothing
// comes back, up to where lwIP's own timer is sooner anyway.
constexpr auto kProbeFirst = std::chrono::milliseconds(100);
constexpr auto kProbeMost = std::chrono::milliseconds(1600);

// What after_input() and the probe keep of a connection with data in flight.
bool fast_recovery = false;  // under the CPU lock, as all of lwIP

struct Flight {
  u16_t local_port = 0, remote_port = 0;  // a pcb's memory may be reused
  u32_t lastack = 0;
  Steady::time_point progress{};          // when lastack last moved
  Steady::duration gap{};                 // the usual time between two moves
  Steady::duration probe_wait = kProbeFirst;
  bool recovering = false;  // in a fast recovery after_input() carries on
  u32_t recover = 0;        // what was sent when it began: an ACK below it is partial
  bool seen = false;
};
// Never destroyed: the network thread may still turn while the process
// runs its exit handlers.
std::unordered_map<const tcp_pcb*, Flight>& flights() {
  static auto* f = new std::unordered_map<const tcp_pcb*, Flight>();
  return *f;
}

std::size_t segments(const tcp_seg* s) {
  std::size_t n = 0;
  for (; s != nullptr; s = s->next) ++n;
  return n;
}

// The pcb's entry, new when it has none or the pcb is another connection's now.
Flight& flight_of(tcp_pcb* p, Steady::time_point now) {
  Flight& f = flights()[p];
  if (f.local_port != p->local_port || f.remote_port != p->remote_port || f.progress == Steady::time_point{}) {
    f = Flight{};
    f.local_port = p->local_port;
    f.remote_port = p->remote_port;
    f.lastack = p->lastack;
    f.progress = now;
  }
  f.seen = true;
  if (f.lastack != p->lastack) {
    // a peer that acknowledges slowly (a busy one) is probed later
    f.gap = (3 * f.gap + (now - f.progress)) / 4;
    f.progress = now;
    f.probe_wait = std::max<Steady::duration>(kProbeFirst, 4 * f.gap);
  }
  return f;
}

void recover(tcp_pcb* p, Flight& f) {
  if (!f.recovering && p->unacked != nullptr && (p->flags & TF_INFR) == 0 && p->dupacks > 0 &&
      p->unsent == nullptr) {
    std::size_t in_flight = segments(p->unacked);
    if (in_flight < 4 && p->dupacks >= in_flight - 1) tcp_rexmit_fast(p);  // early retransmit
  }
  if ((p->flags & TF_INFR) != 0) {
    if (!f.recovering) {
      f.recovering = true;
      f.recover = p->snd_nxt;
    }
  } else if (f.recovering) {
    if (p->unacked == nullptr || !TCP_SEQ_LT(p->lastack, f.recover) || p->nrtx > 1) {
      f.recovering = false;  // all of it acknowledged, or the timer took over
    } else if (p->lastack != f.lastack) {
      f.lastack = p->lastack;  // a partial ACK: the next hole goes now
      if (tcp_rexmit(p) == ERR_OK) tcp_output(p);
    }
  }
  f.lastack = p->lastack;
}

// Entries of connections that have gone.
void sweep() {
  auto& all = flights();
  for (auto it = all.begin(); it != all.end();) it = it->second.seen ? std::next(it) : all.erase(it);
}

bool probed(const tcp_pcb* p) {
  return p->unacked != nullptr && p->persist_backoff == 0 && p->snd_wnd > 0 &&
         (p->state == ESTABLISHED || p->state == CLOSE_WAIT || p->state == FIN_WAIT_1 ||
          p->state == CLOSING || p->state == LAST_ACK);
}

}  // namespace

void recover_fast(bool on) { fast_recovery = on; }

void after_input() {
  auto now = Steady::now();
  for (auto& [pcb, f] : flights()) f.seen = false;
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if ((p->flags & TF_ACK_DELAY) != 0) {
      tcp_ack_now(p);
      tcp_output(p);
    }
    if (fast_recovery) recover(p, flight_of(p, now));
  }
  if (fast_recovery) sweep();
}

void probe_tails() {
  if (!fast_recovery) return;
  auto now = Steady::now();
  for (auto& [pcb, f] : flights()) f.seen = false;
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    Flight& f = flight_of(p, now);
    if (!probed(p)) {
      f.progress = now;
      continue;
    }
    if (now - f.progress < f.probe_wait) continue;
    // as lwIP's timer would: everything unacknowledged again, the window
    // halved (not cut to one segment: one loss on a LAN is no congestion)
    tcp_rexmit_rto_prepare(p);
    u32_t in_flight = p->snd_nxt - p->lastack;
    p->ssthresh = tcpwnd_size_t(std::max<u32_t>(in_flight / 2, 2u * p->mss));
    p->cwnd = p->ssthresh;
    tcp_rexmit_rto_commit(p);
    f.progress = now;
    f.probe_wait = std::min<Steady::duration>(f.probe_wait * 2, std::max<Steady::duration>(kProbeMost, f.probe_wait));
  }
  sweep();
}

std::int64_t next_probe_ms() {
  if (!fast_recovery) return -1;
  auto now = Steady::now();
  std::int64_t best = -1;
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if (!probed(p)) continue;
    auto it = flights().find(p);
    if (it == flights().end()) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(it->second.progress + it->second.probe_wait - now).count();
    left = std::max<std::int64_t>(left, 0);
    if (best < 0 || left < best) best = left;
  }
  return best;
}

bool udp_port_bound(std::uint16_t port) {
  for (udp_pcb* u = udp_pcbs; u != nullptr; u = u->next)
    if (u->local_port == port) return true;
  return false;
}

Handshakes tcp_handshakes(std::uint16_t port, std::uint32_t src, std::uint16_t sport) {
  Handshakes h;
  for (const tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if (p->local_port != port) continue;
    if (p->remote_port == sport && ip4_addr_get_u32(ip_2_ip4(&p->remote_ip)) == src) {
      h.peer_known = true;
      // The count stops here, so half_open means something only when peer_known is false.
      return h;
    }
    if (p->state == SYN_RCVD) ++h.half_open;
  }
  return h;
}

std::size_t closed_unacked() {
  std::size_t n = 0;
  for (const tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if (p->callback_arg != nullptr) continue;  // still a client's connection
    if (p->unsent == nullptr && p->unacked == nullptr) continue;
    // Unsigned subtraction survives a sequence wrap: lastack 0xFFFFFFF0 and snd_lbb 0x10 differ by
    // 32.
    n += std::size_t(std::uint32_t(p->snd_lbb - p->lastack)) + 1;
  }
  return n;
}

void drop_all_tcp() {
  // The loop restarts from the head because tcp_abort() unlinks and frees the pcb. With the error
  // callback cleared first, tcp_abort() has nothing of the stack's to call back into.
  while (tcp_active_pcbs != nullptr) {
    tcp_pcb* p = tcp_active_pcbs;
    tcp_arg(p, nullptr);
    tcp_err(p, nullptr);
    tcp_abort(p);
  }
  while (tcp_tw_pcbs != nullptr) tcp_abort(tcp_tw_pcbs);
  while (tcp_bound_pcbs != nullptr) tcp_close(tcp_bound_pcbs);
  while (tcp_listen_pcbs.listen_pcbs != nullptr)
    tcp_close(reinterpret_cast<tcp_pcb*>(tcp_listen_pcbs.listen_pcbs));
}

}  // namespace resident::engine

// Debian's lwIP is built for a threaded system: its loopback path (a packet
// to the interface's own address) and its pool's out-of-sequence reclaim
// post to the tcpip thread. These definitions take the place of the
// library's own (the library calls them through its PLT), so such a post
// can never reach the missing mailbox, whatever path in lwIP makes it.
extern "C" err_t tcpip_try_callback(tcpip_callback_fn function, void* ctx) {
  resident::engine::deferred().emplace_back(function, ctx);
  return ERR_OK;
}

extern "C" err_t tcpip_callback(tcpip_callback_fn function, void* ctx) {
  return tcpip_try_callback(function, ctx);
}

// Every checksum lwIP makes or checks, a frame's whole payload for each
// segment that arrives, comes through this one function (the library calls
// it through its PLT, so this definition takes its place): the same sum,
// a wider word at a time.
extern "C" u16_t lwip_standard_chksum(const void* data, int len) {
  return resident::frame::native_sum(data, len > 0 ? std::size_t(len) : 0);
}
