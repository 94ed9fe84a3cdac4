// What the library's calls share: the error return, the
// tcp_api_inuse bracket, the connection table entries of a record, address
// conversion and the ARP resolution.
#ifndef SOCKLIB_SOCKCALL_H
#define SOCKLIB_SOCKCALL_H

#include "sockint.h"

namespace sockcall {

// global_socket_error = code; -1.
int16 fail(int16 code);

// Around every stack request from the foreground, so the tick stays out.
void api_enter(void);
void api_leave(void);

// conn_state, tcp_tid and the table entry for tid (when 0..20), together.
void enter_connection(socket_struct* s, int16 tid, uint16 state);
// Clears the table entry of the record's tcp_tid if it is the record's;
// false when the id is not (or no longer) the record's.
bool drop_connection(socket_struct* s);

// A sockaddr_in from a host-order port and 4 address bytes, and back.
void fill_sockaddr(sockaddr* name, uint16 port, const uint8* ip);
void read_sockaddr(const sockaddr* addr, uint8* ip, uint16* port);
bool ip_is_zero(const uint8* ip);

// True when a socket of ours other than s, among the first `below`
// records, is bound to datagram port `port`: the port is registered with
// the stack once, for all of them.
bool dgram_port_held(const socket_struct* s, uint16 port, uint16 below = SOCK_MAX_SOCKETS);

// The hardware address of ip (broadcast for 255.255.255.255); 0, or -1
// after ten look-ups without an answer.
int16 arp_resolve(const uint8* ip, uint8* eth);

}  // namespace sockcall

#endif
