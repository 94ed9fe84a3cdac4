// The socket table and the library's start and end.
#include <cstring>

#include "sockint.h"
#include "sockutil.h"

#include "sockcall.h"

int16 global_socket_error = 0;

int16 sock_lib_initialized = 0;
uint16 sock_lib_max_sock_id = 0;
// Aligned so that events and the tick can read an entry whole.
alignas(4) far_ptr<socket_struct> sock_lib_s_tab[SOCK_S_TAB_SIZE];
alignas(4) far_ptr<socket_struct> sock_lib_t_tab[SOCK_T_TAB_SIZE];

int16 open_sock_lib(void* memory, uint16 mem_size) {
  if (sock_lib_initialized != 0) {
    global_socket_error = EALREADYOPEN;
    return -1;
  }
  if (memory == nullptr) {
    global_socket_error = ENOBLOCK;
    return -1;
  }
  uint16 n = uint16(mem_size / SOCK_SLICE_SIZE);
  // Only 12 records have table entries; a larger count would send every scan
  // past the table's end, so it is cut here rather than after the tick runs.
  sock_lib_max_sock_id = n > SOCK_MAX_SOCKETS ? SOCK_MAX_SOCKETS : n;
  if (n == 0) {
    global_socket_error = ESMALLBLOCK;
    return -1;
  }
  std::memset(memory, 0, mem_size);
  for (int16 t = 0; t < SOCK_T_TAB_SIZE; t++)
    table_set(sock_lib_t_tab[t], far_ptr<socket_struct>::null());
  byte* block = static_cast<byte*>(memory);
  for (int16 i = 0; i < SOCK_S_TAB_SIZE; i++) {
    far_ptr<socket_struct> s = far_ptr<socket_struct>::null();
    if (i < SOCK_MAX_SOCKETS && i < int16(n)) {
      s = far_of(reinterpret_cast<socket_struct*>(block + long(i) * SOCK_SLICE_SIZE));
      init_sock_structure(s);
      s->sock_id = i;
    }
    table_set(sock_lib_s_tab[i], s);
  }

  if (init_tcp_protocol() != 0) {
    global_socket_error = ENETDOWN;
    return -1;
  }
  if (read_tcp_configuration() != 0) {
    deregister_tcp_client();
    global_socket_error = ECONFIGFILE;
    return -1;
  }
  socklib_init_our_1c_handler();
  sock_lib_initialized = 1;
  return int16(sock_lib_max_sock_id);
}

int16 close_sock_lib() {
  if (sock_lib_initialized != 1) {
    global_socket_error = ENOTOPEN;
    return -1;
  }
  // Bytes a socket closed without linger still holds go to the stack
  // first (for a while), then every other connection is aborted.
  end_background_closes();
  for (int16 i = 0; i < SOCK_MAX_SOCKETS; i++) {
    socket_struct* s = table_get(sock_lib_s_tab[i]).get();
    if (s == nullptr) continue;
    if (s->sock_type == SOCK_STREAM && (s->connect == 1 || s->accept == 1)) {
      sockcall::api_enter();
      abort_tcp(s->tcp_tid);
      sockcall::api_leave();
    } else if (s->sock_type == SOCK_DGRAM && s->bind != 0 &&
               !sockcall::dgram_port_held(s, s->sock_port, uint16(i))) {
      // once per port, however many of our sockets share it
      sockcall::api_enter();
      udp_rcv_unregister(s->sock_port, s->sock_port);
      sockcall::api_leave();
    }
  }
  // The tick is still hooked: this request is bracketed like the others.
  sockcall::api_enter();
  deregister_tcp_client();
  sockcall::api_leave();
  socklib_restore_old_1c_handler();
  sock_lib_initialized = 0;
  return 0;
}

void init_sock_structure(far_ptr<socket_struct> s_ptr) {
  socket_struct* s = s_ptr.get();
  if (s == nullptr) return;
  socklib_int_off();
  int16 id = s->sock_id;
  std::memset(static_cast<void*>(s), 0, sizeof *s);
  s->sock_id = id;
  s->block = 1;
  s->linger_onoff = 1;
  s->linger_delay = SOCK_DEFAULT_LINGER;
  s->tcp_maxseg = SOCK_DEFAULT_MAXSEG;
  s->tx_max_size = SOCK_QUEUE_SIZE;
  s->rx_max_size = SOCK_QUEUE_SIZE;
  s->sock_family = AF_INET;
  s->peer_family = AF_INET;
  s->tcp_tid = SOCK_NO_TID;
  socklib_int_on();
}

void dup_sock_structure(far_ptr<socket_struct> dst, far_ptr<socket_struct> src) {
  socket_struct* d = dst.get();
  const socket_struct* s = src.get();
  if (d == nullptr || s == nullptr || d == s) return;
  socklib_int_off();
  int16 id = d->sock_id;
  std::memcpy(static_cast<void*>(d), static_cast<const void*>(s), sizeof *d);
  d->sock_id = id;
  socklib_int_on();
}

far_ptr<socket_struct> find_free_socket(void) {
  for (uint16 i = 0; i < sock_lib_max_sock_id && i < SOCK_MAX_SOCKETS; i++) {
    far_ptr<socket_struct> s = table_get(sock_lib_s_tab[i]);
    if (s.is_null()) return s;
    if (s->inuse == 0) return s;
  }
  return far_ptr<socket_struct>::null();
}

far_ptr<socket_struct> get_socket_structure(int16 tid) {
  if (tid < 0 || tid > SOCK_MAX_TID) return far_ptr<socket_struct>::null();
  return table_get(sock_lib_t_tab[tid]);
}

far_ptr<socket_struct> sanity_check(int16 s) {
  if (sock_lib_initialized == 0) {
    global_socket_error = ENOTOPEN;
    return far_ptr<socket_struct>::null();
  }
  if (s < 0 || s > SOCK_MAX_SOCKETS) {
    global_socket_error = ENOTSOCK;
    return far_ptr<socket_struct>::null();
  }
  far_ptr<socket_struct> p = table_get(sock_lib_s_tab[s]);
  if (p.is_null()) global_socket_error = ENOSOCKREC;
  return p;
}
