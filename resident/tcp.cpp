#include "tcp.h"

#include <algorithm>

#include "engine.h"
#include "events.h"
#include "interface.h"
#include "stack_trace.h"
#include "tcp_conn.h"

namespace resident {

using namespace tcp_time;

const char* tcp_status::name(int16 s) {
  switch (s) {
    case kUp: return "up";
    case kClosed: return "closed by peer";
    case kReset: return "reset";
    case kRefused: return "refused";
    case kUnreachable: return "unreachable";
    case kTimedOut: return "timed out";
    case kNoConnection: return "no free connection";
    case kNoMemory: return "no memory";
  }
  return "?";
}

Tcp::Tcp(Core& core) : core_(core) {
  core_.net().set_syn_gate([this](std::uint32_t src, std::uint16_t sport, std::uint16_t dport) {
    return admits(src, sport, dport);
  });
}

Tcp::~Tcp() {
  core_.net().set_syn_gate(nullptr);
  for (auto& flow : flows_) {
    tcp_pcb* pcb = flow->pcb;
    for (pbuf* p : flow->held) pbuf_free(p);
    flow->held.clear();
    if (pcb != nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      tcp_abort(pcb);
    }
  }
  flows_.clear();
  for (auto& [port, ls] : listeners_) {
    if (ls->pcb != nullptr) {
      tcp_arg(ls->pcb, nullptr);
      tcp_accept(ls->pcb, nullptr);
      tcp_close(ls->pcb);
    }
  }
  listeners_.clear();
  engine::drop_all_tcp();
}

// ---------------------------------------------------------------------------
// lwIP's side

err_t Tcp::on_connected(void* arg, tcp_pcb* pcb, err_t) {
  if (auto* flow = static_cast<Flow*>(arg)) {
    flow->connected = true;
    flow->tcp->widen_segments(pcb);
  }
  return ERR_OK;
}

// The engine negotiates at most 1460-byte segments. Over a link whose far
// side is set up to take bigger ones, an established connection sends
// those: its window in bytes stays as it was, and its first window holds
// two of them, as the engine starts every connection, so a window smaller
// than one segment never waits with nothing in flight.
void Tcp::widen_segments(tcp_pcb* pcb) const {
  const Interface& net = core_.net();
  std::uint32_t mss = std::min<std::uint32_t>(net.link().far_mss(), net.mtu() - 40u);
  if (mss <= pcb->mss) return;
  pcb->mss = u16_t(mss);
  pcb->cwnd = std::max<tcpwnd_size_t>(pcb->cwnd, tcpwnd_size_t(2 * mss));
}

err_t Tcp::on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* flow = static_cast<Flow*>(arg);
  if (p == nullptr) {
    if (flow != nullptr) flow->fin = true;
    return ERR_OK;
  }
  if (err != ERR_OK) {
    pbuf_free(p);
    return ERR_OK;
  }
  if (flow == nullptr || flow->closing) {  // nobody will read it
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
  }
  flow->held.push_back(p);
  flow->held_bytes += p->tot_len;
  return ERR_OK;
}

void Tcp::on_err(void* arg, err_t err) {
  if (auto* flow = static_cast<Flow*>(arg)) {
    flow->pcb = nullptr;  // lwIP has freed it
    flow->gone = true;
    flow->err = err;
  }
}

err_t Tcp::on_accept(void* arg, tcp_pcb* pcb, err_t err) {
  auto* self = static_cast<Tcp*>(arg);
  if (err != ERR_OK || pcb == nullptr) return ERR_VAL;
  if (self == nullptr) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  auto it = self->listeners_.find(pcb->local_port);
  if (it == self->listeners_.end()) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  Listener* ls = it->second.get();
  if (ls->waiters.empty() && ls->backlog.size() >= kListenBacklog) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  Flow* flow = self->new_flow(pcb);
  flow->connected = true;
  self->widen_segments(pcb);
  if (!ls->waiters.empty()) {
    Conn* c = ls->waiters.front();
    ls->waiters.pop_front();
    self->claim(ls, c, flow);
  } else {
    flow->listener = ls;
    ls->backlog.push_back(flow);
  }
  return ERR_OK;
}

