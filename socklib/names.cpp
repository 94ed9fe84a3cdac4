// Service, protocol and host look-ups, the inet_ and byte-order calls, the address helpers.
#include "sockint.h"
#include "sockutil.h"

#include "sockcall.h"

// How long a name look-up or a ping waits for the stack's event, in BIOS
// ticks. The stack ends every look-up within 3 s per server (three servers)
// and every ping within its retries of a second each; these limits only
// catch a stack that never answers.
uint16 sock_lib_dns_wait_ticks = 364;  // 20 s
uint16 sock_lib_ping_wait_ticks = 182;  // 10 s

namespace {

// The built-in service table: names and host-order ports, read in parallel.
const char* const service_name_list[16] = {
    "echo",   "discard", "systat",     "daytime",    "netstat", "ftp",
    "telnet", "smtp",    "timeserver", "nameserver", "whois",   "tftp",
    "finger", "rlogin",  "whoserver",  nullptr};
const int16 service_num_list[16] = {7,  9,  11, 13, 15, 21,  23,  25,
                                    37, 42, 43, 69, 79, 513, 513, 0};

const char* const protocol_name_list[6] = {"ip", "icmp", "ggp", "tcp", "udp", nullptr};
const uint8 protocol_num_list[6] = {0, 1, 2, 6, 17, 0};

servent serv;
protoent prot;
hostent host;
char* ip_ptrs[2];
// h_name's text: the program's own buffer may be reused or gone.
char host_name[API_DNS_NAME_SIZE];
char* alias_ptr[2];
uint8 ip_addr1[4];
char ip_string[20];
sockaddr_in addr_in;

// Case-sensitive, to the terminating zeros.
bool same_text(const char* a, const char* b) {
  for (int16 i = 0;; i++) {
    if (a[i] != b[i]) return false;
    if (a[i] == 0) return true;
  }
}

void set_service_proto(int16 proto) {
  if (proto == 6) serv.s_proto = "tcp";
  if (proto == 17) serv.s_proto = "udp";
}

int16 text_length(const char* s) {
  int16 n = 0;
  while (s[n] != 0 && n < 0x7FFF) n++;
  return n;
}

// The class rule of inet_network and inet_netof: keep the network part.
uint32 network_part(IP_DWORD_STRUCT ip) {
  if (ip.ip_byte[0] < 128) ip.ip_byte[1] = 0;
  if (ip.ip_byte[0] < 192) ip.ip_byte[2] = 0;
  ip.ip_byte[3] = 0;
  return ip.ip_dword;
}

// A stack request from the foreground, kept apart from the tick's.
int16 guarded_dns_resolve(const char* name) {
  sockcall::api_enter();
  int16 rc = dns_resolve_name(far_of(name));
  sockcall::api_leave();
  return rc;
}

// Waits for the DNS event; false when the stack broke its promise to answer.
bool wait_for_dns(void) {
  uint32 start = socklib_get_ticks();
  for (;;) {
    yield_to_background(0);
    if (dns_check_done() == 1) return true;
    if (sock_ticks_since(start) > sock_lib_dns_wait_ticks) return false;
    socklib_idle();
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Services and protocols

servent* getservbyname(const char* name, int16 proto) {
  serv.s_aliases = nullptr;
  serv.s_port = 0;
  set_service_proto(proto);
  int16 i = 0;
  if (name != nullptr)
    while (service_name_list[i] != nullptr && !same_text(name, service_name_list[i])) i++;
  else
    while (service_name_list[i] != nullptr) i++;
  serv.s_name = service_name_list[i];
  serv.s_aliases = nullptr;
  serv.s_port = int16(htons(uint16(service_num_list[i])));
  return &serv;
}

servent* getservbynumber(int16 number, int16 proto) {
  serv.s_aliases = nullptr;
  serv.s_port = 0;
  set_service_proto(proto);
  int16 i = 0;
  while (service_name_list[i] != nullptr && service_num_list[i] != number) i++;
  serv.s_name = service_name_list[i];
  serv.s_aliases = nullptr;
  serv.s_port = int16(htons(uint16(service_num_list[i])));
  return &serv;
}

protoent* getprotobyname(const char* name) {
  prot.p_aliases = nullptr;
  prot.p_proto = 0;
  int16 i = 0;
  if (name != nullptr)
    while (protocol_name_list[i] != nullptr && !same_text(name, protocol_name_list[i])) i++;
  else
    while (protocol_name_list[i] != nullptr) i++;
  prot.p_name = protocol_name_list[i];
  prot.p_aliases = nullptr;
  prot.p_proto = protocol_num_list[i];
  return &prot;
}

protoent* getprotobynumber(int16 number) {
  prot.p_aliases = nullptr;
  prot.p_proto = 0;
  int16 i = 0;
  while (protocol_name_list[i] != nullptr && protocol_num_list[i] != number) i++;
  prot.p_name = protocol_name_list[i];
  prot.p_aliases = nullptr;
  prot.p_proto = protocol_num_list[i];
  return &prot;
}

// ---------------------------------------------------------------------------
// Hosts

hostent* gethostbyname(const char* name) {
  if (name == nullptr) return nullptr;
  // The stack carries 63 characters; a longer name cut short would be
  // another host's.
  if (text_length(name) > API_DNS_NAME_SIZE - 1) return nullptr;
  HOSTNAME_STRUCT h;
  for (uint16 i = 0; i < sizeof h; i++) reinterpret_cast<uint8*>(&h)[i] = 0;
  tcp_api_strncpy(far_of(&h.name[0]), far_of(name), HOST_NAME_SIZE);
  // The work record and the cache hold 39 characters. A longer name would
  // be matched on its first 39 alone, so it is never taken from the cache:
  // it is asked for, its answer is read from the slot the event added, and
  // that cut-short entry is dropped again.
  const bool too_long = text_length(name) >= HOST_NAME_SIZE;

  if (validate_ip_ascii(far_of(&h.name[0])) == 0) {
    ascii_to_ip(far_of(&h.name[0]), far_of(&h.ip[0]));
  } else if (too_long || lookup_hostcache(far_of(&h)) == 0) {
    const int16 slot = hostcache.index;
    // Refused: no event will come (the done flag is cleared even so).
    if (guarded_dns_resolve(name) != 0) {
      global_socket_error = ENETDOWN;
      return nullptr;
    }
    if (!wait_for_dns()) {
      sockcall::api_enter();
      dns_abort(far_of(name));
      sockcall::api_leave();
      global_socket_error = ETIMEDOUT;
      return nullptr;
    }
    if (!too_long) {
      lookup_hostcache(far_of(&h));
    } else if (slot >= 0 && slot < HOST_CACHE_SIZE && hostcache.index != slot) {
      HOST_CACHE_ENTRY* e = &hostcache.entry[slot];
      if (tcp_api_stricmp(far_of(&h.name[0]), far_of(&e->name[0])) == 0) {
        ip_copy(far_of(&h.ip[0]), far_of(&e->ip[0]));
        for (int16 i = 0; i < HOST_NAME_SIZE; i++) e->name[i] = 0;
        for (int16 i = 0; i < 4; i++) e->ip[i] = 0;
      }
    }
  }

  if (sockcall::ip_is_zero(h.ip)) return nullptr;
  ip_copy(far_of(&ip_addr1[0]), far_of(&h.ip[0]));
  tcp_api_strncpy(far_of(&host_name[0]), far_of(name), API_DNS_NAME_SIZE);
  host.h_name = host_name;
  alias_ptr[0] = nullptr;
  alias_ptr[1] = nullptr;
  host.h_aliases = alias_ptr;
  host.h_addrtype = AF_INET;
  host.h_length = 4;
  ip_ptrs[0] = reinterpret_cast<char*>(ip_addr1);
  ip_ptrs[1] = nullptr;
  host.h_addr_list = ip_ptrs;
  return &host;
}

hostent* gethostbyaddr(const char* addr, int16 len, int16 type) {
  host.h_addr_list = ip_ptrs;
  host.h_aliases = alias_ptr;
  ip_ptrs[0] = const_cast<char*>(addr);
  alias_ptr[0] = nullptr;
  host.h_addrtype = type;
  host.h_length = len;
  // The name the host cache holds for the address, else its dotted text.
  host_name[0] = 0;
  if (addr != nullptr && len >= 4) {
    const uint8* ip = reinterpret_cast<const uint8*>(addr);
    int16 i = 0;
    while (i < HOST_CACHE_SIZE && (hostcache.entry[i].name[0] == 0 ||
                                   ip_cmp(far_of(&hostcache.entry[i].ip[0]), far_of(ip)) != 0))
      i++;
    if (i < HOST_CACHE_SIZE)
      tcp_api_strncpy(far_of(&host_name[0]), far_of(&hostcache.entry[i].name[0]), HOST_NAME_SIZE);
    else
      ip_to_ascii(far_of(&host_name[0]), far_of(ip));
  }
  host.h_name = host_name;
  return &host;
}

int16 pinghostbyaddr(const sockaddr* addr) {
  if (addr == nullptr) {
    global_socket_error = EFAULT;
    return -1;
  }
  far_ptr<sockaddr_in> in = far_ptr<sockaddr_in>::cast(far_of(addr));
  far_ptr<uint8> ip = get_ip_byte(in);
  if (ip_cmp(ip, get_my_ip()) == 0) return 0;

  API_PING_STRUCT p;
  for (uint16 i = 0; i < sizeof p; i++) reinterpret_cast<uint8*>(&p)[i] = 0;
  ip_copy(far_of(&p.ip[0]), ip);
  p.count = 1;
  p.retries = 3;
  p.len = 64;
  p.roundtrip = 0;
  p.ttl = 255;
  sockcall::api_enter();
  int16 rc = ping(far_of(&p));
  sockcall::api_leave();
  // Refused: no event will come (the done flag is cleared even so).
  if (rc != 0) {
    global_socket_error = ENETDOWN;
    return -1;
  }

  uint32 start = socklib_get_ticks();
  for (;;) {
    yield_to_background(0);
    far_ptr<API_CB_PING> r = ping_check_done();
    if (!r.is_null()) {
      int16 status = r->ctrl.status;
      if (status == 0) return 0;
      if (status == API_PING_NO_REPLY) return -1;
    }
    if (sock_ticks_since(start) > sock_lib_ping_wait_ticks) break;
    socklib_idle();
  }
  sockcall::api_enter();
  ping_abort(far_of(&p));
  sockcall::api_leave();
  global_socket_error = ETIMEDOUT;
  return -1;
}

// ---------------------------------------------------------------------------
// Address text and network numbers

uint32 inet_addr(const char* string) {
  IP_DWORD_STRUCT ip;
  ip.ip_dword = 0;
  if (string != nullptr) ascii_to_ip(far_of(string), far_of(&ip.ip_byte[0]));
  return ip.ip_dword;
}

char* inet_ntoa(in_addr in) {
  ip_to_ascii(far_of(&ip_string[0]), far_of(&in.s_b1));
  return ip_string;
}

uint32 inet_network(const char* string) {
  IP_DWORD_STRUCT ip;
  ip.ip_dword = inet_addr(string);
  return network_part(ip);
}

uint32 inet_netof(uint32 ip_adr) {
  IP_DWORD_STRUCT ip;
  ip.ip_dword = ip_adr;
  return network_part(ip);
}

// ---------------------------------------------------------------------------
// Byte order: the target is little-endian, so both directions swap.

uint16 ntohs(uint16 a) { return socklib_intel16(a); }
uint16 htons(uint16 a) { return socklib_intel16(a); }
uint32 ntohl(uint32 x) { return socklib_intel32(x); }
uint32 htonl(uint32 x) { return socklib_intel32(x); }

// ---------------------------------------------------------------------------
// Address helpers

uint32 convert_ip_byte_to_long(far_ptr<uint8> ipadr) {
  ip_copy(far_of(&addr_in.sin_addr.s_b1), ipadr);
  return addr_in.sin_addr.S_addr;
}

uint32 get_ip_long(far_ptr<sockaddr_in> addr) { return addr->sin_addr.S_addr; }

uint32 get_my_ip_long(void) { return convert_ip_byte_to_long(get_my_ip()); }

far_ptr<uint8> get_ip_byte(far_ptr<sockaddr_in> addr) {
  return far_ptr<uint8>::cast(far_of(&addr->sin_addr.s_b1));
}

far_ptr<uint8> get_host_order_ip(far_ptr<sockaddr_in> addr) { return get_ip_byte(addr); }

uint16 get_host_order_port(far_ptr<sockaddr_in> addr) { return ntohs(addr->sin_port); }

int16 ip_copy(far_ptr<uint8> dst, far_ptr<uint8> src) {
  uint8* d = dst.get();
  const uint8* s = src.get();
  for (int16 i = 0; i < 4; i++) d[i] = s[i];
  return 4;
}

int16 eth_copy(far_ptr<uint8> dst, far_ptr<uint8> src) {
  uint8* d = dst.get();
  const uint8* s = src.get();
  for (int16 i = 0; i < 6; i++) d[i] = s[i];
  return 6;
}

int16 ip_cmp(far_ptr<uint8> dst, far_ptr<uint8> src) {
  const uint8* d = dst.get();
  const uint8* s = src.get();
  for (int16 i = 0; i < 4; i++)
    if (d[i] != s[i]) return 1;
  return 0;
}

int16 eth_cmp(far_ptr<uint8> dst, far_ptr<uint8> src) {
  const uint8* d = dst.get();
  const uint8* s = src.get();
  for (int16 i = 0; i < 6; i++)
    if (d[i] != s[i]) return 1;
  return 0;
}
