// socket, bind, listen, accept, connect, closesocket.
#include "sockint.h"
#include "sockutil.h"

#include "sockcall.h"

// ---------------------------------------------------------------------------
// Pieces the connection and transfer calls share

namespace sockcall {

int16 fail(int16 code) {
  global_socket_error = code;
  return -1;
}

void api_enter(void) { shared_set(tcp_api_inuse, int16(1)); }
void api_leave(void) { shared_set(tcp_api_inuse, int16(0)); }

// The stack may report on an id as soon as it is in the table, so the state
// is set first, and both under CLI, as the events see them together.
void enter_connection(socket_struct* s, int16 tid, uint16 state) {
  socklib_int_off();
  shared_set(s->conn_state, state);
  s->tcp_tid = uint16(tid);
  if (tid >= 0 && tid <= SOCK_MAX_TID) table_set(sock_lib_t_tab[tid], far_of(s));
  socklib_int_on();
}

bool drop_connection(socket_struct* s) {
  socklib_int_off();
  uint16 tid = s->tcp_tid;
  bool owned = tid <= uint16(SOCK_MAX_TID) && table_get(sock_lib_t_tab[tid]) == far_of(s);
  if (owned) table_set(sock_lib_t_tab[tid], far_ptr<socket_struct>::null());
  socklib_int_on();
  return owned;
}

void fill_sockaddr(sockaddr* name, uint16 port, const uint8* ip) {
  sockaddr_in* in = reinterpret_cast<sockaddr_in*>(name);
  in->sin_family = AF_INET;
  in->sin_port = htons(port);
  ip_copy(far_of(&in->sin_addr.s_b1), far_of(ip));
  for (int16 i = 0; i < 8; i++) in->sin_zero[i] = 0;
}

void read_sockaddr(const sockaddr* addr, uint8* ip, uint16* port) {
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(addr);
  ip_copy(far_of(ip), far_of(&in->sin_addr.s_b1));
  *port = ntohs(in->sin_port);
}

bool ip_is_zero(const uint8* ip) { return (ip[0] | ip[1] | ip[2] | ip[3]) == 0; }

bool dgram_port_held(const socket_struct* s, uint16 port, uint16 below) {
  for (uint16 i = 0; i < below && i < sock_lib_max_sock_id && i < SOCK_MAX_SOCKETS; i++) {
    const socket_struct* o = table_get(sock_lib_s_tab[i]).get();
    if (o != nullptr && o != s && o->inuse != 0 && o->bind == 1 && o->sock_type == SOCK_DGRAM &&
        o->sock_port == port)
      return true;
  }
  return false;
}

// Ten look-ups, asking the wire on the first, fifth and ninth, with a short
// pause between them.
int16 arp_resolve(const uint8* ip, uint8* eth) {
  if (ip[0] == 0xFF && ip[1] == 0xFF && ip[2] == 0xFF && ip[3] == 0xFF) {
    for (int16 i = 0; i < 6; i++) eth[i] = 0xFF;
    return 0;
  }
  API_ARP_STRUCT arp{};
  ip_copy(far_of(&arp.target_ip[0]), far_of(ip));
  for (int16 attempt = 0; attempt <= 9; attempt++) {
    arp.send_arp_request = (attempt % 4 == 0) ? 1 : 0;
    api_enter();
    arp_lookupcache(far_of(&arp));
    api_leave();
    if ((arp.target_eth[0] | arp.target_eth[1] | arp.target_eth[2] | arp.target_eth[3] |
         arp.target_eth[4] | arp.target_eth[5]) != 0) {
      eth_copy(far_of(eth), far_of(&arp.target_eth[0]));
      return 0;
    }
    yield_to_background(0);
    sock_delay(10);
  }
  return -1;
}

}  // namespace sockcall

using namespace sockcall;