// A new peer's SYN, before the engine answers it. A port with every place
// taken refuses it by silence: completed and then reset, the peer would
// have been told it was connected.
bool Tcp::admits(std::uint32_t src, std::uint16_t sport, std::uint16_t dport) const {
  auto it = listeners_.find(dport);
  if (it == listeners_.end()) return true;  // the engine refuses it with a reset
  const Listener* ls = it->second.get();
  engine::Handshakes h = engine::tcp_handshakes(dport, src, sport);
  if (h.peer_known) return true;  // the peer's own connection: a repeated SYN
  std::size_t taken = ls->backlog.size() + h.half_open;
  if (taken < ls->waiters.size() + kListenBacklog) return true;
  tracef("tcp: port %u holds %zu for client %d: a SYN from port %u waits", dport, taken,
         ls->client, sport);
  return false;
}

// ---------------------------------------------------------------------------

Tcp::Flow* Tcp::new_flow(tcp_pcb* pcb) {
  auto flow = std::make_unique<Flow>();
  flow->tcp = this;
  flow->pcb = pcb;
  tcp_arg(pcb, flow.get());
  tcp_recv(pcb, &Tcp::on_recv);
  // No sent callback: what an acknowledgement frees is the engine's room,
  // which the loop looks at every turn (room(), due()).
  tcp_err(pcb, &Tcp::on_err);
  flows_.push_back(std::move(flow));
  return flows_.back().get();
}

void Tcp::destroy_flow(Flow* flow) {
  for (pbuf* p : flow->held) pbuf_free(p);
  flow->held.clear();
  auto it = std::find_if(flows_.begin(), flows_.end(), [&](auto& u) { return u.get() == flow; });
  if (it != flows_.end()) flows_.erase(it);
}

void Tcp::detach_abort(Flow* flow) {
  if (flow->pcb != nullptr) {
    tcp_arg(flow->pcb, nullptr);
    tcp_recv(flow->pcb, nullptr);
    tcp_sent(flow->pcb, nullptr);
    tcp_err(flow->pcb, nullptr);
    tcp_abort(flow->pcb);
    flow->pcb = nullptr;
  }
  destroy_flow(flow);
}

void Tcp::detach_close(Flow* flow) {
  flow->conn = nullptr;
  for (pbuf* p : flow->held) pbuf_free(p);  // unread: lwIP resets, as a socket would
  flow->held.clear();
  flow->held_bytes = 0;
  flow->held_off = 0;
  if (flow->pcb == nullptr) {
    destroy_flow(flow);
    return;
  }
  flush_unsent(flow);
  if (!flow->unsent.empty()) {  // the rest goes when the engine has room
    flow->closing = true;
    return;
  }
  tcp_pcb* pcb = flow->pcb;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);  // lwIP's default takes and drops late data
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  flow->pcb = nullptr;
  destroy_flow(flow);
}

void Tcp::serve_closing() {
  for (std::size_t i = 0; i < flows_.size();) {
    Flow* flow = flows_[i].get();
    if (!flow->closing) {
      ++i;
      continue;
    }
    if (flow->gone) {
      destroy_flow(flow);
      continue;
    }
    flush_unsent(flow);
    if (flow->unsent.empty()) {
      flow->closing = false;
      detach_close(flow);
      continue;
    }
    ++i;
  }
}

// ---------------------------------------------------------------------------
// Requests

Tcp::Conn* Tcp::find(Client& c, int16 tid) {
  if (tid < 0 || tid >= kIds) return nullptr;
  auto it = tables_.find(c.id);
  if (it == tables_.end()) return nullptr;
  return it->second[std::size_t(tid)].get();
}

