#include "tcp.h"

#include <algorithm>

#include "stack_trace.h"

namespace resident {

namespace {

constexpr auto kOpenTimeout = std::chrono::seconds(20);
// A listener nobody waits on keeps taking connections this long, so the
// short gap between a client's listen requests loses nothing.
constexpr auto kListenLinger = std::chrono::seconds(10);
// Connections a port holds for its client beyond its waiting listens,
// handshakes under way included: a one-at-a-time server's later peers wait
// here for its next listen. Past this a new peer's SYN is dropped, and the
// peer sends it again later.
constexpr std::size_t kBacklog = 32;
// After an announcement or a pull that found data, the client is asked again
// this long (every few ms when it had nothing), not only when it announces.
constexpr auto kPullLinger = std::chrono::milliseconds(100);
constexpr auto kPullRetry = std::chrono::milliseconds(1);
// A client enters a new id in its tables only after the request that made
// it has returned, with interrupts enabled: the id's first status waits
// until the client names it in a request, or this long.
constexpr auto kFreshHold = std::chrono::milliseconds(20);
// After the peer's FIN the client may still answer what it read last: the
// end waits until the client has taken every byte, reopened its whole
// window (its queue is empty) and then had nothing to send for this long.
// A client that reopens only part of its window gets the longer bound.
// A program that waits (INT 28h) with nothing to send, and has made no
// request since its last one for this connection, is done with it at once.
constexpr auto kHalfCloseGrace = std::chrono::milliseconds(250);
constexpr auto kHalfCloseLimit = std::chrono::seconds(2);

// Rounded up: a deadline 0.3 ms away is a 1 ms sleep, not a busy loop.
std::int64_t ms_until(Clock::time_point t) {
  auto d = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return d < 0 ? 0 : d;
}

}  // namespace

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

// The engine side of one connection: the pcb and what it brought in.
struct Tcp::Link {
  Tcp* tcp = nullptr;
  tcp_pcb* pcb = nullptr;
  Conn* conn = nullptr;         // the client's id, once it has one
  Listener* backlog = nullptr;  // accepted, waiting for a listen request
  std::deque<pbuf*> held;       // received, not yet taken by the client
  std::uint16_t held_off = 0;   // bytes of held.front() already taken
  std::uint32_t held_bytes = 0;
  bool connected = false;
  bool fin = false;   // the peer has closed its side
  bool gone = false;  // lwIP freed the pcb (reset, time-out)
  err_t err = ERR_OK;
  bool closing = false;            // the client closed; unsent data still to go
  std::vector<std::uint8_t> unsent;  // pulled, not yet taken by the engine
};

struct Tcp::Conn {
  Client* owner = nullptr;
  int16 tid = 0;
  bool listen = false;
  Phase phase = Phase::Opening;
  Link* link = nullptr;
  int16 verdict = -1;  // a failure decided at request time, reported by the loop
  far_ptr<API_TCPOPEN_STRUCT> block;  // listen: where the ports go when up
  std::uint16_t local_port = 0;
  std::uint32_t remote_ip = 0;
  std::uint16_t remote_port = 0;
  std::uint32_t window = 0;
  std::uint32_t capacity = 1;  // the client's receive buffer: a window this big means empty
  Clock::time_point deadline{};
  Clock::time_point fresh_until{};  // no events before this unless named
  bool pulling = false;
  bool pull_idle = false;
  Clock::time_point pull_until{};
  Clock::time_point pull_next{};
  bool half = false;  // the peer has closed; every byte taken and the window open
  bool done = false;  // ... and the waiting program had nothing more to say
  Clock::time_point quiet_since{};  // the client's sending side last showed life
  std::uint32_t own_request = 0;    // the client's request count at its last for this id
  bool asked_empty = false;         // the last pull asked and got nothing
  bool fresh(Clock::time_point now) const;
  Clock::time_point end_at() const;
};

struct Tcp::Listener {
  std::uint16_t port = 0;
  int16 client = 0;  // whose listen opened the port
  tcp_pcb* pcb = nullptr;
  std::deque<Conn*> waiters;
  std::deque<Link*> backlog;
  Clock::time_point linger_until{};
};

Tcp::Tcp(Core& core) : core_(core) {
  core_.net().set_syn_gate([this](std::uint32_t src, std::uint16_t sport, std::uint16_t dport) {
    return admits(src, sport, dport);
  });
}

Tcp::~Tcp() {
  core_.net().set_syn_gate(nullptr);
  for (auto& l : links_) {
    tcp_pcb* pcb = l->pcb;
    for (pbuf* p : l->held) pbuf_free(p);
    l->held.clear();
    if (pcb != nullptr) {
      tcp_arg(pcb, nullptr);
      tcp_recv(pcb, nullptr);
      tcp_sent(pcb, nullptr);
      tcp_err(pcb, nullptr);
      tcp_abort(pcb);
    }
  }
  links_.clear();
  for (auto& [port, ls] : listeners_) {
    if (ls->pcb != nullptr) {
      tcp_arg(ls->pcb, nullptr);
      tcp_accept(ls->pcb, nullptr);
      tcp_close(ls->pcb);
    }
  }
  listeners_.clear();
  // Closed connections still finishing inside lwIP: every pcb in this
  // process is this stack's, and lwIP outlives the stack.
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

// ---------------------------------------------------------------------------
// lwIP's side

err_t Tcp::on_connected(void* arg, tcp_pcb*, err_t) {
  if (auto* l = static_cast<Link*>(arg)) l->connected = true;
  return ERR_OK;
}

err_t Tcp::on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  auto* l = static_cast<Link*>(arg);
  if (p == nullptr) {
    if (l != nullptr) l->fin = true;
    return ERR_OK;
  }
  if (err != ERR_OK) {
    pbuf_free(p);
    return ERR_OK;
  }
  if (l == nullptr || l->closing) {  // nobody will read it
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return ERR_OK;
  }
  l->held.push_back(p);
  l->held_bytes += p->tot_len;
  return ERR_OK;
}

err_t Tcp::on_sent(void*, tcp_pcb*, u16_t) { return ERR_OK; }

void Tcp::on_err(void* arg, err_t err) {
  if (auto* l = static_cast<Link*>(arg)) {
    l->pcb = nullptr;  // lwIP has freed it
    l->gone = true;
    l->err = err;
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
  if (ls->waiters.empty() && ls->backlog.size() >= kBacklog) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  Link* l = self->new_link(pcb);
  l->connected = true;
  if (!ls->waiters.empty()) {
    Conn* c = ls->waiters.front();
    ls->waiters.pop_front();
    self->claim(ls, c, l);
  } else {
    l->backlog = ls;
    ls->backlog.push_back(l);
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
  std::size_t taken = ls->backlog.size();
  for (const tcp_pcb* p = tcp_active_pcbs; p != nullptr; p = p->next) {
    if (p->local_port != dport) continue;
    if (p->remote_port == sport && ip4_addr_get_u32(ip_2_ip4(&p->remote_ip)) == src)
      return true;  // the peer's own connection: a repeated SYN
    if (p->state == SYN_RCVD) ++taken;
  }
  if (taken < ls->waiters.size() + kBacklog) return true;
  tracef("tcp: port %u holds %zu for client %d: a SYN from port %u waits", dport, taken,
         ls->client, sport);
  return false;
}

// ---------------------------------------------------------------------------

Tcp::Link* Tcp::new_link(tcp_pcb* pcb) {
  auto l = std::make_unique<Link>();
  l->tcp = this;
  l->pcb = pcb;
  tcp_arg(pcb, l.get());
  tcp_recv(pcb, &Tcp::on_recv);
  tcp_sent(pcb, &Tcp::on_sent);
  tcp_err(pcb, &Tcp::on_err);
  links_.push_back(std::move(l));
  return links_.back().get();
}

void Tcp::destroy_link(Link* l) {
  for (pbuf* p : l->held) pbuf_free(p);
  l->held.clear();
  auto it = std::find_if(links_.begin(), links_.end(), [&](auto& u) { return u.get() == l; });
  if (it != links_.end()) links_.erase(it);
}

void Tcp::detach_abort(Link* l) {
  if (l->pcb != nullptr) {
    tcp_arg(l->pcb, nullptr);
    tcp_recv(l->pcb, nullptr);
    tcp_sent(l->pcb, nullptr);
    tcp_err(l->pcb, nullptr);
    tcp_abort(l->pcb);
    l->pcb = nullptr;
  }
  destroy_link(l);
}

void Tcp::detach_close(Link* l) {
  l->conn = nullptr;
  for (pbuf* p : l->held) pbuf_free(p);  // unread: lwIP resets, as a socket would
  l->held.clear();
  l->held_bytes = 0;
  l->held_off = 0;
  if (l->pcb == nullptr) {
    destroy_link(l);
    return;
  }
  flush_unsent(l);
  if (!l->unsent.empty()) {  // the rest goes when the engine has room
    l->closing = true;
    return;
  }
  tcp_pcb* pcb = l->pcb;
  tcp_arg(pcb, nullptr);
  tcp_recv(pcb, nullptr);  // lwIP's default takes and drops late data
  tcp_sent(pcb, nullptr);
  tcp_err(pcb, nullptr);
  if (tcp_close(pcb) != ERR_OK) tcp_abort(pcb);
  l->pcb = nullptr;
  destroy_link(l);
}

void Tcp::serve_closing() {
  for (std::size_t i = 0; i < links_.size();) {
    Link* l = links_[i].get();
    if (!l->closing) {
      ++i;
      continue;
    }
    if (l->gone) {
      destroy_link(l);
      continue;
    }
    flush_unsent(l);
    if (l->unsent.empty()) {
      l->closing = false;
      detach_close(l);
      continue;
    }
    ++i;
  }
}

std::uint32_t Tcp::room(const Link* l) const {
  if (l->pcb == nullptr) return 0;
  std::uint32_t mss = l->pcb->mss ? l->pcb->mss : 536;
  std::uint32_t qlen = l->pcb->snd_queuelen;
  if (qlen + 3 > TCP_SND_QUEUELEN) return 0;
  std::uint32_t by_queue = (TCP_SND_QUEUELEN - qlen - 2) * mss;
  std::uint32_t n = std::min<std::uint32_t>(tcp_sndbuf(l->pcb), by_queue);
  return std::min<std::uint32_t>(n, kStage);
}

void Tcp::flush_unsent(Link* l) {
  if (l->unsent.empty() || l->pcb == nullptr) return;
  std::uint32_t n = std::min<std::uint32_t>(room(l), std::uint32_t(l->unsent.size()));
  if (n == 0) return;
  if (tcp_write(l->pcb, l->unsent.data(), u16_t(n), TCP_WRITE_FLAG_COPY) != ERR_OK) return;
  l->unsent.erase(l->unsent.begin(), l->unsent.begin() + n);
  tcp_output(l->pcb);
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
  conn->fresh_until = Clock::now() + kFreshHold;
  conn->own_request = c.requests;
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
  conn->window = b->init_rxbuf_size;
  conn->capacity = std::max<std::uint32_t>({1u, b->init_rxbuf_size, b->max_rxbuf_size});
  conn->remote_ip = load_ip(b->dst_ip);
  conn->remote_port = b->dst_port;
  conn->deadline = Clock::now() + kOpenTimeout;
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
    return rc::kOk;
  }
  if (b->src_port != 0 && tcp_bind(pcb, IP4_ADDR_ANY, b->src_port) != ERR_OK) {
    tcp_close(pcb);
    conn->verdict = tcp_status::kRefused;
    return rc::kOk;
  }
  Link* l = new_link(pcb);
  l->conn = conn;
  conn->link = l;
  ip_addr_t ip;
  ip_addr_set_ip4_u32(&ip, dst);
  err_t e = tcp_connect(pcb, &ip, b->dst_port, &Tcp::on_connected);
  if (e != ERR_OK) {
    if (e == ERR_RTE) ++core_.counters().t().ip_out_no_route;
    detach_abort(l);
    conn->link = nullptr;
    conn->verdict = e == ERR_MEM ? tcp_status::kNoMemory : tcp_status::kUnreachable;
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
  conn->window = b->max_rxbuf_size;  // first data comes without a window request
  conn->capacity = std::max<std::uint32_t>(1u, b->max_rxbuf_size);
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
    destroy_link(ls->backlog.front());  // reset before anyone took it
    ls->backlog.pop_front();
  }
  if (!ls->backlog.empty()) {
    Link* l = ls->backlog.front();
    ls->backlog.pop_front();
    claim(ls, conn, l);
  } else {
    ls->waiters.push_back(conn);
  }
  return rc::kOk;
}

void Tcp::claim(Listener* ls, Conn* c, Link* l) {
  if (ls->waiters.empty()) ls->linger_until = Clock::now() + kListenLinger;
  l->backlog = nullptr;
  l->conn = c;
  c->link = l;
  // reported up by the loop, after the request that created the id returned
}

// A request naming the id shows the client has it recorded.
Tcp::Conn* Tcp::known(Client& c, int16 tid) {
  Conn* conn = find(c, tid);
  if (conn != nullptr) {
    conn->fresh_until = Clock::time_point{};
    conn->own_request = c.requests;
  }
  return conn;
}

bool Tcp::Conn::fresh(Clock::time_point now) const { return now < fresh_until; }

Clock::time_point Tcp::Conn::end_at() const {
  return quiet_since + (window >= capacity ? Clock::duration(kHalfCloseGrace)
                                           : Clock::duration(kHalfCloseLimit));
}

int16 Tcp::window(Client& c, int16 tid, uint16 size) {
  Conn* conn = known(c, tid);
  if (conn == nullptr) return rc::kBadConnection;
  conn->window = size;
  conn->quiet_since = Clock::now();
  return rc::kOk;
}

int16 Tcp::send(Client& c, int16 tid, uint16 len, bool) {
  Conn* conn = known(c, tid);
  if (conn == nullptr) return rc::kBadConnection;
  if (len == 0) return rc::kOk;
  conn->pulling = true;
  conn->pull_idle = false;
  conn->pull_until = Clock::now() + kPullLinger;
  conn->quiet_since = Clock::now();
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
  for (auto l = listeners_.begin(); l != listeners_.end();) {
    Listener* ls = (l++)->second.get();
    if (ls->client != c.id) continue;
    if (ls->waiters.empty()) {
      close_listener(ls);
      continue;
    }
    for (Link* held : ls->backlog) detach_abort(held);
    ls->backlog.clear();
    ls->client = ls->waiters.front()->owner->id;  // another client's listen waits there
  }
}

// The client's id goes at once; the engine side closes or drops.
void Tcp::release(Conn* c, bool abort) {
  if (c->link != nullptr) {
    Link* l = c->link;
    c->link = nullptr;
    if (abort) detach_abort(l);
    else detach_close(l);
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
  for (Link* l : ls->backlog) detach_abort(l);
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

void Tcp::report(Conn* c, int16 status) {
  API_CB_CTRL& r = core_.data().status;
  r.length = 8;
  r.majorfunct = API_MAJOR_TCP;
  r.status = status;
  r.id = c->tid;
  core_.raise(*c->owner, Entry::Status, &r);
}

void Tcp::offer(Conn* c) {
  Link* l = c->link;
  Data& d = core_.data();
  while (c->window > 0 && l->held_bytes > 0) {
    std::uint32_t n = std::min<std::uint32_t>({c->window, l->held_bytes, kStage, 0xFFFF});
    std::uint32_t got = 0, off = l->held_off;
    for (pbuf* p : l->held) {
      if (got == n) break;
      std::uint32_t take = std::min<std::uint32_t>(p->tot_len - off, n - got);
      pbuf_copy_partial(p, d.rx_stage + got, u16_t(take), u16_t(off));
      got += take;
      off = 0;
    }
    API_CB_RX& r = d.rx;
    r.ctrl.length = 20;
    r.ctrl.majorfunct = API_MAJOR_TCP;
    r.ctrl.status = 0;
    r.ctrl.id = c->tid;
    r.urgent_len = 0;
    r.net_len = uint16(n);
    r.net_ptr = far_of(d.rx_stage);
    r.consumed_len = 0;
    r.window_size = 0;
    core_.raise(*c->owner, Entry::Receive, &r);
    std::uint32_t used = std::min<std::uint32_t>(r.consumed_len, n);
    c->window = r.window_size;  // what the client says it can take now
    if (used == 0) break;
    l->held_bytes -= used;
    std::uint32_t left = used;
    while (left > 0) {
      pbuf* p = l->held.front();
      std::uint32_t rest = p->tot_len - l->held_off;
      if (left < rest) {
        l->held_off = u16_t(l->held_off + left);
        left = 0;
      } else {
        left -= rest;
        l->held_off = 0;
        l->held.pop_front();
        pbuf_free(p);
      }
    }
    if (l->pcb != nullptr) tcp_recved(l->pcb, u16_t(used));
  }
}

// `asked`: the client is asked now whether it announced anything or not.
std::uint32_t Tcp::pull(Conn* c, bool asked) {
  Link* l = c->link;
  if ((!c->pulling && !asked) || l->pcb == nullptr) return 0;
  auto now = Clock::now();
  if (!asked && c->pull_idle && now < c->pull_next) return 0;
  c->asked_empty = false;
  flush_unsent(l);
  if (!l->unsent.empty()) {
    c->quiet_since = now;  // the engine is full, not the client empty
    return 0;
  }
  Data& d = core_.data();
  std::uint32_t total = 0;
  for (;;) {
    std::uint32_t n = room(l);
    if (n == 0) {  // resumes when the engine has room again
      if (!c->pull_idle) c->pull_until = now + kPullLinger;
      c->quiet_since = now;
      break;
    }
    API_CB_TX& r = d.tx;
    r.ctrl.length = 18;
    r.ctrl.majorfunct = API_MAJOR_TCP;
    r.ctrl.status = 0;
    r.ctrl.id = c->tid;
    r.net_len = uint16(n);
    r.net_ptr = far_of(d.tx_stage);
    r.filled_len = 0;
    r.urgent_flag = 0;
    core_.raise(*c->owner, Entry::Transmit, &r);
    std::uint32_t filled = std::min<std::uint32_t>(r.filled_len, n);
    if (filled == 0) {
      c->asked_empty = total == 0;
      c->pull_idle = true;
      c->pull_next = now + kPullRetry;
      break;
    }
    c->pulling = true;
    c->pull_idle = false;
    c->pull_until = now + kPullLinger;
    c->quiet_since = now;
    total += filled;
    if (tcp_write(l->pcb, d.tx_stage, u16_t(filled), TCP_WRITE_FLAG_COPY) != ERR_OK) {
      l->unsent.insert(l->unsent.end(), d.tx_stage, d.tx_stage + filled);
      break;
    }
  }
  if (total > 0) tcp_output(l->pcb);
  if (now >= c->pull_until && !c->half) c->pulling = false;
  return total;
}

// The program waits (INT 28h): whatever it has queued can leave now, so
// every connection with room is asked, announced or not.
bool Tcp::pull_waiting() {
  auto now = Clock::now();
  bool work = false;
  for (auto& [id, table] : tables_) {
    for (auto& slot : table) {
      Conn* c = slot.get();
      if (c == nullptr) continue;
      // A program that waits has recorded the ids its requests returned.
      if (c->fresh(now)) {
        c->fresh_until = Clock::time_point{};
        if (c->verdict >= 0 || c->phase != Phase::Opening || (c->link && c->link->connected))
          work = true;
      }
      if (c->verdict >= 0 || c->phase != Phase::Up) continue;
      Link* l = c->link;
      if (l == nullptr || l->pcb == nullptr || l->gone) continue;
      if (pull(c, true) > 0) work = true;
      if (c->half && !c->done && c->asked_empty && c->window >= c->capacity &&
          c->owner->requests == c->own_request) {
        c->done = true;
        work = true;
      }
    }
  }
  return work;
}

// One connection's due work; false when it ended (and its id is free).
bool Tcp::serve(Conn* c) {
  Link* l = c->link;
  if (c->phase == Phase::Opening) {
    if (l->gone) {
      int16 s = l->err == ERR_RST ? tcp_status::kRefused
                : l->err == ERR_ABRT ? tcp_status::kTimedOut
                                     : tcp_status::kUnreachable;
      ++core_.counters().t().tcp_attempts_fails;
      c->link = nullptr;
      destroy_link(l);
      report(c, s);
      release(c, true);
      return false;
    }
    if (Clock::now() >= c->deadline) {
      ++core_.counters().t().tcp_attempts_fails;
      c->link = nullptr;
      detach_abort(l);
      report(c, tcp_status::kTimedOut);
      release(c, true);
      return false;
    }
    if (!l->connected) return true;
    c->phase = Phase::Up;
    report(c, tcp_status::kUp);
  } else if (c->phase == Phase::Listening) {
    if (l == nullptr) return true;
    if (l->pcb != nullptr) {
      c->local_port = l->pcb->local_port;
      c->remote_ip = ip4_addr_get_u32(ip_2_ip4(&l->pcb->remote_ip));
      c->remote_port = l->pcb->remote_port;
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
  offer(c);
  pull(c);
  if (l->gone) {
    int16 s = l->err == ERR_ABRT ? tcp_status::kTimedOut
              : l->err == ERR_CLSD ? tcp_status::kClosed
                                   : tcp_status::kReset;
    if (s == tcp_status::kReset) ++core_.counters().t().tcp_estab_resets;
    c->link = nullptr;
    destroy_link(l);
    report(c, s);
    release(c, true);
    return false;
  }
  if (l->fin && half_close_ends(c)) {
    report(c, tcp_status::kClosed);
    release(c, false);
    return false;
  }
  return true;
}

// The peer has sent its last byte. Our sending side stays open: the end is
// reported (and our FIN sent) once the client has taken and read everything
// and then had nothing more to send for a while; until then it is pulled
// as if it had announced data.
bool Tcp::half_close_ends(Conn* c) {
  auto now = Clock::now();
  if (c->link->held_bytes > 0 || c->window == 0) {  // not all taken, or not read yet
    c->half = false;
    c->done = false;
    return false;
  }
  if (!c->half) {
    c->half = true;
    c->quiet_since = now;
    c->pulling = true;
    c->pull_idle = false;
    pull(c);
  }
  return c->done || now >= c->end_at();
}

void Tcp::service(Client& c, int16 tid) {
  Conn* conn = find(c, tid);
  if (conn == nullptr || conn->verdict >= 0) return;
  if (conn->phase != Phase::Up) return;  // the loop reports the start
  serve(conn);
}

void Tcp::serve_listeners() {
  auto now = Clock::now();
  for (auto it = listeners_.begin(); it != listeners_.end();) {
    Listener* ls = it->second.get();
    ++it;
    for (std::size_t i = 0; i < ls->backlog.size();) {
      if (ls->backlog[i]->gone) {
        destroy_link(ls->backlog[i]);
        ls->backlog.erase(ls->backlog.begin() + std::ptrdiff_t(i));
      } else {
        ++i;
      }
    }
    if (ls->waiters.empty() && now >= ls->linger_until) close_listener(ls);
  }
}

void Tcp::service() {
  // Decided failures first: their ids are reported and freed.
  std::vector<std::pair<Client*, int16>> work;
  for (auto& [id, table] : tables_)
    for (auto& slot : table)
      if (slot) work.emplace_back(slot->owner, slot->tid);
  auto now = Clock::now();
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
}

bool Tcp::urgent() const {
  auto now = Clock::now();
  for (auto& [id, table] : tables_) {
    for (auto& slot : table) {
      const Conn* c = slot.get();
      if (c == nullptr || c->fresh(now)) continue;
      if (c->verdict >= 0) return true;
      const Link* l = c->link;
      if (l == nullptr) continue;
      if (c->phase != Phase::Up) {
        if (c->phase == Phase::Listening || l->connected || l->gone) return true;
        continue;
      }
      if (l->gone) return true;
      if (l->fin && l->held_bytes == 0 && c->window > 0 &&
          (!c->half || c->done || now >= c->end_at()))
        return true;
      if (c->window > 0 && l->held_bytes > 0) return true;
      if (c->pulling && !c->pull_idle && room(l) > 0) return true;
    }
  }
  return false;
}

std::int64_t Tcp::next_ms() const {
  std::int64_t best = -1;
  auto consider = [&](Clock::time_point t) {
    std::int64_t m = ms_until(t);
    if (best < 0 || m < best) best = m;
  };
  for (auto& [id, table] : tables_) {
    for (auto& slot : table) {
      const Conn* c = slot.get();
      if (c == nullptr) continue;
      if (c->fresh(Clock::now())) consider(c->fresh_until);
      if (c->phase == Phase::Opening) consider(c->deadline);
      if (c->pulling) consider(c->pull_idle ? c->pull_next : c->pull_until);
      if (c->half) consider(c->end_at());
    }
  }
  for (auto& [port, ls] : listeners_)
    if (ls->waiters.empty()) consider(ls->linger_until);
  for (auto& l : links_)
    if (l->closing) consider(Clock::now() + std::chrono::milliseconds(10));
  return best;
}

std::uint32_t Tcp::established() const {
  std::uint32_t n = 0;
  for (auto& [id, table] : tables_)
    for (auto& slot : table)
      if (slot && slot->phase == Phase::Up && slot->link && !slot->link->gone) ++n;
  return n;
}

std::size_t Tcp::held_bytes() const {
  std::size_t n = 0;
  for (auto& l : links_) n += l->held_bytes + l->unsent.size();
  return n;
}

}  // namespace resident
