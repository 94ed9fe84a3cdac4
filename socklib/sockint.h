// The socket library's internal operations and globals, shared by its
// files: the socket table, the byte queues, the pump and tick, the
// configuration reader and its text routines, the address helpers.
// Private to the library; applications see only socket.h.
#ifndef SOCKLIB_SOCKINT_H
#define SOCKLIB_SOCKINT_H

#include "data.h"
#include "socket.h"
#include "socklib.h"
#include "stackif.h"

// ---------------------------------------------------------------------------
// sockets.cpp: the socket table and the library's lifecycle

extern int16 sock_lib_initialized;
extern uint16 sock_lib_max_sock_id;
extern far_ptr<socket_struct> sock_lib_s_tab[SOCK_S_TAB_SIZE];
extern far_ptr<socket_struct> sock_lib_t_tab[SOCK_T_TAB_SIZE];

// Both rewrite a whole record that events and the tick may be reading: they
// do it with interrupts disabled and leave them enabled (call them with
// interrupts on, from the foreground).
void init_sock_structure(far_ptr<socket_struct> s_ptr);
void dup_sock_structure(far_ptr<socket_struct> dst, far_ptr<socket_struct> src);
far_ptr<socket_struct> find_free_socket(void);
far_ptr<socket_struct> get_socket_structure(int16 tid);
far_ptr<socket_struct> sanity_check(int16 s);

// ---------------------------------------------------------------------------
// queues.cpp: the two byte queues of a record

uint16 transmit_q_add(far_ptr<socket_struct> s_ptr, far_ptr<uint8> buffer, uint16 length);
uint16 transmit_q_take(far_ptr<socket_struct> s_ptr, far_ptr<uint8> buffer, uint16 length,
                       uint16 flags);
void transmit_q_flush(far_ptr<socket_struct> s_ptr);
uint16 receive_q_add(far_ptr<socket_struct> s_ptr, far_ptr<uint8> buffer, uint16 length);
uint16 receive_q_take(far_ptr<socket_struct> s_ptr, far_ptr<uint8> buffer, uint16 length,
                      uint16 flags);
void receive_q_flush(far_ptr<socket_struct> s_ptr);

// ---------------------------------------------------------------------------
// transfer.cpp: a blocking send or recv lends its own buffer to the stack's
// events for one request, so a big call moves in one hand-off instead of a
// queue's worth at a time. Only while the socket's queue is empty: the lent
// bytes follow everything queued before them. Set and taken back under CLI;
// the events of `s` use it in place of the queue while it is set.
struct sock_lent_buffer {
  socket_struct* s;  // whose events use it; nullptr: nobody's
  uint8* bytes;
  uint16 room;  // what it can give (send) or take (recv)
  uint16 done;  // given or taken so far
};
extern sock_lent_buffer sock_lib_tx_lent;
extern sock_lent_buffer sock_lib_rx_lent;
// ---------------------------------------------------------------------------
// events.cpp: datagram delivery inside the UDP entry

void do_udp_notify(far_ptr<API_CB_UDP> udpptr);

// ---------------------------------------------------------------------------
// pump.cpp: the background pump, the tick body, the short wait

extern int16 sock_lib_check_connection_flag;
extern int16 tcp_api_inuse;

void yield_to_background(uint16 check_flag);
void sock_delay(uint16 msec);

// A stream socket closed without linger while bytes are still queued: the
// record keeps its connection (marked `close` 1, looking free to every
// call) until the stack has taken the queue; then the pump closes the
// connection and frees the record. After sock_lib_close_wait_ticks with a
// peer that never reads, the connection is aborted instead.
void close_in_background(socket_struct* s);
extern uint16 sock_lib_close_wait_ticks;
// close_sock_lib: hands such queues over for at most
// sock_lib_exit_wait_ticks, then closes what is handed over and aborts the
// rest.
void end_background_closes(void);
extern uint16 sock_lib_exit_wait_ticks;

