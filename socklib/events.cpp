// The seven entry points the stack calls, at interrupt time or during one of
// our requests. They never make a request and never wait.
#include <cstring>

#include "sockint.h"
#include "sockutil.h"

// The error before the state that announces it; then the pump is asked for
// a pass. Events for an id without a record are dropped.
void tcp_client_status_notify(far_ptr<API_CB_CTRL> ctrlptr) {
  API_CB_CTRL* ctrl = ctrlptr.get();
  if (ctrl == nullptr) return;
  socket_struct* s = get_socket_structure(ctrl->id).get();
  if (s == nullptr) return;
  if (ctrl->status == API_STATUS_OK) {
    shared_set(s->conn_state, CONN_ESTABLISHED);
  } else {
    shared_set(s->conn_error, uint16(ctrl->status));
    shared_set(s->conn_state, CONN_CLOSED);
  }
  shared_add(sock_lib_check_connection_flag, 1);
}

// What fits goes into the receive queue; the stack keeps and re-offers the
// rest. The window stays shut until the application has read.
void tcp_client_receive_notify(far_ptr<API_CB_RX> rxptr) {
  API_CB_RX* rx = rxptr.get();
  if (rx == nullptr) return;
  rx->window_size = 0;
  far_ptr<socket_struct> s = get_socket_structure(rx->ctrl.id);
  if (s.is_null()) {
    rx->consumed_len = 0;
    return;
  }
  sock_lent_buffer& lent = sock_lib_rx_lent;
  if (lent.s != nullptr && lent.s == s.get()) {
    // The waiting recv's buffer first, then the queue for what the buffer
    // cannot take; the window stays open as far as both can take.
    socket_struct* r = s.get();
    uint16 n = rx->net_len < uint16(lent.room - lent.done) ? rx->net_len
                                                          : uint16(lent.room - lent.done);
    if (n != 0)
      socklib_xfer_byte(far_void::cast(far_of(lent.bytes + lent.done)),
                        far_void::cast(rx->net_ptr), n);
    lent.done = uint16(lent.done + n);
    uint16 queued = 0;
    if (rx->net_len > n)
      queued = receive_q_add(s, far_of(rx->net_ptr.get() + n), uint16(rx->net_len - n));
    rx->consumed_len = uint16(n + queued);
    rx->window_size = uint16(lent.room - lent.done + r->rx_max_size - shared_get(r->rx_count));
    return;
  }
  rx->consumed_len = receive_q_add(s, rx->net_ptr, rx->net_len);
  rx->window_size = 0;
}

void tcp_client_transmit_notify(far_ptr<API_CB_TX> txptr) {
  API_CB_TX* tx = txptr.get();
  if (tx == nullptr) return;
  tx->filled_len = 0;
  tx->urgent_flag = 0;
  far_ptr<socket_struct> s = get_socket_structure(tx->ctrl.id);
  if (s.is_null()) return;
  sock_lent_buffer& lent = sock_lib_tx_lent;
  if (lent.s != nullptr && lent.s == s.get()) {  // the queue is empty meanwhile
    uint16 n = tx->net_len < uint16(lent.room - lent.done) ? tx->net_len
                                                          : uint16(lent.room - lent.done);
    if (n != 0)
      socklib_xfer_byte(far_void::cast(tx->net_ptr),
                        far_void::cast(far_of(lent.bytes + lent.done)), n);
    lent.done = uint16(lent.done + n);
    tx->filled_len = n;
    return;
  }
  tx->filled_len = transmit_q_take(s, tx->net_ptr, tx->net_len, 0);
}

// The link's ups and downs are the stack's business: the entry reads the
// event and changes nothing.
void tcp_client_ppp_notify(far_ptr<API_CB_CTRL> ctrlptr) {
  API_CB_CTRL* ctrl = ctrlptr.get();
  if (ctrl == nullptr) return;
  int16 status = ctrl->status;
  int16 id = ctrl->id;
  (void)status;
  (void)id;
}

// The answer first, then the flag the waiting ping polls.
void tcp_client_ping_notify(far_ptr<API_CB_PING> pingptr) {
  if (pingptr.is_null()) return;
  socklib_xfer_byte(far_void::cast(far_of(&pingresponse)), far_void::cast(pingptr),
                    sizeof(API_CB_PING));
  shared_set(ping_done_flag, 1);
}

// A resolved name goes into the cache before the flag ends the wait.
void tcp_client_dns_notify(far_ptr<API_CB_DNS> dnsptr) {
  API_CB_DNS* dns = dnsptr.get();
  if (dns == nullptr) return;
  if (dns->ctrl.status == 0 && dns->count > 0)
    addto_hostcache(far_text::cast(far_of(&dns->name[0])), far_of(&dns->ip1[0]), 0);
  shared_set(dns_done_flag, 1);
}

void tcp_client_udp_notify(far_ptr<API_CB_UDP> udpptr) { do_udp_notify(udpptr); }

// The first datagram socket bound to the destination port takes the
// datagram, replacing any it has not read; a connected one only from its
// peer. The ports in the record are in network order.
void do_udp_notify(far_ptr<API_CB_UDP> udpptr) {
  API_CB_UDP* u = udpptr.get();
  if (u == nullptr) return;
  uint16 dst_port = socklib_intel16(u->dst_port);
  uint16 src_port = socklib_intel16(u->src_port);
  socket_struct* s = nullptr;
  for (uint16 i = 0; i < sock_lib_max_sock_id && i < SOCK_MAX_SOCKETS; i++) {
    socket_struct* c = table_get(sock_lib_s_tab[i]).get();
    if (c == nullptr) continue;
    if (c->inuse != 0 && c->bind == 1 && c->sock_type == SOCK_DGRAM && c->sock_port == dst_port) {
      s = c;
      break;
    }
  }
  if (s == nullptr) return;
  if (s->connect == 1 &&
      (ip_cmp(far_of(&s->peer_ip[0]), far_of(&u->src_ip[0])) != 0 || s->peer_port != src_port))
    return;
  ip_copy(far_of(&s->peer_ip[0]), far_of(&u->src_ip[0]));
  s->peer_port = src_port;
  far_ptr<socket_struct> sp = far_of(s);
  receive_q_flush(sp);
  uint16 len = u->data_len < SOCK_QUEUE_SIZE ? u->data_len : SOCK_QUEUE_SIZE;
  receive_q_add(sp, u->data_ptr, len);
}