namespace {

// Where the search for a free datagram port goes on from: the next port
// after the one last given, so a port just given up is the last to come
// back (a late reply to the old socket never reaches a new one).
uint16 next_dgram_port = SOCK_FIRST_DGRAM_PORT;

// A port no socket of ours holds, registered with the stack; 0 when the
// stack refuses a few in a row.
uint16 take_dgram_port(const socket_struct* s) {
  const uint16 span = uint16(SOCK_LAST_DGRAM_PORT - SOCK_FIRST_DGRAM_PORT + 1);
  int16 refused = 0;
  for (uint16 tries = 0; tries < span; tries++) {
    uint16 port = next_dgram_port;
    next_dgram_port = port >= SOCK_LAST_DGRAM_PORT ? SOCK_FIRST_DGRAM_PORT : uint16(port + 1);
    if (dgram_port_held(s, port)) continue;
    api_enter();
    int16 rc = udp_rcv_register(port, port);
    api_leave();
    if (rc == 0) return port;
    if (++refused >= 8) break;
  }
  return 0;
}

// The settings an accepted socket takes from its listener.
void copy_settings(socket_struct* a, const socket_struct* s) {
  a->block = s->block;
  a->linger_onoff = s->linger_onoff;
  a->linger_delay = s->linger_delay;
  a->so_broadcast = s->so_broadcast;
  a->so_debug = s->so_debug;
  a->so_dontlinger = s->so_dontlinger;
  a->so_dontroute = s->so_dontroute;
  a->so_keepalive = s->so_keepalive;
  a->so_oobinline = s->so_oobinline;
  a->so_reuseaddr = s->so_reuseaddr;
  a->tcp_nodelay = s->tcp_nodelay;
}

}  // namespace

// ---------------------------------------------------------------------------

SOCKET socket(int16 af, int16 type, int16 protocol) {
  if (sock_lib_initialized == 0) return fail(ENOTOPEN);
  if (af != AF_INET) return fail(EAFNOSUPPORT);
  if (type != SOCK_STREAM && type != SOCK_DGRAM) return fail(ESOCKTNOSUPPORT);
  far_ptr<socket_struct> p = find_free_socket();
  socket_struct* s = p.get();
  if (s == nullptr) return fail(ENOBUFS);
  init_sock_structure(p);
  socklib_int_off();
  s->socket = 1;
  s->sock_af = uint16(af);
  s->sock_type = uint16(type);
  s->sock_protocol = uint16(protocol);
  for (int16 i = 0; i < 4; i++) s->sock_ip[i] = 0;
  s->sock_port = 0;
  s->inuse = 1;
  socklib_int_on();
  return s->sock_id;
}

int16 bind(SOCKET sd, const sockaddr* addr, int16 len) {
  socket_struct* s = sanity_check(sd).get();
  if (s == nullptr) return -1;
  if (s->bind == 1) return fail(EINVAL);
  if (len < int16(SOCK_ADDR_LEN) || addr == nullptr) return fail(EFAULT);
  const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(addr);
  if (in->sin_family != AF_INET) return fail(EAFNOSUPPORT);
  uint16 port = ntohs(in->sin_port);
  if (port != 0 && s->so_reuseaddr == 0) {
    for (uint16 i = 0; i < sock_lib_max_sock_id; i++) {
      socket_struct* o = table_get(sock_lib_s_tab[i]).get();
      if (o != nullptr && o->bind == 1 && o->sock_type == s->sock_type && o->sock_port == port)
        return fail(EADDRINUSE);
    }
  }
  if (s->sock_type == SOCK_DGRAM) {
    // Port 0 takes a free port of ours: sent from a port the stack picked
    // per datagram, no reply would ever find the socket. A port another of
    // our sockets shares (SO_REUSEADDR) is registered already.
    if (port == 0) {
      port = take_dgram_port(s);
      if (port == 0) return fail(EADDRINUSE);
    } else if (!dgram_port_held(s, port)) {
      api_enter();
      int16 rc = udp_rcv_register(port, port);
      api_leave();
      if (rc != 0) return fail(EADDRINUSE);
    }
  }
  const uint8* my_ip = get_my_ip().get();
  socklib_int_off();
  s->sock_family = AF_INET;
  s->sock_port = port;
  for (int16 i = 0; i < 4; i++) s->sock_ip[i] = my_ip != nullptr ? my_ip[i] : 0;
  s->bind = 1;
  socklib_int_on();
  if (s->sock_type == SOCK_STREAM || s->sock_type == SOCK_DGRAM) return 0;
  return fail(ESOCKTNOSUPPORT);
}