// Ticks in a day of the BIOS tick count: it runs 0..1573039, then 0 again.
inline constexpr uint32 SOCK_TICKS_PER_DAY = 0x1800B0;

// BIOS ticks gone by since the count read `start`, across midnight too:
// every timed wait of the library measures with it.
uint32 sock_ticks_since(uint32 start);

// ---------------------------------------------------------------------------
// connect.cpp

void close_tcp_socket(far_ptr<socket_struct> s_ptr);

// ---------------------------------------------------------------------------
// config.cpp: SOCKET.CFG, the environment overrides, the text routines

extern char config_filename[11];
extern char keyword_list[39];
extern uint8 tcp_ip[4];
extern uint8 tcp_subnet[4];
extern uint8 tcp_gateway[4];
extern uint8 tcp_dns1[4];
extern uint8 tcp_dns2[4];
extern uint8 tcp_dns3[4];
extern char tcp_domain_name[32];

int16 read_tcp_configuration(void);
int16 get_keyword_index(far_text keyword);
int16 read_next_word(int16 fd, far_ptr<uint8> buf, int16 len);
far_text get_env_string(far_text name);
int16 ascii_to_ip(far_text string, far_ptr<uint8> host_ip);
void ip_to_ascii(far_text string, far_ptr<uint8> ip_adr);
int16 validate_ip_ascii(far_text string);
uint16 ascii_to_uint(far_text string);
void uint_to_ascii(uint16 number, far_text string);
int16 string_copy(far_text dst, far_text src);
int16 string_cat(far_text dst, far_text src);
far_ptr<uint8> get_my_ip(void);

// ---------------------------------------------------------------------------
// names.cpp: the address helpers the socket calls use

uint32 convert_ip_byte_to_long(far_ptr<uint8> ipadr);
uint32 get_ip_long(far_ptr<sockaddr_in> addr);
uint32 get_my_ip_long(void);
far_ptr<uint8> get_ip_byte(far_ptr<sockaddr_in> addr);
far_ptr<uint8> get_host_order_ip(far_ptr<sockaddr_in> addr);
uint16 get_host_order_port(far_ptr<sockaddr_in> addr);
int16 ip_copy(far_ptr<uint8> dst, far_ptr<uint8> src);
int16 eth_copy(far_ptr<uint8> dst, far_ptr<uint8> src);
int16 ip_cmp(far_ptr<uint8> dst, far_ptr<uint8> src);
int16 eth_cmp(far_ptr<uint8> dst, far_ptr<uint8> src);

// How long gethostbyname and pinghostbyaddr wait for the stack's event, in
// BIOS ticks, before they give the request up.
extern uint16 sock_lib_dns_wait_ticks;
extern uint16 sock_lib_ping_wait_ticks;

// Words written at interrupt time and read by the foreground (conn_state,
// conn_error, queue counts): read and written whole.
inline uint16 shared_get(uint16& w) {
  return std::atomic_ref<uint16>(w).load(std::memory_order_acquire);
}
inline void shared_set(uint16& w, uint16 value) {
  std::atomic_ref<uint16>(w).store(value, std::memory_order_release);
}

// The pending-check counter: bumped by status events, counted down by the
// pump; one whole read-modify-write, as one INC/DEC is on the PC.
inline int16 shared_add(int16& w, int16 delta) {
  return int16(std::atomic_ref<int16>(w).fetch_add(delta, std::memory_order_acq_rel) + delta);
}

// Entries of sock_lib_s_tab and sock_lib_t_tab: written only by the
// foreground, read by events and the tick, always whole (the tables are
// 4-byte aligned for it).
inline far_ptr<socket_struct> table_get(far_ptr<socket_struct>& e) {
  return std::atomic_ref<far_ptr<socket_struct>>(e).load(std::memory_order_acquire);
}
inline void table_set(far_ptr<socket_struct>& e, far_ptr<socket_struct> value) {
  std::atomic_ref<far_ptr<socket_struct>>(e).store(value, std::memory_order_release);
}

#endif