// Ids go round: the free id handed out is the one free the longest, so the
// id that just ended is the last to be handed out again and a client's late
// close of an ended connection does not meet a new one.
Tcp::Conn* Tcp::allocate(Client& c, bool listen, API_TCPOPEN_STRUCT* b) {
  auto& table = tables_[c.id];
  auto [it, fresh] = free_ids_.try_emplace(c.id);
  std::deque<int16>& free = it->second;
  if (fresh)
    for (int i = 0; i < kIds; ++i) free.push_back(int16(i));
  if (free.empty()) return nullptr;
  int16 i = free.front();
  free.pop_front();
  auto conn = std::make_unique<Conn>();
  conn->owner = &c;
  conn->tid = i;
  conn->listen = listen;
  conn->phase = listen ? Phase::Listening : Phase::Opening;
  conn->fresh_until = core_.now() + kFreshHold;
  conn->end.own_request = c.requests;
  table[std::size_t(i)] = std::move(conn);
  b->tid = i;
  return table[std::size_t(i)].get();
}

int16 Tcp::open(Client& c, API_TCPOPEN_STRUCT* b) {
  Conn* conn = allocate(c, false, b);
  if (conn == nullptr) {
    // Every id is live: any id written here would name one of them, and a
    // failure status for it would end a connection that is still up.
    ++core_.counters().t().tcp_attempts_fails;
    return rc::kNoRoom;
  }
  conn->rx.window = b->init_rxbuf_size;
  conn->rx.capacity = std::max<std::uint32_t>({1u, b->init_rxbuf_size, b->max_rxbuf_size});
  conn->remote_ip = load_ip(b->dst_ip);
  conn->remote_port = b->dst_port;
  conn->deadline = core_.now() + kOpenTimeout;
  Interface& net = core_.net();
  std::uint32_t dst = conn->remote_ip;
  if (dst == 0 || dst == 0xFFFFFFFFu || b->dst_port == 0 || net.loops_back(dst) ||
      !net.allowed(dst, 6, b->dst_port)) {
    conn->verdict = tcp_status::kUnreachable;
    return rc::kOk;
  }
  tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) {
    conn->verdict = tcp_status::kNoMemory;
    core_.counters().no_memory();
    return rc::kOk;
  }
  if (b->src_port != 0 && tcp_bind(pcb, IP4_ADDR_ANY, b->src_port) != ERR_OK) {
    tcp_close(pcb);
    conn->verdict = tcp_status::kRefused;
    return rc::kOk;
  }
  Flow* flow = new_flow(pcb);
  flow->conn = conn;
  conn->flow = flow;
  ip_addr_t ip;
  ip_addr_set_ip4_u32(&ip, dst);
  err_t e = tcp_connect(pcb, &ip, b->dst_port, &Tcp::on_connected);
  if (e != ERR_OK) {
    if (e == ERR_RTE) ++core_.counters().t().ip_out_no_route;
    detach_abort(flow);
    conn->flow = nullptr;
    conn->verdict = e == ERR_MEM ? tcp_status::kNoMemory : tcp_status::kUnreachable;
    if (e == ERR_MEM) core_.counters().no_memory();
    return rc::kOk;
  }
  conn->local_port = pcb->local_port;
  b->src_port = pcb->local_port;
  store_ip(b->src_ip, net.ip());
  return rc::kOk;
}

