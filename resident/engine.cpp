#include "engine.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <utility>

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

void run_timers() { sys_check_timeouts(); }

std::int64_t next_timer_ms() {
  std::uint32_t t = sys_timeouts_sleeptime();
  return t == SYS_TIMEOUTS_SLEEPTIME_INFINITE ? -1 : std::int64_t(t);
}

void ack_held() {
  for (tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if ((p->flags & TF_ACK_DELAY) == 0) continue;
    tcp_ack_now(p);
    tcp_output(p);
  }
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
    n += std::size_t(std::uint32_t(p->snd_lbb - p->lastack)) + 1;
  }
  return n;
}

void drop_all_tcp() {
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
