// The background pump, the timer-tick body and the short wait.
#include "sockint.h"
#include "sockutil.h"

#include "sockcall.h"

int16 sock_lib_check_connection_flag = 0;
int16 tcp_api_inuse = 0;

uint16 sock_lib_close_wait_ticks = 546;  // 30 s
uint16 sock_lib_exit_wait_ticks = 91;    // 5 s

namespace {

// Records closing in the background, and when each was closed (by handle).
// Foreground only.
int16 closing_count = 0;
uint32 closing_since[SOCK_MAX_SOCKETS];

bool valid_tid(uint16 tid) { return tid <= uint16(SOCK_MAX_TID); }

// Ends the connection of a record closing in the background and frees it:
// an orderly close once the stack has taken every byte, an abort when the
// bytes cannot go (the peer never read them), nothing more for a
// connection the stack has ended.
void end_closing(socket_struct* s, bool handed_over) {
  uint16 state = shared_get(s->conn_state);
  uint16 tid = s->tcp_tid;
  shared_set(s->conn_state, CONN_NONE);
  if (valid_tid(tid) && sockcall::drop_connection(s)) {
    sockcall::api_enter();
    if (state == CONN_ESTABLISHED && !handed_over) abort_tcp(tid);
    else close_tcp(tid);
    sockcall::api_leave();
  }
  init_sock_structure(far_of(s));
}

void finish_closings(void) {
  int16 left = 0;
  for (uint16 i = 0; i < sock_lib_max_sock_id && i < SOCK_MAX_SOCKETS; i++) {
    socket_struct* s = table_get(sock_lib_s_tab[i]).get();
    if (s == nullptr || s->close != 1) continue;
    bool handed_over = shared_get(s->tx_count) == 0;
    if (shared_get(s->conn_state) == CONN_ESTABLISHED && !handed_over &&
        sock_ticks_since(closing_since[i]) <= sock_lib_close_wait_ticks) {
      left++;
      continue;
    }
    end_closing(s, handed_over);
  }
  closing_count = left;
}

// Give up an incoming connection the stack has ended: no more events reach
// the record, then it is free again. The stack frees an ended connection's
// id and may already have given it to a newer connection of ours, so the
// table entry is cleared only while it is still this record's.
void free_incoming(socket_struct* a) {
  sockcall::drop_connection(a);
  init_sock_structure(far_of(a));
}

int16 accept_count(const socket_struct* s) {
  int16 n = 0;
  while (n < SOCK_MAX_BACKLOG && !s->accept_queue[n].is_null()) n++;
  return n;
}

// Put a copy of the listening socket into the stack to wait for the next
// connection.
void wait_for_connection(socket_struct* s) {
  far_ptr<socket_struct> ap = find_free_socket();
  socket_struct* a = ap.get();
  if (a == nullptr) return;
  dup_sock_structure(ap, far_of(s));
  a->listen = 0;
  a->accept = 1;
  // A stack that refuses the listen may write no id at all; the copied one
  // could name another socket's live connection.
  a->tcp.tid = -1;
  sockcall::api_enter();
  listen_tcp(far_of(&a->tcp));
  sockcall::api_leave();
  uint16 tid = uint16(a->tcp.tid);
  if (!valid_tid(tid)) {
    // No event can ever reach it: free it, a later pass tries again.
    init_sock_structure(ap);
    return;
  }
  // The state before the table entry: once entered, a status event may
  // come at any moment and must not be overwritten.
  sockcall::enter_connection(a, int16(tid), CONN_LISTENING);
  s->listen_queue[0] = ap;
}

void pump_listener(socket_struct* s) {
  socket_struct* l = s->listen_queue[0].get();
  if (l != nullptr) {
    uint16 state = shared_get(l->conn_state);
    if (state == CONN_ESTABLISHED) {
      l->peer_port = l->tcp.dst_port;
      int16 n = accept_count(s);
      if (n < SOCK_MAX_BACKLOG) {
        s->accept_queue[n] = s->listen_queue[0];
        s->listen_queue[0] = far_ptr<socket_struct>::null();
      }
    } else if (state == CONN_CLOSED) {
      free_incoming(l);
      s->listen_queue[0] = far_ptr<socket_struct>::null();
    }
  }

  // At most one dead entry per pass; the one moved into its place is looked
  // at next time.
  for (int16 i = 0; i < SOCK_MAX_BACKLOG; i++) {
    socket_struct* a = s->accept_queue[i].get();
    if (a == nullptr) break;
    if (shared_get(a->conn_state) != CONN_CLOSED) continue;
    free_incoming(a);
    for (int16 j = i; j + 1 < SOCK_ACCEPT_SLOTS; j++) s->accept_queue[j] = s->accept_queue[j + 1];
    s->accept_queue[SOCK_ACCEPT_SLOTS - 1] = far_ptr<socket_struct>::null();
    break;
  }

  if (s->listen_queue[0].is_null() && accept_count(s) + 1 <= int16(s->max_queue))
    wait_for_connection(s);
}

}  // namespace