int16 Tcp::listen(Client& c, API_TCPOPEN_STRUCT* b) {
  // The next listen on a port the client already has open keeps its queue
  // of incoming connections filled; it comes when the next peer arrives,
  // not as part of an answer, so it does not hold the end of a connection
  // whose peer has closed (see pull_waiting): the count dispatch made is
  // taken back.
  const uint16 wanted = b->dst_port;  // a copy: the block's fields may be unaligned
  if (auto open = listeners_.find(wanted); open != listeners_.end() && open->second->client == c.id)
    --c.requests;
  Conn* conn = allocate(c, true, b);
  if (conn == nullptr) return rc::kNoRoom;  // as open: no id, no event
  conn->rx.window = b->max_rxbuf_size;  // first data comes without a window request
  conn->rx.capacity = std::max<std::uint32_t>(1u, b->max_rxbuf_size);
  conn->local_port = b->dst_port;
  conn->block = far_of(b);
  if (b->dst_port == 0) {
    conn->verdict = tcp_status::kRefused;
    return rc::kOk;
  }
  const uint16 port = b->dst_port;  // a copy: the block's fields may be unaligned
  auto it = listeners_.find(port);
  if (it != listeners_.end() && it->second->client != c.id && it->second->waiters.empty()) {
    // Another client's port that nobody listens on any more: the connections
    // it holds were accepted for that client; they are reset and the port
    // is this client's from now on.
    close_listener(it->second.get());
    it = listeners_.end();
  }
  Listener* ls;
  if (it != listeners_.end()) {
    ls = it->second.get();
  } else {
    tcp_pcb* pcb = tcp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb == nullptr) {
      conn->verdict = tcp_status::kNoMemory;
      core_.counters().no_memory();
      return rc::kOk;
    }
    ip_set_option(pcb, SOF_REUSEADDR);
    if (tcp_bind(pcb, IP4_ADDR_ANY, b->dst_port) != ERR_OK) {
      tcp_close(pcb);
      conn->verdict = tcp_status::kRefused;
      return rc::kOk;
    }
    err_t e = ERR_OK;
    tcp_pcb* lpcb = tcp_listen_with_backlog_and_err(pcb, 255, &e);
    if (lpcb == nullptr) {
      tcp_close(pcb);
      conn->verdict = tcp_status::kNoMemory;
      core_.counters().no_memory();
      return rc::kOk;
    }
    auto owned = std::make_unique<Listener>();
    ls = owned.get();
    ls->port = b->dst_port;
    ls->client = c.id;
    ls->pcb = lpcb;
    listeners_[port] = std::move(owned);
    tcp_arg(lpcb, this);
    tcp_accept(lpcb, &Tcp::on_accept);
  }
  while (!ls->backlog.empty() && ls->backlog.front()->gone) {
    destroy_flow(ls->backlog.front());  // reset before anyone took it
    ls->backlog.pop_front();
  }
  if (!ls->backlog.empty()) {
    Flow* flow = ls->backlog.front();
    ls->backlog.pop_front();
    claim(ls, conn, flow);
  } else {
    ls->waiters.push_back(conn);
  }
  return rc::kOk;
}

void Tcp::claim(Listener* ls, Conn* c, Flow* flow) {
  if (ls->waiters.empty()) ls->linger_until = core_.now() + kListenLinger;
  flow->listener = nullptr;
  flow->conn = c;
  c->flow = flow;
  // reported up by the loop, after the request that created the id returned
}

// A request naming the id shows the client has it recorded.
Tcp::Conn* Tcp::known(Client& c, int16 tid) {
  Conn* conn = find(c, tid);
  if (conn != nullptr) {
    conn->fresh_until = TimePoint{};
    conn->end.own_request = c.requests;
  }
  return conn;
}

int16 Tcp::window(Client& c, int16 tid, uint16 size) {
  Conn* conn = known(c, tid);
  if (conn == nullptr) return rc::kBadConnection;
  conn->rx.window = size;
  conn->end.quiet_since = core_.now();
  return rc::kOk;
}

int16 Tcp::send(Client& c, int16 tid, uint16 len, bool) {
  Conn* conn = known(c, tid);
  if (conn == nullptr) return rc::kBadConnection;
  if (len == 0) return rc::kOk;
  conn->pull.on = true;
  conn->pull.idle = false;
  conn->pull.until = core_.now() + kPullLinger;
  conn->end.quiet_since = core_.now();
  return rc::kOk;
}

