// The socket library as the application sees it: BSD types and constants,
// the calls, and the library-wide error variable.
//
// The calls have C++ linkage on purpose: with C linkage they would stand in
// for the C library's own socket, bind, send, htons, ... which the host side
// of the kit calls. For the same reason no host networking header may be
// included together with this one.
#ifndef SOCKLIB_SOCKET_H
#define SOCKLIB_SOCKET_H

// The error names below collide with <cerrno>. The C library's headers are
// pulled in first, together with every standard header whose inline code
// compares errno with one of these names, so that code keeps the host's
// values (a timed semaphore wait that met ETIMEDOUT as 60 would throw), and
// the names are then given the kit's numbers whatever the include order.
#include <cerrno>
#include <cstddef>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <system_error>
#include <thread>

#include "data.h"

// ---------------------------------------------------------------------------
// Error codes of global_socket_error

#undef EFAULT
#undef EINVAL
#undef EWOULDBLOCK
#undef ENOTSOCK
#undef EDESTADDRREQ
#undef EMSGSIZE
#undef ENOPROTOOPT
#undef ESOCKTNOSUPPORT
#undef EOPNOTSUPP
#undef EAFNOSUPPORT
#undef EADDRINUSE
#undef ENETDOWN
#undef ECONNRESET
#undef ENOBUFS
#undef EISCONN
#undef ENOTCONN
#undef ETIMEDOUT

#define EFAULT 14           // address length below 16
#define EINVAL 22           // wrong state for the call, unknown ioctl
#define EWOULDBLOCK 35      // a non-blocking socket cannot go on now
#define ENOTSOCK 38         // handle below 0 or above 12
#define EDESTADDRREQ 39     // destination 0.0.0.0
#define EMSGSIZE 40         // datagram too long
#define ENOPROTOOPT 42      // option not handled
#define ESOCKTNOSUPPORT 44  // type other than stream and datagram
#define EOPNOTSUPP 45       // not for this socket type
#define EAFNOSUPPORT 47     // family other than AF_INET
#define EADDRINUSE 48       // port already bound
#define ENETDOWN 50         // resident stack missing or refused us
#define ECONNRESET 54       // connection no longer established
#define ENOBUFS 55          // no free socket record
#define EISCONN 56          // already connected
#define ENOTCONN 57         // not connected
#define ETIMEDOUT 60        // open or ARP look-up without an answer

// The library's own.
#define ECONFIGFILE 94   // SOCKET.CFG missing or wrong
#define ESMALLBLOCK 95   // memory block smaller than one socket
#define ENOBLOCK 96      // no memory block
#define EALREADYOPEN 97  // library already open
#define ENOSOCKREC 98    // handle without a socket record
#define ENOTOPEN 99      // library not open

// ---------------------------------------------------------------------------
// Constants

#define AF_INET 2
#define PF_INET AF_INET

#define SOCK_STREAM 1
#define SOCK_DGRAM 2

// The protocol numbers of the built-in protocol table.
#define IPPROTO_IP 0
#define IPPROTO_ICMP 1
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

// Option level; the library accepts any level and ignores it. The word
// 0xFFFF, spelt so that it passes as an int16 without a warning.
#define SOL_SOCKET (-1)

#define INADDR_ANY 0x00000000u
#define INADDR_BROADCAST 0xFFFFFFFFu

#define MSG_PEEK 1
#define MSG_OOB 2

#define SO_BROADCAST 2
#define SO_DEBUG 3
#define SO_DONTLINGER 4
#define SO_DONTROUTE 5
#define SO_ERROR 6
#define SO_KEEPALIVE 7
#define SO_LINGER 8
#define SO_OOBINLINE 9
#define SO_RCVBUF 10
#define SO_REUSEADDR 11
#define SO_SNDBUF 12
#define SO_TYPE 13
#define TCP_MAXSEG 14
#define TCP_NODELAY 15

#define FIONBIO 1UL
#define FIONREAD 2UL
#define SIOCATMARK 3UL

// ---------------------------------------------------------------------------
// Types

typedef int16 SOCKET;

