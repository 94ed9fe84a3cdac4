// One small call per stack request: fill the block's body, pass it to the
// gate. Fixed-size requests use one static block each, with length and codes
// set at load time; for a caller's block the call writes them.
#include "stackif.h"

// Requests to the resident stack are built here as control blocks, with a length and function
// codes in front, and sent through tcp_api_int86, whose result is returned directly by nearly
// every call. Static blocks are reused from call to call, so a field that varies must be written
// each time before sending. Ping and DNS lookups finish later: the request clears a done flag, an
// event sets it, and the check calls poll it.
int16 ping_done_flag = 1;
// Both flags start at 1, meaning that nothing is waiting; only a new request sets them to 0 here.
int16 dns_done_flag = 1;
API_CB_PING pingresponse;

namespace {

// The minor code of the four configuration blocks is just a placeholder, replaced by the caller's
// index on each call.
API_IP_STRUCT set_ipconfig = {{API_LEN_IP, 0, API_MAJOR_SET_IP, 0, 0}, {}};
API_IP_STRUCT get_ipconfig = {{API_LEN_IP, 0, API_MAJOR_GET_IP, 0, 0}, {}};
API_STR_STRUCT set_strconfig = {{API_LEN_STR, 0, API_MAJOR_SET_STR, 0, 0}, {}};
API_STR_STRUCT get_strconfig = {{API_LEN_STR, 0, API_MAJOR_GET_STR, 0, 0}, {}};
API_TCPREAD_STRUCT tcpread = {{API_LEN_TCPREAD, 0, API_MAJOR_TCP, API_TCP_READ, 0}, 0, 0};
API_TCPSEND_STRUCT tcpsend = {{API_LEN_TCPSEND, 0, API_MAJOR_TCP, API_TCP_SEND, 0}, 0, 0, 0};
API_TCPCLOSE_STRUCT tcpclose = {{API_LEN_TCPCLOSE, 0, API_MAJOR_TCP, API_TCP_CLOSE, 0}, 0, 0};
// Close and abort have the same layout but a block each, so their minor codes never need
// rewriting.
API_TCPCLOSE_STRUCT tcpabort = {{API_LEN_TCPCLOSE, 0, API_MAJOR_TCP, API_TCP_ABORT, 0}, 0, 0};
API_UDPREGISTER_STRUCT udpregister = {{API_LEN_UDPREGISTER, 0, API_MAJOR_UDP, API_UDP_REGISTER, 0}, 0, 0};
API_DNS_STRUCT dnsresolve = {{API_LEN_DNS, 0, API_MAJOR_DNS, API_DNS_RESOLVE, 0}, 0, {}};
API_CTRL clearstat = {API_LEN_CTRL, 0, API_MAJOR_STAT, API_STAT_ZERO, 0};

// A caller's block: the call writes its length and codes.
template <typename T>
far_ptr<API_CTRL> coded(far_ptr<T> block, int16 length, uint8 major, uint8 minor) {
  // The block is changed in place, so it must be writable. The final cast relies on ctrl lying at
  // the start of the block.
  T* b = block.get();
  if (b == nullptr) return far_ptr<API_CTRL>::null();
  b->ctrl.length = length;
  b->ctrl.majorfunct = major;
  b->ctrl.minorfunct = minor;
  return far_ptr<API_CTRL>::cast(block);
}

}  // namespace

int16 set_ip_config(int16 index, far_ptr<uint8> ip) {
  set_ipconfig.ctrl.minorfunct = uint8(index);
  const uint8* p = ip.get();
  for (int16 i = 0; i < 4; i++) set_ipconfig.ip[i] = p != nullptr ? p[i] : 0;
  return tcp_api_int86(far_of(&set_ipconfig.ctrl));
}

far_ptr<uint8> get_ip_config(int16 index) {
  get_ipconfig.ctrl.minorfunct = uint8(index);
  for (int16 i = 0; i < 4; i++) get_ipconfig.ip[i] = 0;
  tcp_api_int86(far_of(&get_ipconfig.ctrl));
  // The result points into the static block: the next call overwrites it, so copy the bytes to
  // keep them.
  return far_of(&get_ipconfig.ip[0]);
}

int16 set_str_config(int16 index, far_text str) {
  set_strconfig.ctrl.minorfunct = uint8(index);
  tcp_api_strncpy(far_of(&set_strconfig.string[0]), str, API_STR_SIZE);
  return tcp_api_int86(far_of(&set_strconfig.ctrl));
}

far_text get_str_config(int16 index) {
  get_strconfig.ctrl.minorfunct = uint8(index);
  tcp_api_int86(far_of(&get_strconfig.ctrl));
  // This too is static storage, valid only until the next call.
  return far_of(&get_strconfig.string[0]);
}

int16 open_tcp(far_ptr<API_TCPOPEN_STRUCT> ptr) { return tcp_api_int86(coded(ptr, API_LEN_TCPOPEN, API_MAJOR_TCP, API_TCP_OPEN)); }

int16 listen_tcp(far_ptr<API_TCPOPEN_STRUCT> ptr) { return tcp_api_int86(coded(ptr, API_LEN_TCPOPEN, API_MAJOR_TCP, API_TCP_LISTEN)); }

int16 read_tcp(uint16 tid, uint16 window_size) {
  tcpread.tid = int16(tid);
  tcpread.window_size = window_size;
  return tcp_api_int86(far_of(&tcpread.ctrl));
}

