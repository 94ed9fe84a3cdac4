// The library's side of the resident stack interface: discovery, the call
// gate, the service calls, the event entry points and the host-name cache.
// Private to the library; applications see only the socket interface.
#ifndef SOCKLIB_STACKIF_H
#define SOCKLIB_STACKIF_H

#include <atomic>

#include "api.h"
#include "data.h"
#include "socklib.h"

// gate.cpp: discovery, registration and the call gate
extern int16 tcp_loaded_flag;  // 1 while requests may be sent
extern int16 tcp_dos_int;      // vector the stack was found at
extern uint16 clientid;        // id the stack gave us; 0xFFFF before
extern uint16 clientvm;
extern API_REGISTER_STRUCT reg_client;

int16 find_tcp_signature(far_text signature);
int16 init_tcp_protocol(void);
int16 register_tcp_client(far_ptr<API_REGISTER_STRUCT> ptr);
int16 deregister_tcp_client(void);
int16 tcp_api_int86(far_ptr<API_CTRL> block);
void socklib_tcp_api_interrupt(int16 vector);

// services.cpp: one call per request kind
extern int16 ping_done_flag;  // 0 while a ping waits; set by the ping event
extern int16 dns_done_flag;   // 0 while a lookup waits; set by the DNS event
extern API_CB_PING pingresponse;

int16 set_ip_config(int16 index, far_ptr<uint8> ip);
far_ptr<uint8> get_ip_config(int16 index);
int16 set_str_config(int16 index, far_text str);
far_text get_str_config(int16 index);
int16 open_tcp(far_ptr<API_TCPOPEN_STRUCT> ptr);
int16 listen_tcp(far_ptr<API_TCPOPEN_STRUCT> ptr);
int16 read_tcp(uint16 tid, uint16 window_size);
int16 write_tcp(uint16 tid, uint16 count);
int16 write_tcp_push(uint16 tid, uint16 count);
int16 close_tcp(uint16 tid);
int16 abort_tcp(uint16 tid);
int16 status_tcp(far_ptr<API_TCPOPEN_STRUCT> ptr);
int16 ping(far_ptr<API_PING_STRUCT> ptr);
far_ptr<API_CB_PING> ping_check_done(void);
int16 ping_abort(far_ptr<API_PING_STRUCT> ptr);
int16 dns_resolve_name(far_text host);
int16 dns_check_done(void);
int16 dns_abort(far_text host);
int16 udp_rcv_register(uint16 srcport, uint16 dstport);
int16 udp_rcv_unregister(uint16 srcport, uint16 dstport);
int16 udp_raw_send(far_ptr<API_UDPSEND_STRUCT> udpptr);
int16 get_tcp_stats(far_ptr<API_STAT_STRUCT> ptr);
int16 zero_tcp_stats(void);
int16 get_memory_stats(far_ptr<API_MEMSTAT_STRUCT> ptr);
int16 arp_lookupcache(far_ptr<API_ARP_STRUCT> ptr);
int16 tcp_api_strncpy(far_text dst, far_text src, int16 len);

// events.cpp: the seven entry points the stack calls (CX:DX = the record)
void tcp_client_status_notify(far_ptr<API_CB_CTRL> ctrlptr);
void tcp_client_receive_notify(far_ptr<API_CB_RX> rxptr);
void tcp_client_transmit_notify(far_ptr<API_CB_TX> txptr);
void tcp_client_ppp_notify(far_ptr<API_CB_CTRL> ctrlptr);
void tcp_client_ping_notify(far_ptr<API_CB_PING> pingptr);
void tcp_client_dns_notify(far_ptr<API_CB_DNS> dnsptr);
void tcp_client_udp_notify(far_ptr<API_CB_UDP> udpptr);

// hostcache.cpp
extern HOST_CACHE_STRUCT hostcache;

void init_hostcache(void);
void addto_hostcache(far_text name, far_ptr<uint8> ip, uint16 netport);
int16 lookup_hostcache(far_ptr<HOSTNAME_STRUCT> h);
int16 tcp_api_toupper(int16 c);
int16 tcp_api_stricmp(far_text dest, far_text src);

// Words written at interrupt time and polled by the foreground (the done
// flags): read and written whole; the data is stored before the flag.
inline int16 shared_get(int16& w) {
  return std::atomic_ref<int16>(w).load(std::memory_order_acquire);
}
inline void shared_set(int16& w, int16 value) {
  std::atomic_ref<int16>(w).store(value, std::memory_order_release);
}

#endif
