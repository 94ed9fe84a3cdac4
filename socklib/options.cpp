// Socket options, ioctlsocket and the address queries.
#include <cstddef>

#include "sockint.h"

#include "sockcall.h"

namespace {

// The record is packed, so its words are reached through their offsets
// (all even, so whole-word access is safe).
uint16* field(socket_struct* sp, std::size_t offset) {
  return reinterpret_cast<uint16*>(reinterpret_cast<uint8*>(sp) + offset);
}

// The receive count is written by receive events: read it whole.
uint16 rx_count_now(socket_struct* sp) { return shared_get(*field(sp, offsetof(socket_struct, rx_count))); }

// The caller's buffers may lie at any address.
uint16 get16(const void* p, int16 i) {
  const auto* b = static_cast<const uint8*>(p) + 2 * i;
  return uint16(b[0] | (b[1] << 8));
}
void put16(void* p, int16 i, uint16 v) {
  auto* b = static_cast<uint8*>(p) + 2 * i;
  b[0] = uint8(v);
  b[1] = uint8(v >> 8);
}

// The offset of the word an option number stands for, or 0 for numbers the
// table does not have (and for SO_ERROR and SO_LINGER, handled apart).
std::size_t option_word(int16 optname) {
  switch (optname) {
    case SO_BROADCAST: return offsetof(socket_struct, so_broadcast);
    case SO_DEBUG: return offsetof(socket_struct, so_debug);
    case SO_DONTLINGER: return offsetof(socket_struct, so_dontlinger);
    case SO_DONTROUTE: return offsetof(socket_struct, so_dontroute);
    case SO_KEEPALIVE: return offsetof(socket_struct, so_keepalive);
    case SO_OOBINLINE: return offsetof(socket_struct, so_oobinline);
    case SO_RCVBUF: return offsetof(socket_struct, rx_max_size);
    case SO_REUSEADDR: return offsetof(socket_struct, so_reuseaddr);
    case SO_SNDBUF: return offsetof(socket_struct, tx_max_size);
    case SO_TYPE: return offsetof(socket_struct, sock_type);
    case TCP_MAXSEG: return offsetof(socket_struct, tcp_maxseg);
    case TCP_NODELAY: return offsetof(socket_struct, tcp_nodelay);
    default: return 0;
  }
}

// Ask the stack where the connection stands; it rewrites the addresses in
// the record's request block.
void refresh_from_stack(socket_struct* sp) {
  sockcall::api_enter();
  status_tcp(far_of(&sp->tcp));
  sockcall::api_leave();
}

}  // namespace

using sockcall::fail;

// `level` is accepted with any value and ignored.
int16 getsockopt(SOCKET s, int16 level, int16 optname, void* optval, int16* optlen) {
  (void)level;
  socket_struct* sp = sanity_check(s).get();
  if (sp == nullptr) return -1;
  const std::size_t word = option_word(optname);
  if (word == 0 && optname != SO_ERROR && optname != SO_LINGER) return fail(ENOPROTOOPT);
  if (optval == nullptr || optlen == nullptr) return fail(EFAULT);
  if (optname == SO_LINGER) {
    put16(optval, 0, sp->linger_onoff);
    put16(optval, 1, sp->linger_delay);
    *optlen = 4;
    return 0;
  }
  if (optname == SO_ERROR) {
    put16(optval, 0, uint16(global_socket_error));
    global_socket_error = 0;
  } else {
    put16(optval, 0, *field(sp, word));
  }
  *optlen = 2;
  return 0;
}

int16 setsockopt(SOCKET s, int16 level, int16 optname, const void* optval, int16 optlen) {
  (void)level;
  (void)optlen;
  socket_struct* sp = sanity_check(s).get();
  if (sp == nullptr) return -1;
  switch (optname) {
    case SO_BROADCAST: case SO_DEBUG: case SO_DONTLINGER: case SO_DONTROUTE:
    case SO_KEEPALIVE: case SO_LINGER: case SO_OOBINLINE: case SO_RCVBUF:
    case SO_REUSEADDR: case SO_SNDBUF: case TCP_NODELAY:
      break;
    default:  // unknown, or read-only (SO_ERROR, SO_TYPE, TCP_MAXSEG)
      return fail(ENOPROTOOPT);
  }
  if (optval == nullptr) return fail(EFAULT);
  const uint16 value = get16(optval, 0);
  if (optname == SO_LINGER) {
    sp->linger_onoff = value;
    sp->linger_delay = get16(optval, 1);
  } else if (optname != SO_RCVBUF && optname != SO_SNDBUF) {  // those two: no effect
    *field(sp, option_word(optname)) = value;
  }
  return 0;
}

int16 ioctlsocket(SOCKET s, uint32 cmd, int16* arg) {
  socket_struct* sp = sanity_check(s).get();
  if (sp == nullptr) return -1;
  if (cmd != FIONBIO && cmd != FIONREAD && cmd != SIOCATMARK) return fail(EINVAL);
  if (arg == nullptr) return fail(EFAULT);
  const uint16 value = get16(arg, 0);
  if (cmd == FIONBIO) {
    sp->block = value == 0 ? 1 : 0;
  } else if (cmd == FIONREAD) {
    put16(arg, 0, rx_count_now(sp));
  } else {
    put16(arg, 0, 0);  // SIOCATMARK: no urgent data is kept
  }
  return 0;
}

int16 getpeername(SOCKET s, sockaddr* name, int16* namelen) {
  socket_struct* sp = sanity_check(s).get();
  if (sp == nullptr) return -1;
  if (sp->connect == 0 && sp->accept == 0) return fail(ENOTCONN);
  if (namelen == nullptr || *namelen < int16(SOCK_ADDR_LEN) || name == nullptr) return fail(EFAULT);
  if (sp->sock_type == SOCK_STREAM) {
    refresh_from_stack(sp);
    ip_copy(far_of(&sp->peer_ip[0]), far_of(&sp->tcp.dst_ip[0]));
    sp->peer_port = sp->tcp.dst_port;
  }
  sockcall::fill_sockaddr(name, sp->peer_port, sp->peer_ip);
  *namelen = int16(SOCK_ADDR_LEN);
  return 0;
}

int16 getsockname(SOCKET s, sockaddr* name, int16* namelen) {
  socket_struct* sp = sanity_check(s).get();
  if (sp == nullptr) return -1;
  if (sp->bind == 0) return fail(EINVAL);
  if (namelen == nullptr || *namelen < int16(SOCK_ADDR_LEN) || name == nullptr) return fail(EFAULT);
  if (sp->sock_type == SOCK_STREAM && (sp->accept == 1 || sp->connect == 1)) {
    refresh_from_stack(sp);
    ip_copy(far_of(&sp->sock_ip[0]), far_of(&sp->tcp.src_ip[0]));
    sp->sock_port = sp->tcp.src_port;
  }
  sockcall::fill_sockaddr(name, sp->sock_port, sp->sock_ip);
  *namelen = int16(SOCK_ADDR_LEN);
  return 0;
}