int16 listen(SOCKET sd, int16 qlen) {
  socket_struct* s = sanity_check(sd).get();
  if (s == nullptr) return -1;
  if (s->connect == 1 || s->accept == 1) return fail(EISCONN);
  if (s->bind == 0) return fail(EINVAL);
  if (s->sock_family != AF_INET) return fail(EAFNOSUPPORT);
  if (qlen < 1) qlen = 1;
  if (qlen > SOCK_MAX_BACKLOG) qlen = SOCK_MAX_BACKLOG;
  if (s->sock_type != SOCK_STREAM) return fail(EOPNOTSUPP);
  if (s->listen == 1) {
    // Listening already: the waiting and queued records stay (emptied, they
    // would leak and the next client would go to an orphan); only the
    // backlog changes.
    s->max_queue = uint16(qlen);
    yield_to_background(1);
    return 0;
  }
  s->tcp.dst_port = s->sock_port;
  s->tcp.init_rxbuf_size = 0;
  s->tcp.max_rxbuf_size = s->rx_max_size;
  s->listen_queue[0] = far_ptr<socket_struct>::null();
  for (int16 i = 0; i < SOCK_ACCEPT_SLOTS; i++) s->accept_queue[i] = far_ptr<socket_struct>::null();
  s->max_queue = uint16(qlen);
  s->num_accepts = 0;
  s->listen = 1;
  yield_to_background(1);
  return 0;
}

SOCKET accept(SOCKET sd, sockaddr* addr, int16* addrlen) {
  socket_struct* s = sanity_check(sd).get();
  if (s == nullptr) return -1;
  if (s->connect == 1 || s->accept == 1) return fail(EISCONN);
  if (s->listen == 0) return fail(EINVAL);
  if (addrlen != nullptr && *addrlen < int16(SOCK_ADDR_LEN)) return fail(EFAULT);
  if (s->sock_type != SOCK_STREAM) return fail(EOPNOTSUPP);

  far_ptr<socket_struct> ap;
  for (;;) {
    yield_to_background(0);
    ap = s->accept_queue[0];
    if (!ap.is_null()) break;
    if (s->block == 0) return fail(EWOULDBLOCK);
    socklib_idle();
  }
  for (int16 i = 0; i < SOCK_ACCEPT_SLOTS - 1; i++) s->accept_queue[i] = s->accept_queue[i + 1];
  s->accept_queue[SOCK_ACCEPT_SLOTS - 1] = far_ptr<socket_struct>::null();

  shared_add(sock_lib_check_connection_flag, 1);
  yield_to_background(1);

  socket_struct* a = ap.get();
  // The record was copied from the listener when it went into the stack;
  // what the program set on the listener since then holds for it too.
  copy_settings(a, s);
  if (addr != nullptr && addrlen != nullptr) {
    api_enter();
    status_tcp(far_of(&a->tcp));
    api_leave();
    ip_copy(far_of(&a->peer_ip[0]), far_of(&a->tcp.dst_ip[0]));
    a->peer_port = a->tcp.dst_port;
    fill_sockaddr(addr, a->peer_port, a->peer_ip);
    *addrlen = int16(SOCK_ADDR_LEN);
  }
  return a->sock_id;
}

int16 connect(SOCKET sd, const sockaddr* addr, int16 namelen) {
  socket_struct* s = sanity_check(sd).get();
  if (s == nullptr) return -1;
  // An accepted socket has its connection, and a listener's request block
  // belongs to its waiting records: a new open on either would orphan them.
  if (s->connect == 1 || s->accept == 1) return fail(EISCONN);
  if (s->listen == 1) return fail(EINVAL);
  if (namelen < int16(SOCK_ADDR_LEN) || addr == nullptr) return fail(EFAULT);
  if (reinterpret_cast<const sockaddr_in*>(addr)->sin_family != AF_INET)
    return fail(EAFNOSUPPORT);
  uint8 ip[4];
  uint16 port = 0;
  read_sockaddr(addr, ip, &port);
  if (ip_is_zero(ip)) return fail(EDESTADDRREQ);
  socklib_int_off();
  ip_copy(far_of(&s->peer_ip[0]), far_of(ip));
  s->peer_port = port;
  socklib_int_on();

  if (s->sock_type == SOCK_STREAM) {
    ip_copy(far_of(&s->tcp.dst_ip[0]), far_of(ip));
    s->tcp.dst_port = port;
    s->tcp.init_rxbuf_size = s->rx_max_size;
    s->tcp.max_rxbuf_size = s->rx_max_size;
    // A stack that refuses the open may write no id; the one left in the
    // block from an earlier connection could be another socket's by now.
    s->tcp.tid = -1;
    api_enter();
    open_tcp(far_of(&s->tcp));
    api_leave();
    int16 tid = s->tcp.tid;
    enter_connection(s, tid, CONN_OPENING);
    // An id the table cannot hold never gets an event: the wait below would
    // never end, so such an open counts as failed at once.
    if (tid >= 0 && tid <= SOCK_MAX_TID) {
      api_enter();
      read_tcp(uint16(tid), s->rx_max_size);
      api_leave();
      for (;;) {
        yield_to_background(0);
        if (shared_get(s->conn_state) != CONN_OPENING) break;
        socklib_idle();
      }
    }
    if (shared_get(s->conn_state) == CONN_ESTABLISHED) {
      socklib_int_off();
      s->bind = 1;
      s->sock_port = s->tcp.src_port;
      s->connect = 1;
      socklib_int_on();
      return 0;
    }
    drop_connection(s);
    socklib_int_off();
    s->tcp_tid = SOCK_NO_TID;
    shared_set(s->conn_state, CONN_NONE);
    socklib_int_on();
    return fail(ETIMEDOUT);
  }
  if (s->sock_type == SOCK_DGRAM) {
    if (s->bind == 0) return fail(EINVAL);
    uint8 eth[6];
    if (arp_resolve(ip, eth) != 0) return fail(ETIMEDOUT);
    socklib_int_off();
    eth_copy(far_of(&s->peer_eth[0]), far_of(eth));
    s->connect = 1;
    socklib_int_on();
    return 0;
  }
  return fail(EOPNOTSUPP);
}