int16 Tcp::close(Client& c, int16 tid, bool abort) {
  Conn* conn = find(c, tid);
  if (conn == nullptr) return rc::kBadConnection;
  release(conn, abort);
  return rc::kOk;
}

int16 Tcp::status(Client& c, API_TCPOPEN_STRUCT* b) {
  Conn* conn = known(c, b->tid);
  if (conn == nullptr) return rc::kBadConnection;
  store_ip(b->src_ip, core_.net().ip());
  b->src_port = conn->local_port;
  store_ip(b->dst_ip, conn->remote_ip);
  b->dst_port = conn->remote_port;
  if (conn->listen && conn->phase != Phase::Up) {
    store_ip(b->dst_ip, 0);
    b->dst_port = 0;
  }
  return rc::kOk;
}

void Tcp::forget(Client& c) {
  auto it = tables_.find(c.id);
  if (it == tables_.end()) return;
  for (auto& slot : it->second)
    if (slot) release(slot.get(), true);
  tables_.erase(c.id);
  free_ids_.erase(c.id);
  // Its ports go with it: what they hold was accepted for this client
  // alone and is reset, not kept for whoever listens next.
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    Listener* ls = (it++)->second.get();
    if (ls->client != c.id) continue;
    if (ls->waiters.empty()) {
      close_listener(ls);
      continue;
    }
    for (Flow* held : ls->backlog) detach_abort(held);
    ls->backlog.clear();
    ls->client = ls->waiters.front()->owner->id;  // another client's listen waits there
  }
}

// The client's id goes at once; the engine side closes or drops.
void Tcp::release(Conn* c, bool abort) {
  if (c->flow != nullptr) {
    Flow* flow = c->flow;
    c->flow = nullptr;
    if (abort) detach_abort(flow);
    else detach_close(flow);
  }
  for (auto it = listeners_.begin(); it != listeners_.end(); ++it) {
    Listener* ls = it->second.get();
    auto w = std::find(ls->waiters.begin(), ls->waiters.end(), c);
    if (w == ls->waiters.end()) continue;
    ls->waiters.erase(w);
    // The client stopped listening on purpose: the port closes now.
    if (ls->waiters.empty()) close_listener(ls);
    break;
  }
  const int16 owner = c->owner->id, tid = c->tid;
  tables_[owner][std::size_t(tid)].reset();
  free_ids_[owner].push_back(tid);
}

void Tcp::close_listener(Listener* ls) {
  for (Flow* flow : ls->backlog) detach_abort(flow);
  ls->backlog.clear();
  if (ls->pcb != nullptr) {
    tcp_arg(ls->pcb, nullptr);
    tcp_accept(ls->pcb, nullptr);
    tcp_close(ls->pcb);
  }
  listeners_.erase(ls->port);
}

// ---------------------------------------------------------------------------
// Events

void Tcp::report(Conn* c, int16 status) { events::tcp_status(core_, *c->owner, c->tid, status); }

