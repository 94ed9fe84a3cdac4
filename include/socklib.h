// The socket library's private records and limits.
#ifndef SOCKLIB_SOCKLIB_H
#define SOCKLIB_SOCKLIB_H

#include <cstddef>

#include "api.h"
#include "data.h"
#include "socket.h"

// ---------------------------------------------------------------------------
// Limits

// The application's block is cut into slices of this size, one socket
// record each, and at most this many are used.
inline constexpr uint16 SOCK_SLICE_SIZE = 2400;
inline constexpr uint16 SOCK_MAX_SOCKETS = 12;
// Table sizes: handles 0..11 (12 and 13 always null); connection ids 0..20
// (21 never used).
inline constexpr int16 SOCK_S_TAB_SIZE = 14;
inline constexpr int16 SOCK_T_TAB_SIZE = 22;
inline constexpr int16 SOCK_MAX_TID = API_MAX_TID;
inline constexpr uint16 SOCK_NO_TID = 0xFFFF;

inline constexpr uint16 SOCK_QUEUE_SIZE = 1024;  // each byte queue
inline constexpr uint16 SOCK_ADDR_LEN = 16;      // sizeof(sockaddr_in)
inline constexpr int16 SOCK_MAX_BACKLOG = 5;
inline constexpr int16 SOCK_ACCEPT_SLOTS = 6;  // the last one stays null
inline constexpr uint16 SOCK_DEFAULT_LINGER = 4;   // seconds
inline constexpr uint16 SOCK_DEFAULT_MAXSEG = 512;
// The ports a datagram socket bound to port 0 is given.
inline constexpr uint16 SOCK_FIRST_DGRAM_PORT = 1024;
inline constexpr uint16 SOCK_LAST_DGRAM_PORT = 4999;

inline constexpr int16 HOST_CACHE_SIZE = 20;
inline constexpr int16 HOST_NAME_SIZE = 40;  // 39 characters and the NUL
inline constexpr int16 CONFIG_MAX_HOSTS = 10;

// ---------------------------------------------------------------------------
// TCP connection states (conn_state)

inline constexpr uint16 CONN_NONE = 0;
inline constexpr uint16 CONN_OPENING = 1;
inline constexpr uint16 CONN_LISTENING = 2;
inline constexpr uint16 CONN_ESTABLISHED = 3;
inline constexpr uint16 CONN_CLOSED = 4;

#pragma pack(push, 1)

// ---------------------------------------------------------------------------
// The socket record. Packed, in this exact order: udp_src_port..udp_data_len
// followed by tx_buf is the body of a UDP send request, so a datagram goes
// to the stack straight from the record. Every word lies at an even offset
// (see below), so a record at an even address can be shared word-wise with
// interrupt-time code.

struct socket_struct {
  uint16 inuse;
  uint16 block;
  uint16 socket;
  int16 sock_id;
  uint16 sock_af;
  uint16 sock_type;
  uint16 sock_protocol;
  uint16 bind;
  uint16 sock_family;
  uint16 sock_port;
  uint8 sock_ip[4];
  uint8 sock_eth[6];
  uint16 listen;
  uint16 max_queue;
  uint16 num_accepts;
  far_ptr<socket_struct> listen_queue[1];
  far_ptr<socket_struct> accept_queue[SOCK_ACCEPT_SLOTS];
  uint16 accept;
  uint16 connect;
  uint16 peer_family;
  uint16 peer_port;
  uint8 peer_ip[4];
  uint8 peer_eth[6];
  uint16 close;
  uint16 linger_onoff;
  uint16 linger_delay;
  uint16 so_broadcast;
  uint16 so_debug;
  uint16 so_dontlinger;
  uint16 so_dontroute;
  uint16 so_error;
  uint16 so_keepalive;
  uint16 so_oobinline;
  uint16 so_reuseaddr;
  uint16 tcp_maxseg;
  uint16 tcp_nodelay;
  API_TCPOPEN_STRUCT tcp;
  uint16 tcp_tid;
  uint16 udp_uid;
  uint16 conn_state;
  uint16 conn_error;
  uint16 tx_requests;
  uint16 tx_front;
  uint16 tx_rear;
  uint16 tx_max_size;
  uint16 tx_count;
  uint16 udp_src_port;
  uint8 udp_src_ip[4];
  uint8 udp_src_eth[6];
  uint16 udp_dst_port;
  uint8 udp_dst_ip[4];
  uint8 udp_dst_eth[6];
  uint16 udp_data_len;
  uint8 tx_buf[SOCK_QUEUE_SIZE];
  uint16 rx_front;
  uint16 rx_rear;
  uint16 rx_max_size;
  uint16 rx_count;
  uint16 rx_urgent_data;
  uint8 rx_buf[SOCK_QUEUE_SIZE];
};
typedef socket_struct sock_struct;

// ---------------------------------------------------------------------------
// Host name cache and look-up

