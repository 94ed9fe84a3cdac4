// recv, recvfrom, send, sendto.
#include "sockint.h"
#include "sockutil.h"

#include "sockcall.h"

using namespace sockcall;

namespace {

#pragma pack(push, 1)
// A UDP send request as the stack receives it: the header, the 26-byte body
// and up to a full queue of data right behind it.
union UDP_SEND_BLOCK {
  API_UDPSEND_STRUCT req;
  uint8 bytes[sizeof(API_CTRL) + 26 + SOCK_QUEUE_SIZE];
};
#pragma pack(pop)
static_assert(offsetof(API_UDPSEND_STRUCT, src_port) == sizeof(API_CTRL));
static_assert(offsetof(API_UDPSEND_STRUCT, data) == sizeof(API_CTRL) + 26);

UDP_SEND_BLOCK udp_send_block;

far_ptr<uint8> far_bytes(const void* p) { return far_of(static_cast<const uint8*>(p)); }

// Datagram send from the record: the data goes into the transmit queue, the
// request body is filled from the record's own fields and both are handed
// over in one block. Under CLI, as the UDP delivery may change the peer;
// a new destination (sendto) becomes the peer in the same section.
int16 send_datagram(far_ptr<socket_struct> p, const void* buf, int16 len,
                    const uint8* to_ip = nullptr, uint16 to_port = 0,
                    const uint8* to_eth = nullptr) {
  socket_struct* s = p.get();
  socklib_int_off();
  if (to_ip != nullptr) {
    eth_copy(far_of(&s->peer_eth[0]), far_of(to_eth));
    ip_copy(far_of(&s->peer_ip[0]), far_of(to_ip));
    s->peer_port = to_port;
  }
  transmit_q_flush(p);
  uint16 count = transmit_q_add(p, far_bytes(buf), uint16(len));
  s->udp_src_port = s->sock_port;
  ip_copy(far_of(&s->udp_src_ip[0]), far_of(&s->sock_ip[0]));
  for (int16 i = 0; i < 6; i++) s->udp_src_eth[i] = 0;
  s->udp_dst_port = s->peer_port;
  ip_copy(far_of(&s->udp_dst_ip[0]), far_of(&s->peer_ip[0]));
  eth_copy(far_of(&s->udp_dst_eth[0]), far_of(&s->peer_eth[0]));
  s->udp_data_len = count;
  socklib_int_on();
  socklib_xfer_byte(far_void::cast(far_of(&udp_send_block.req.src_port)),
                    far_void::cast(far_of(&s->udp_src_port)), uint16(26 + count));
  api_enter();
  int16 rc = udp_raw_send(far_of(&udp_send_block.req));
  api_leave();
  // A datagram the stack did not take is not sent.
  if (rc != 0) return fail(ENETDOWN);
  return int16(count);
}

// A blocking send's bytes beyond what the queue could hold, handed to the
// stack in one request while the queue is empty; returns what it took.
uint16 lend_to_stack(socket_struct* s, const uint8* from, uint16 n) {
  socklib_int_off();
  if (shared_get(s->tx_count) != 0) {  // only events take: it stays empty once empty
    socklib_int_on();
    return 0;
  }
  sock_lib_tx_lent = sock_lent_buffer{s, const_cast<uint8*>(from), n, 0};
  socklib_int_on();
  api_enter();
  write_tcp(s->tcp_tid, n);
  api_leave();
  socklib_int_off();
  uint16 done = sock_lib_tx_lent.done;
  sock_lib_tx_lent = sock_lent_buffer{};
  socklib_int_on();
  return done;
}

}  // namespace

sock_lent_buffer sock_lib_tx_lent;
sock_lent_buffer sock_lib_rx_lent;