void close_in_background(socket_struct* s) {
  // Only the connection stays: to every call the record looks free, and
  // the tick and the transmit events go on draining its queue.
  socklib_int_off();
  s->close = 1;
  s->socket = 0;
  s->sock_type = 0;
  s->bind = 0;
  s->listen = 0;
  s->accept = 0;
  s->connect = 0;
  socklib_int_on();
  if (s->sock_id >= 0 && s->sock_id < int16(SOCK_MAX_SOCKETS))
    closing_since[s->sock_id] = socklib_get_ticks();
  closing_count++;
}

void end_background_closes(void) {
  uint32 start = socklib_get_ticks();
  for (;;) {
    bool waiting = false;
    for (uint16 i = 0; i < sock_lib_max_sock_id && i < SOCK_MAX_SOCKETS; i++) {
      socket_struct* s = table_get(sock_lib_s_tab[i]).get();
      if (s != nullptr && s->close == 1 && shared_get(s->conn_state) == CONN_ESTABLISHED &&
          shared_get(s->tx_count) != 0)
        waiting = true;
    }
    if (!waiting || sock_ticks_since(start) > sock_lib_exit_wait_ticks) break;
    socklib_idle();
  }
  for (uint16 i = 0; i < sock_lib_max_sock_id && i < SOCK_MAX_SOCKETS; i++) {
    socket_struct* s = table_get(sock_lib_s_tab[i]).get();
    if (s != nullptr && s->close == 1) end_closing(s, shared_get(s->tx_count) == 0);
  }
  closing_count = 0;
}

void yield_to_background(uint16 check_flag) {
  // Cheap, and not tied to an event: a queue drains without one.
  if (closing_count > 0) finish_closings();
  int16 pending = shared_get(sock_lib_check_connection_flag);
  if (check_flag == 0 && pending == 0) return;
  // Only the foreground counts down, so the count cannot drop below zero.
  if (pending > 0) shared_add(sock_lib_check_connection_flag, -1);
  for (uint16 i = 0; i < sock_lib_max_sock_id && i < SOCK_MAX_SOCKETS; i++) {
    socket_struct* s = table_get(sock_lib_s_tab[i]).get();
    if (s != nullptr && s->listen == 1) pump_listener(s);
  }
}

// Announces queued data; the stack pulls it through transmit events. Runs at
// interrupt time: nothing while the foreground is inside a request.
void socklib_do_int1C(void) {
  if (shared_get(tcp_api_inuse) == 1) return;
  for (uint16 i = 0; i < sock_lib_max_sock_id && i < SOCK_MAX_SOCKETS; i++) {
    socket_struct* s = table_get(sock_lib_s_tab[i]).get();
    if (s == nullptr) continue;
    // State and count first: they are the words the foreground shares with
    // interrupt time, and a queued byte means a send came after the rest.
    if (shared_get(s->conn_state) != CONN_ESTABLISHED) continue;
    uint16 queued = shared_get(s->tx_count);
    if (queued == 0 || s->inuse == 0) continue;
    write_tcp(s->tcp_tid, queued);
  }
}

uint32 sock_ticks_since(uint32 start) {
  uint32 now = socklib_get_ticks();
  return (now + SOCK_TICKS_PER_DAY - start) % SOCK_TICKS_PER_DAY;
}

// Counts ticks gone by rather than comparing with a target, so a wait that
// crosses midnight (the count restarts at 0) lasts as long as any other.
void sock_delay(uint16 msec) {
  uint32 start = socklib_get_ticks();
  uint32 wait = uint32(msec / 55) + 1;
  while (sock_ticks_since(start) <= wait) socklib_idle();
}