struct HOST_CACHE_ENTRY {
  char name[HOST_NAME_SIZE];  // empty: free slot
  uint8 ip[4];
  uint16 netport;
};

struct HOST_CACHE_STRUCT {
  int16 index;  // the slot the next addition writes
  HOST_CACHE_ENTRY entry[HOST_CACHE_SIZE];
};

struct HOSTNAME_STRUCT {
  char name[HOST_NAME_SIZE];
  char alias1[HOST_NAME_SIZE];
  char alias2[HOST_NAME_SIZE];
  char alias3[HOST_NAME_SIZE];
  char alias4[HOST_NAME_SIZE];
  uint8 ip[4];  // all zero: not resolved
  char ip_string[24];
  uint16 netport;
  char netport_string[24];
};

#pragma pack(pop)

// An address built by the inet_* functions: bytes in network order.
union IP_DWORD_STRUCT {
  uint8 ip_byte[4];
  uint32 ip_dword;
};

// ---------------------------------------------------------------------------
// The layouts, pinned

static_assert(sizeof(socket_struct) <= SOCK_SLICE_SIZE,
              "a socket record fits its slice");
static_assert(sizeof(socket_struct) == 2272);
static_assert(offsetof(socket_struct, listen_queue) == 36);
static_assert(offsetof(socket_struct, accept_queue) == 40);
static_assert(offsetof(socket_struct, tcp) == 108);
static_assert(offsetof(socket_struct, tcp_tid) == 170);
static_assert(offsetof(socket_struct, conn_state) == 174);
static_assert(offsetof(socket_struct, tx_count) == 186);
static_assert(offsetof(socket_struct, rx_count) == 1244);
static_assert(offsetof(socket_struct, rx_buf) == 1248);
// Slices start at multiples of 2400, so even offsets are even addresses.
static_assert(SOCK_SLICE_SIZE % 2 == 0);
static_assert(offsetof(socket_struct, tcp) % 2 == 0);
static_assert(offsetof(socket_struct, tcp_tid) % 2 == 0);
static_assert(offsetof(socket_struct, rx_front) % 2 == 0);

// udp_src_port..udp_data_len, then tx_buf: the UDP send body, byte for byte.
#define SOCKLIB_UDP_BODY(field, udp_field)                                    \
  static_assert(offsetof(socket_struct, field) -                             \
                        offsetof(socket_struct, udp_src_port) ==             \
                    offsetof(API_UDPSEND_STRUCT, udp_field) -                \
                        offsetof(API_UDPSEND_STRUCT, src_port),              \
                "socket_struct." #field " mirrors API_UDPSEND_STRUCT." #udp_field); \
  static_assert(sizeof(socket_struct::field) ==                              \
                sizeof(API_UDPSEND_STRUCT::udp_field))
SOCKLIB_UDP_BODY(udp_src_port, src_port);
SOCKLIB_UDP_BODY(udp_src_ip, src_ip);
SOCKLIB_UDP_BODY(udp_src_eth, src_eth);
SOCKLIB_UDP_BODY(udp_dst_port, dst_port);
SOCKLIB_UDP_BODY(udp_dst_ip, dst_ip);
SOCKLIB_UDP_BODY(udp_dst_eth, dst_eth);
SOCKLIB_UDP_BODY(udp_data_len, data_len);
#undef SOCKLIB_UDP_BODY
static_assert(offsetof(socket_struct, tx_buf) -
                      offsetof(socket_struct, udp_src_port) ==
                  offsetof(API_UDPSEND_STRUCT, data) -
                      offsetof(API_UDPSEND_STRUCT, src_port),
              "tx_buf follows the UDP send body at once");
static_assert(sizeof(socket_struct::tx_buf) == API_UDP_MAX_DATA);
// A request assembled in place has its header over the four transmit
// queue words just before udp_src_port.
static_assert(offsetof(socket_struct, udp_src_port) -
                  offsetof(socket_struct, tx_front) ==
              sizeof(API_CTRL));

static_assert(sizeof(HOST_CACHE_ENTRY) == 46);
static_assert(offsetof(HOST_CACHE_ENTRY, ip) == 40);
static_assert(offsetof(HOST_CACHE_ENTRY, netport) == 44);
static_assert(sizeof(HOST_CACHE_STRUCT) == 2 + 20 * 46);
static_assert(offsetof(HOST_CACHE_STRUCT, entry) == 2);
static_assert(sizeof(HOSTNAME_STRUCT) == 254);
static_assert(offsetof(HOSTNAME_STRUCT, ip) == 200);
static_assert(offsetof(HOSTNAME_STRUCT, ip_string) == 204);
static_assert(offsetof(HOSTNAME_STRUCT, netport) == 228);
static_assert(offsetof(HOSTNAME_STRUCT, netport_string) == 230);
static_assert(sizeof(IP_DWORD_STRUCT) == 4);

#endif