struct sockaddr {
  uint16 sa_family;
  char sa_data[14];
};

// An IP address, bytes in network order, readable as bytes, words or one
// 32-bit value. s_addr is the usual BSD spelling of S_addr.
struct in_addr {
  union {
    uint32 S_addr;
    uint32 s_addr;
    struct {
      uint8 s_b1, s_b2, s_b3, s_b4;
    };
    struct {
      uint16 s_w1, s_w2;
    };
  };
};

struct sockaddr_in {
  int16 sin_family;
  uint16 sin_port;  // network byte order
  in_addr sin_addr;
  char sin_zero[8];
};

struct linger {
  uint16 l_onoff;
  uint16 l_linger;
};

// The look-up calls hand out pointers to the library's own static records;
// the next call of the same family overwrites them.
struct hostent {
  const char* h_name;
  char** h_aliases;  // always empty
  int16 h_addrtype;
  int16 h_length;
  char** h_addr_list;  // null-terminated, each entry 4 address bytes
};
#define h_addr h_addr_list[0]

struct servent {
  const char* s_name;
  char** s_aliases;  // always empty
  int16 s_port;      // network byte order
  const char* s_proto;
};

struct protoent {
  const char* p_name;
  char** p_aliases;  // always empty
  int16 p_proto;
};

static_assert(sizeof(sockaddr) == 16);
static_assert(sizeof(in_addr) == 4);
static_assert(offsetof(in_addr, s_b1) == 0 && offsetof(in_addr, s_b4) == 3);
static_assert(offsetof(in_addr, s_w2) == 2);
static_assert(offsetof(sockaddr_in, sin_port) == 2);
static_assert(offsetof(sockaddr_in, sin_addr) == 4);
static_assert(offsetof(sockaddr_in, sin_zero) == 8);
static_assert(sizeof(sockaddr_in) == 16);
static_assert(sizeof(linger) == 4);

// ---------------------------------------------------------------------------
// Calls. Failures return -1 (or a null pointer) with the reason in
// global_socket_error; successful calls leave it as it was.

extern int16 global_socket_error;

int16 open_sock_lib(void* memory, uint16 mem_size);
int16 close_sock_lib();

SOCKET socket(int16 af, int16 type, int16 protocol);
int16 bind(SOCKET s, const sockaddr* addr, int16 len);
int16 listen(SOCKET s, int16 qlen);
SOCKET accept(SOCKET s, sockaddr* addr, int16* addrlen);
int16 connect(SOCKET s, const sockaddr* addr, int16 namelen);
int16 closesocket(SOCKET s);

int16 recv(SOCKET s, void* buf, int16 len, int16 flags);
int16 recvfrom(SOCKET s, void* buf, int16 len, int16 flags, sockaddr* name,
               int16* namelen);
int16 send(SOCKET s, const void* buf, int16 len, int16 flags);
int16 sendto(SOCKET s, const void* buf, int16 len, int16 flags,
             const sockaddr* addr, int16 namelen);

int16 getsockopt(SOCKET s, int16 level, int16 optname, void* optval,
                 int16* optlen);
int16 setsockopt(SOCKET s, int16 level, int16 optname, const void* optval,
                 int16 optlen);
int16 ioctlsocket(SOCKET s, uint32 cmd, int16* arg);
int16 getpeername(SOCKET s, sockaddr* name, int16* namelen);
int16 getsockname(SOCKET s, sockaddr* name, int16* namelen);

servent* getservbyname(const char* name, int16 proto);
servent* getservbynumber(int16 number, int16 proto);
protoent* getprotobyname(const char* name);
protoent* getprotobynumber(int16 number);
hostent* gethostbyname(const char* name);
hostent* gethostbyaddr(const char* addr, int16 len, int16 type);
int16 pinghostbyaddr(const sockaddr* addr);

uint32 inet_addr(const char* string);
char* inet_ntoa(in_addr in);
uint32 inet_network(const char* string);
uint32 inet_netof(uint32 ip_adr);

uint16 ntohs(uint16 a);
uint16 htons(uint16 a);
uint32 ntohl(uint32 x);
uint32 htonl(uint32 x);

#endif
