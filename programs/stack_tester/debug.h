// The stack tester: finds the resident stack, prints what it reports about
// itself, probes client registration and broadcasts one BOOTP request. It
// talks to the stack through its own copy of the call gate and service
// calls, not through the socket library.
#ifndef STACK_TESTER_DEBUG_H
#define STACK_TESTER_DEBUG_H

#include "api.h"
#include "data.h"

// Call gate state, set by the program itself.
extern int16 tcp_loaded_flag;
extern uint16 tcp_dos_int;
extern uint16 clientid;
extern uint16 clientvm;

extern API_REGISTER_STRUCT reg_client;  // null entry points: no events wanted
extern API_STAT_STRUCT stats;
extern API_BOOTP_STRUCT udp_bootp;
extern uint32 bootp_xid;
extern char temp[10];

extern int16 ping_done_flag;
extern int16 dns_done_flag;
extern API_CB_PING pingresponse;

// Call gate and registration.
int16 find_tcp_signature(far_text signature);
int16 register_tcp_client(far_ptr<API_REGISTER_STRUCT> ptr);
int16 deregister_tcp_client(void);
int16 tcp_api_int86(far_ptr<API_CTRL> block);
int16 tcp_api_strncpy(far_text dst, far_text src, int16 len);

// Service calls.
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

// Output through the BIOS teletype, and the text conversions it needs.
void print_bios(far_text string);
void print_byte(char character);
void uint_to_ascii(uint16 number, far_text string);
void ulong_to_ascii(uint32 number, far_text string);
void int_to_ascii(int16 number, far_text string);
void hex_to_ascii(uint16 number, far_text string);
void ip_to_ascii(far_text string, far_ptr<uint8> ip_adr);
void ethernet_to_ascii(far_text string, far_ptr<uint8> eth_adr);

void send_bootp_request(void);

// The program up to its closing pause (main adds the pause): 1 when it got
// as far as the BOOTP request, 0 when no stack was found.
int16 stack_tester_probe(void);

// Back to the state the program starts with (tests run it more than once in
// one process).
void stack_tester_load(void);

#endif