int16 recv(SOCKET sd, void* buf, int16 len, int16 flags) {
  far_ptr<socket_struct> p = sanity_check(sd);
  socket_struct* s = p.get();
  if (s == nullptr) return -1;
  if (s->bind == 0) return fail(EINVAL);
  if (s->connect == 0 && s->accept == 0) return fail(ENOTCONN);

  if (s->sock_type == SOCK_STREAM) {
    if (len < 0) return fail(EINVAL);
    for (;;) {
      yield_to_background(0);
      // The state first: the stack reports the end only after the last
      // data, so an ended state read here means that data is queued by now.
      uint16 state = shared_get(s->conn_state);
      if (shared_get(s->rx_count) != 0) break;
      if (state != CONN_ESTABLISHED) return fail(ECONNRESET);
      if (s->block == 0) break;
      socklib_idle();
    }
    socklib_int_off();
    uint16 count = receive_q_take(p, far_bytes(buf), uint16(len), uint16(flags));
    // A blocking recv into more than a queue holds takes the rest of what
    // the stack holds straight into its buffer, in the request that reopens
    // the window: the queue is empty, so those bytes come next in order.
    uint16 room = uint16(len) - count;
    bool lend = count != 0 && room != 0 && s->block != 0 && (flags & MSG_PEEK) == 0 &&
                uint16(len) > s->rx_max_size && shared_get(s->rx_count) == 0;
    if (lend) sock_lib_rx_lent = sock_lent_buffer{s, static_cast<uint8*>(buf) + count, room, 0};
    socklib_int_on();
    if (count != 0) {
      uint16 window = uint16(s->rx_max_size - shared_get(s->rx_count));
      if (lend) window = uint16(s->rx_max_size + room);
      api_enter();
      read_tcp(s->tcp_tid, window);
      api_leave();
    }
    if (lend) {
      socklib_int_off();
      count = uint16(count + sock_lib_rx_lent.done);
      sock_lib_rx_lent = sock_lent_buffer{};
      socklib_int_on();
    }
    if (s->block == 0 && count == 0) return fail(EWOULDBLOCK);
    return int16(count);
  }
  if (s->sock_type == SOCK_DGRAM) {
    if (flags & MSG_OOB) return fail(EOPNOTSUPP);
    if (len < 0) return fail(EINVAL);
    if (s->block == 0 && shared_get(s->rx_count) == 0) return fail(EWOULDBLOCK);
    while (shared_get(s->rx_count) == 0) {
      yield_to_background(0);
      if (shared_get(s->rx_count) != 0) break;
      socklib_idle();
    }
    socklib_int_off();
    uint16 d = s->rx_count;
    uint16 count = receive_q_take(p, far_bytes(buf), uint16(len), uint16(flags));
    socklib_int_on();
    if (d > uint16(len)) return fail(EMSGSIZE);
    return int16(count);
  }
  return fail(EOPNOTSUPP);
}

int16 recvfrom(SOCKET sd, void* buf, int16 len, int16 flags, sockaddr* name, int16* namelen) {
  far_ptr<socket_struct> p = sanity_check(sd);
  socket_struct* s = p.get();
  if (s == nullptr) return -1;
  if (s->bind == 0) return fail(EINVAL);
  if (namelen == nullptr || *namelen < int16(SOCK_ADDR_LEN)) return fail(EFAULT);

  if (s->sock_type == SOCK_STREAM) {
    if (s->connect == 0 && s->accept == 0) return fail(ENOTCONN);
    return recv(sd, buf, len, flags);
  }
  if (s->sock_type == SOCK_DGRAM) {
    if (flags & MSG_OOB) return fail(EOPNOTSUPP);
    if (len < 0) return fail(EINVAL);
    if (s->block == 0 && shared_get(s->rx_count) == 0) return fail(EWOULDBLOCK);
    while (shared_get(s->rx_count) == 0) socklib_idle();
    // The datagram and its sender together: a later one replaces both.
    uint8 from_ip[4];
    socklib_int_off();
    uint16 d = s->rx_count;
    uint16 count = receive_q_take(p, far_bytes(buf), uint16(len), uint16(flags));
    uint16 from_port = s->peer_port;
    ip_copy(far_of(from_ip), far_of(&s->peer_ip[0]));
    socklib_int_on();
    if (name != nullptr) fill_sockaddr(name, from_port, from_ip);
    *namelen = int16(SOCK_ADDR_LEN);
    if (d > uint16(len)) return fail(EMSGSIZE);
    return int16(count);
  }
  return fail(EOPNOTSUPP);
}

