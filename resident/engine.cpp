/*
 * Starts lwIP once and then works straight on its timers and global pcb lists, so start() has to
 * come first and no other thread may be inside lwIP during a walk.
 */
#include "engine.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "lwip.h"
#include <lwip/priv/tcp_priv.h>

namespace resident::engine {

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
