// Data both ways for the client's connections: received bytes offered to
// the client, its queued bytes pulled into the engine, the half-close rule,
// and the one function that says what each connection has to do.
#include <algorithm>

#include "events.h"
#include "tcp_conn.h"

namespace resident {

using namespace tcp_time;

bool Tcp::Conn::fresh(TimePoint now) const { return now < fresh_until; }

TimePoint Tcp::Conn::end_at() const {
  return end.quiet_since + (rx.window >= rx.capacity ? Clock::duration(kHalfCloseGrace)
                                                     : Clock::duration(kHalfCloseLimit));
}

std::uint32_t Tcp::room(const Flow* flow) const {
  if (flow->pcb == nullptr) return 0;
  std::uint32_t mss = flow->pcb->mss ? flow->pcb->mss : 536;
  std::uint32_t qlen = flow->pcb->snd_queuelen;
  if (qlen + 3 > TCP_SND_QUEUELEN) return 0;
  std::uint32_t by_queue = (TCP_SND_QUEUELEN - qlen - 2) * mss;
  std::uint32_t n = std::min<std::uint32_t>(tcp_sndbuf(flow->pcb), by_queue);
  return std::min<std::uint32_t>(n, kStage);
}

void Tcp::flush_unsent(Flow* flow) {
  if (flow->unsent.empty() || flow->pcb == nullptr) return;
  std::uint32_t n = std::min<std::uint32_t>(room(flow), std::uint32_t(flow->unsent.size()));
  if (n == 0) return;
  if (tcp_write(flow->pcb, flow->unsent.data(), u16_t(n), TCP_WRITE_FLAG_COPY) != ERR_OK) return;
  flow->unsent.erase(flow->unsent.begin(), flow->unsent.begin() + n);
  tcp_output(flow->pcb);
}

void Tcp::offer(Conn* c) {
  Flow* flow = c->flow;
  Data& d = core_.data();
  while (c->rx.window > 0 && flow->held_bytes > 0) {
    std::uint32_t n = std::min<std::uint32_t>({c->rx.window, flow->held_bytes, kStage, 0xFFFF});
    std::uint32_t got = 0, off = flow->held_off;
    for (pbuf* p : flow->held) {
      if (got == n) break;
      std::uint32_t take = std::min<std::uint32_t>(p->tot_len - off, n - got);
      pbuf_copy_partial(p, d.rx_stage + got, u16_t(take), u16_t(off));
      got += take;
      off = 0;
    }
    events::Taken t = events::tcp_receive(core_, *c->owner, c->tid, n);
    std::uint32_t used = t.consumed;
    c->rx.window = t.window;  // what the client says it can take now
    if (used == 0) break;
    flow->held_bytes -= used;
    std::uint32_t left = used;
    while (left > 0) {
      pbuf* p = flow->held.front();
      std::uint32_t rest = p->tot_len - flow->held_off;
      if (left < rest) {
        flow->held_off = u16_t(flow->held_off + left);
        left = 0;
      } else {
        left -= rest;
        flow->held_off = 0;
        flow->held.pop_front();
        pbuf_free(p);
      }
    }
    if (flow->pcb != nullptr) tcp_recved(flow->pcb, u16_t(used));
  }
}

// `asked`: the client is asked now whether it announced anything or not.
std::uint32_t Tcp::pull(Conn* c, bool asked) {
  Flow* flow = c->flow;
  if ((!c->pull.on && !asked) || flow->pcb == nullptr) return 0;
  auto now = core_.now();
  if (!asked && c->pull.idle && now < c->pull.next) return 0;
  // A program halted since its idle interrupt asked it has queued nothing
  // since: asking again every retry only kept waking it (and the network
  // thread) for nothing. Its next idle interrupt or request asks it.
  if (!asked && c->pull.idle && program_waits_()) {
    if (now >= c->pull.until && !c->end.half) c->pull.on = false;
    return 0;
  }
  c->pull.got_nothing = false;
  flush_unsent(flow);
  if (!flow->unsent.empty()) return 0;
  Data& d = core_.data();
  std::uint32_t total = 0;
  for (;;) {
    std::uint32_t n = room(flow);
    if (n == 0) {  // resumes when the engine has room again
      if (!c->pull.idle) c->pull.until = now + kPullLinger;
      break;
    }
    std::uint32_t filled = events::tcp_transmit(core_, *c->owner, c->tid, n);
    if (filled == 0) {
      c->pull.got_nothing = total == 0;
      c->pull.idle = true;
      c->pull.next = now + kPullRetry;
      break;
    }
    c->pull.on = true;
    c->pull.idle = false;
    c->pull.until = now + kPullLinger;
    c->end.quiet_since = now;
    total += filled;
    if (tcp_write(flow->pcb, d.tx_stage, u16_t(filled), TCP_WRITE_FLAG_COPY) != ERR_OK) {
      flow->unsent.insert(flow->unsent.end(), d.tx_stage, d.tx_stage + filled);
      break;
    }
  }
  if (total > 0) tcp_output(flow->pcb);
  if (now >= c->pull.until && !c->end.half) c->pull.on = false;
  return total;
}

// The program waits (INT 28h): whatever it has queued can leave now, so
// every connection with room is asked, announced or not.
bool Tcp::pull_waiting() {
  auto now = core_.now();
  bool work = false;
  for (auto& [id, table] : tables_) {
    for (auto& slot : table) {
      Conn* c = slot.get();
      if (c == nullptr) continue;
      // A program that waits has recorded the ids its requests returned.
      if (c->fresh(now)) {
        c->fresh_until = TimePoint{};
        if (c->verdict >= 0 || c->phase != Phase::Opening || (c->flow && c->flow->connected))
          work = true;
      }
      if (c->verdict >= 0 || c->phase != Phase::Up) continue;
      Flow* flow = c->flow;
      if (flow == nullptr || flow->pcb == nullptr || flow->gone) continue;
      if (pull(c, true) > 0) work = true;
      settle(c, now);
      if (c->end.half && !c->end.done && c->pull.got_nothing && c->rx.window >= c->rx.capacity &&
          c->owner->requests == c->end.own_request) {
        c->end.done = true;
        work = true;
      }
    }
  }
  return work;
}

// The peer has sent its last byte. Our sending side stays open: the end is
// reported (and our FIN sent) once the client has taken and read everything
// and then had nothing more to send for a while; until then it is pulled
// as if it had announced data.
bool Tcp::half_close_ends(Conn* c) {
  auto now = core_.now();
  if (!work_of(*c, now).half_open) return false;
  if (!c->end.half) {
    c->end.half = true;
    c->end.quiet_since = now;
    c->pull.on = true;
    c->pull.idle = false;
    pull(c);
    settle(c, now);
  }
  return c->end.done || now >= c->end_at();
}

// What the derived work says of the state itself, applied after each pull.
void Tcp::settle(Conn* c, TimePoint now) {
  Work w = work_of(*c, now);
  if (w.engine_full) c->end.quiet_since = now;
  if (!w.half_open) {
    c->end.half = false;
    c->end.done = false;
  }
}

Tcp::Work Tcp::work_of(const Conn& c, TimePoint now) const {
  Work w;
  const Flow* flow = c.flow;
  if (c.phase == Phase::Up && flow != nullptr) {
    // The engine being full says nothing of the client: its quiet does not count.
    w.engine_full = flow->pcb != nullptr && (!flow->unsent.empty() || room(flow) == 0);
    // The half-close holds while every byte is taken and the window is open;
    // a window that shuts again starts it over.
    w.half_open = flow->fin && flow->held_bytes == 0 && c.rx.window > 0;
  }
  if (c.fresh(now)) {  // nothing until the client has the id
    w.at.consider(c.fresh_until);
    return w;
  }
  if (c.verdict >= 0) {
    w.report = true;
    return w;
  }
  if (flow == nullptr) return w;  // a listen still waiting for its peer
  switch (c.phase) {
    case Phase::Opening:
      w.report = flow->connected || flow->gone;
      w.at.consider(c.deadline);
      return w;
    case Phase::Listening:
      w.report = true;  // a peer came: the client hears it is up
      return w;
    case Phase::Up:
      break;
  }
  w.report = flow->gone;
  w.offer = c.rx.window > 0 && flow->held_bytes > 0;
  if (c.pull.on) {
    w.ask = !c.pull.idle && room(flow) > 0;
    w.at.consider(c.pull.idle && !program_waits_() ? c.pull.next : c.pull.until);
  }
  w.close = w.half_open && (!c.end.half || c.end.done || now >= c.end_at());
  if (c.end.half) w.at.consider(c.end_at());
  return w;
}

bool Tcp::due(TimePoint now) const {
  for (auto& [id, table] : tables_)
    for (auto& slot : table)
      if (slot && work_of(*slot, now).now()) return true;
  return false;
}

std::optional<TimePoint> Tcp::next(TimePoint now) const {
  Soonest best;
  for (auto& [id, table] : tables_)
    for (auto& slot : table)
      if (slot) best.consider(work_of(*slot, now).at.at());
  for (auto& [port, ls] : listeners_)
    if (ls->waiters.empty()) best.consider(ls->linger_until);
  for (auto& flow : flows_)
    if (flow->closing) best.consider(now + std::chrono::milliseconds(10));
  return best.at();
}

}  // namespace resident