int16 closesocket(SOCKET sd) {
  far_ptr<socket_struct> p = sanity_check(sd);
  socket_struct* s = p.get();
  if (s == nullptr) return -1;
  // Closed already, its last bytes still going out: the handle is free.
  if (s->close == 1) {
    yield_to_background(1);
    return 0;
  }
  if (s->sock_type == SOCK_STREAM) {
    if (s->listen == 1) {
      if (!s->listen_queue[0].is_null()) close_tcp_socket(s->listen_queue[0]);
      for (int16 i = 0; i < SOCK_ACCEPT_SLOTS; i++) {
        if (s->accept_queue[i].is_null()) break;
        close_tcp_socket(s->accept_queue[i]);
      }
    } else if (s->connect == 1 || s->accept == 1) {
      close_tcp_socket(p);
    }
  } else if (s->sock_type == SOCK_DGRAM) {
    // The port stays registered while another of our sockets is bound to it.
    if (s->bind == 0 || !dgram_port_held(s, s->sock_port)) {
      api_enter();
      udp_rcv_unregister(s->sock_port, s->sock_port);
      api_leave();
    }
  }
  if (s->close == 0) init_sock_structure(p);
  yield_to_background(1);
  return 0;
}

namespace {

// sock_delay(1000), ended early once the transmit queue is empty: the wait
// is for the data to leave, and a waiting program should not sit out the
// rest of a second after it has. Measured as sock_delay does, so a close
// late in the day lingers as long as any other.
void linger_second(socket_struct* s) {
  uint32 start = socklib_get_ticks();
  while (sock_ticks_since(start) <= 1000 / 55 + 1) {
    if (shared_get(s->tx_count) == 0) return;
    socklib_idle();
  }
}

}  // namespace

void close_tcp_socket(far_ptr<socket_struct> s_ptr) {
  socket_struct* s = s_ptr.get();
  if (s == nullptr) return;
  uint16 state = shared_get(s->conn_state);
  const bool linger = s->so_dontlinger == 0 && s->linger_onoff != 0;
  if (state == CONN_ESTABLISHED && linger) {
    for (uint16 i = 0; i < s->linger_delay; i++) {
      if (shared_get(s->tx_count) == 0) break;
      linger_second(s);
    }
  }
  // Without linger the call returns at once, but what send accepted is
  // still the peer's: the record stays with its connection until the stack
  // has taken the queue, and the pump closes it then.
  if (state == CONN_ESTABLISHED && !linger && shared_get(s->tx_count) != 0 &&
      s->tcp_tid <= uint16(SOCK_MAX_TID) && table_get(sock_lib_t_tab[s->tcp_tid]) == s_ptr) {
    close_in_background(s);
    return;
  }
  if (state == CONN_ESTABLISHED || state == CONN_OPENING || state == CONN_LISTENING ||
      state == CONN_CLOSED) {
    shared_set(s->conn_state, CONN_NONE);
    uint16 tid = s->tcp_tid;
    // The stack frees the id of an ended connection and may give it to a
    // newer one of ours; the close is only for an id that is still ours.
    if (tid <= uint16(SOCK_MAX_TID) && drop_connection(s)) {
      api_enter();
      close_tcp(tid);
      api_leave();
    }
  }
  init_sock_structure(s_ptr);
}