// Called from the timer tick; tcpsend is used by nothing in the foreground.
int16 write_tcp(uint16 tid, uint16 count) {
  tcpsend.tid = int16(tid);
  tcpsend.datalen = count;
  // The flag is written each time because write_tcp_push uses the same block and leaves it at 1.
  tcpsend.flag = 0;
  return tcp_api_int86(far_of(&tcpsend.ctrl));
}

int16 write_tcp_push(uint16 tid, uint16 count) {
  tcpsend.tid = int16(tid);
  tcpsend.datalen = count;
  tcpsend.flag = 1;
  return tcp_api_int86(far_of(&tcpsend.ctrl));
}

int16 close_tcp(uint16 tid) {
  tcpclose.tid = int16(tid);
  return tcp_api_int86(far_of(&tcpclose.ctrl));
}

int16 abort_tcp(uint16 tid) {
  tcpabort.tid = int16(tid);
  return tcp_api_int86(far_of(&tcpabort.ctrl));
}

int16 status_tcp(far_ptr<API_TCPOPEN_STRUCT> ptr) { return tcp_api_int86(coded(ptr, API_LEN_TCPOPEN, API_MAJOR_TCP, API_TCP_STATUS)); }

int16 ping(far_ptr<API_PING_STRUCT> ptr) {
  // Cleared before the request goes out: if the event came first, clearing afterwards would wipe
  // out its signal and the caller would wait on.
  shared_set(ping_done_flag, 0);
  return tcp_api_int86(coded(ptr, API_LEN_PING, API_MAJOR_PING, API_PING_SEND));
}

far_ptr<API_CB_PING> ping_check_done(void) {
  // The flag is read before the response is handed out, so a finished ping's data is already
  // stored. Before the first ping the flag is 1 as well, so a non-null result means something only
  // after ping().
  if (shared_get(ping_done_flag) != 0) return far_of(&pingresponse);
  return far_ptr<API_CB_PING>::null();
}

int16 ping_abort(far_ptr<API_PING_STRUCT> ptr) { return tcp_api_int86(coded(ptr, API_LEN_PING, API_MAJOR_PING, API_PING_ABORT)); }

int16 dns_resolve_name(far_text host) {
  // As with ping, the flag is cleared ahead of the request so that a quick answer is not lost.
  shared_set(dns_done_flag, 0);
  // dns_abort shares this block and leaves its own code in it, so the code is set again for each
  // lookup.
  dnsresolve.ctrl.minorfunct = API_DNS_RESOLVE;
  tcp_api_strncpy(far_of(&dnsresolve.name[0]), host, API_DNS_NAME_SIZE);
  return tcp_api_int86(far_of(&dnsresolve.ctrl));
}

int16 dns_check_done(void) { return shared_get(dns_done_flag); }

int16 dns_abort(far_text host) {
  // The abort names the host again, overwriting the name of the last lookup in the shared block.
  // The done flag is not touched.
  dnsresolve.ctrl.minorfunct = API_DNS_ABORT;
  tcp_api_strncpy(far_of(&dnsresolve.name[0]), host, API_DNS_NAME_SIZE);
  return tcp_api_int86(far_of(&dnsresolve.ctrl));
}

int16 udp_rcv_register(uint16 srcport, uint16 dstport) {
  // Registering and unregistering share one block, so each writes its own minor code.
  udpregister.ctrl.minorfunct = API_UDP_REGISTER;
  udpregister.src_port = srcport;
  udpregister.dst_port = dstport;
  return tcp_api_int86(far_of(&udpregister.ctrl));
}

int16 udp_rcv_unregister(uint16 srcport, uint16 dstport) {
  udpregister.ctrl.minorfunct = API_UDP_UNREGISTER;
  udpregister.src_port = srcport;
  udpregister.dst_port = dstport;
  return tcp_api_int86(far_of(&udpregister.ctrl));
}

int16 udp_raw_send(far_ptr<API_UDPSEND_STRUCT> udpptr) { return tcp_api_int86(coded(udpptr, API_LEN_UDPSEND, API_MAJOR_UDP, API_UDP_SEND)); }

int16 get_tcp_stats(far_ptr<API_STAT_STRUCT> ptr) { return tcp_api_int86(coded(ptr, API_LEN_STAT, API_MAJOR_STAT, API_STAT_READ)); }

int16 zero_tcp_stats(void) { return tcp_api_int86(far_of(&clearstat)); }

int16 get_memory_stats(far_ptr<API_MEMSTAT_STRUCT> ptr) { return tcp_api_int86(coded(ptr, API_LEN_MEMSTAT, API_MAJOR_STAT, API_STAT_MEMORY)); }

int16 arp_lookupcache(far_ptr<API_ARP_STRUCT> ptr) { return tcp_api_int86(coded(ptr, API_LEN_ARP, API_MAJOR_ARP, API_ARP_LOOKUP)); }

// Copies at most len - 1 characters, always ends them with a zero and returns len, not the number
// copied. With len 4, "abcdef" becomes "abc".
int16 tcp_api_strncpy(far_text dst, far_text src, int16 len) {
  char* d = dst.get();
  const char* s = src.get();
  if (d == nullptr || len < 1) return len;
  // Zeroing the whole field removes the tail of a longer earlier string from a reused block, and
  // makes a null source an empty string.
  for (int16 i = 0; i < len; i++) d[i] = 0;
  if (s != nullptr) {
    for (int16 i = 0; i < len; i++) {
      d[i] = s[i];
      if (s[i] == 0) break;
    }
  }
  // When the source fills the field, the loop has put a character in the last place; this replaces
  // it with the terminator.
  d[len - 1] = 0;
  return len;
}