int16 send(SOCKET sd, const void* buf, int16 len, int16 flags) {
  far_ptr<socket_struct> p = sanity_check(sd);
  socket_struct* s = p.get();
  if (s == nullptr) return -1;
  if (s->bind == 0) return fail(EINVAL);
  if (s->connect == 0 && s->accept == 0) return fail(ENOTCONN);
  yield_to_background(0);

  if (s->sock_type == SOCK_STREAM) {
    if (len < 0) return fail(EINVAL);
    // An ended connection never drains its queue: with the queue full, a
    // would-block answer would come back for ever, so the end is reported.
    if (s->block == 0 && int32(s->tx_max_size) - int32(shared_get(s->tx_count)) < len) {
      if (shared_get(s->conn_state) != CONN_ESTABLISHED) return fail(ECONNRESET);
      return fail(EWOULDBLOCK);
    }
    const uint8* from = static_cast<const uint8*>(buf);
    int16 sent = 0;
    for (;;) {
      if (shared_get(s->conn_state) != CONN_ESTABLISHED) return fail(ECONNRESET);
      // More than the queue holds, and it is empty: the stack takes what its
      // send window allows from the caller's buffer; the rest is queued.
      if (s->block != 0 && uint16(len - sent) > s->tx_max_size) {
        sent = int16(sent + lend_to_stack(s, from + sent, uint16(len - sent)));
        if (sent == len) return len;
      }
      socklib_int_off();
      sent = int16(sent + transmit_q_add(p, far_bytes(from + sent), uint16(len - sent)));
      socklib_int_on();
      if (sent == len) return len;
      while (shared_get(s->tx_count) >= s->tx_max_size) {
        yield_to_background(0);
        if (shared_get(s->conn_state) != CONN_ESTABLISHED) return fail(ECONNRESET);
        if (s->block == 0) return sent;
        if (shared_get(s->tx_count) < s->tx_max_size) break;
        socklib_idle();
      }
    }
  }
  if (s->sock_type == SOCK_DGRAM) {
    if (flags & MSG_OOB) return fail(EOPNOTSUPP);
    if (len > int16(SOCK_QUEUE_SIZE)) return fail(EMSGSIZE);
    if (len < 0) return fail(EINVAL);
    if (s->peer_port == 0) return fail(EINVAL);  // no datagram goes to port 0
    return send_datagram(p, buf, len);
  }
  return fail(EOPNOTSUPP);
}

int16 sendto(SOCKET sd, const void* buf, int16 len, int16 flags, const sockaddr* addr,
             int16 namelen) {
  far_ptr<socket_struct> p = sanity_check(sd);
  socket_struct* s = p.get();
  if (s == nullptr) return -1;
  if (s->bind == 0) return fail(EINVAL);
  if (namelen < int16(SOCK_ADDR_LEN) || addr == nullptr) return fail(EFAULT);
  uint8 ip[4];
  uint16 port = 0;
  read_sockaddr(addr, ip, &port);
  if (ip_is_zero(ip)) return fail(EDESTADDRREQ);
  if (reinterpret_cast<const sockaddr_in*>(addr)->sin_family != AF_INET)
    return fail(EAFNOSUPPORT);

  if (s->sock_type == SOCK_STREAM) return send(sd, buf, len, flags);
  if (s->sock_type == SOCK_DGRAM) {
    if (flags & MSG_OOB) return fail(EOPNOTSUPP);
    if (len > int16(SOCK_QUEUE_SIZE)) return fail(EMSGSIZE);
    if (len < 0) return fail(EINVAL);
    if (port == 0) return fail(EINVAL);  // no datagram goes to port 0
    uint8 eth[6];
    if (arp_resolve(ip, eth) != 0) return fail(ETIMEDOUT);
    return send_datagram(p, buf, len, ip, port, eth);
  }
  return fail(EOPNOTSUPP);
}