// One connection's due work; false when it ended (and its id is free).
bool Tcp::serve(Conn* c) {
  Flow* flow = c->flow;
  if (c->phase == Phase::Opening) {
    if (flow->gone) {
      int16 s = flow->err == ERR_RST ? tcp_status::kRefused
                : flow->err == ERR_ABRT ? tcp_status::kTimedOut
                                     : tcp_status::kUnreachable;
      ++core_.counters().t().tcp_attempts_fails;
      c->flow = nullptr;
      destroy_flow(flow);
      report(c, s);
      release(c, true);
      return false;
    }
    if (core_.now() >= c->deadline) {
      ++core_.counters().t().tcp_attempts_fails;
      c->flow = nullptr;
      detach_abort(flow);
      report(c, tcp_status::kTimedOut);
      release(c, true);
      return false;
    }
    if (!flow->connected) return true;
    c->phase = Phase::Up;
    report(c, tcp_status::kUp);
  } else if (c->phase == Phase::Listening) {
    if (flow == nullptr) return true;
    if (flow->pcb != nullptr) {
      c->local_port = flow->pcb->local_port;
      c->remote_ip = ip4_addr_get_u32(ip_2_ip4(&flow->pcb->remote_ip));
      c->remote_port = flow->pcb->remote_port;
    }
    // The ports go into the listen block before the event that announces them.
    if (API_TCPOPEN_STRUCT* b = c->block.get()) {
      b->src_port = c->local_port;
      store_ip(b->src_ip, core_.net().ip());
      b->dst_port = c->remote_port;
      store_ip(b->dst_ip, c->remote_ip);
    }
    c->phase = Phase::Up;
    report(c, tcp_status::kUp);
  }
  // Up
  if (work_of(*c, core_.now()).offer) offer(c);
  pull(c);  // on its own turn (see pull)
  settle(c, core_.now());
  if (flow->gone) {
    int16 s = flow->err == ERR_ABRT ? tcp_status::kTimedOut
              : flow->err == ERR_CLSD ? tcp_status::kClosed
                                   : tcp_status::kReset;
    if (s == tcp_status::kReset) ++core_.counters().t().tcp_estab_resets;
    c->flow = nullptr;
    destroy_flow(flow);
    report(c, s);
    release(c, true);
    return false;
  }
  if (flow->fin && half_close_ends(c)) {
    report(c, tcp_status::kClosed);
    release(c, false);
    return false;
  }
  return true;
}

void Tcp::service(Client& c, int16 tid) {
  Conn* conn = find(c, tid);
  if (conn == nullptr || conn->verdict >= 0) return;
  if (conn->phase != Phase::Up) return;  // the loop reports the start
  serve(conn);
}

void Tcp::serve_listeners() {
  auto now = core_.now();
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    Listener* ls = it->second.get();
    ++it;
    for (std::size_t i = 0; i < ls->backlog.size();) {
      if (ls->backlog[i]->gone) {
        destroy_flow(ls->backlog[i]);
        ls->backlog.erase(ls->backlog.begin() + std::ptrdiff_t(i));
      } else {
        ++i;
      }
    }
    if (ls->waiters.empty() && now >= ls->linger_until) close_listener(ls);
  }
}

void Tcp::link_down() {
  for (auto& flow : flows_) {
    if (flow->pcb == nullptr) continue;
    tcp_abort(flow->pcb);  // on_err marks it gone
    flow->err = ERR_CONN;
  }
}

void Tcp::service() {
  // Decided failures first: their ids are reported and freed.
  std::vector<std::pair<Client*, int16>> work;
  for (auto& [id, table] : tables_)
    for (auto& slot : table)
      if (slot) work.emplace_back(slot->owner, slot->tid);
  auto now = core_.now();
  for (auto& [cl, tid] : work) {
    Conn* c = find(*cl, tid);
    if (c == nullptr || c->fresh(now)) continue;
    if (c->verdict >= 0) {
      int16 v = c->verdict;
      if (!c->listen) ++core_.counters().t().tcp_attempts_fails;
      report(c, v);
      release(c, true);
      continue;
    }
    serve(c);
  }
  serve_closing();
  serve_listeners();
  peak_held_ = std::max(peak_held_, held_bytes());
}

std::uint32_t Tcp::established() const {
  std::uint32_t n = 0;
  for (auto& [id, table] : tables_)
    for (auto& slot : table)
      if (slot && slot->phase == Phase::Up && slot->flow && !slot->flow->gone) ++n;
  return n;
}

std::size_t Tcp::closing_bytes() const {
  std::size_t n = 0;
  for (auto& flow : flows_)
    if (flow->closing) n += flow->unsent.size();
  return n;
}

std::size_t Tcp::held_bytes() const {
  std::size_t n = 0;
  for (auto& flow : flows_) n += flow->held_bytes + flow->unsent.size();
  return n;
}

}  // namespace resident
