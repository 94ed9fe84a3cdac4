// The seven entry points the stack calls, at interrupt time or during one of
// our requests. They never make a request and never wait.
#include "stackif.h"

#include "sockutil.h"

// The socket side of status, data and datagram events belongs to the socket
// table; until it is there, nothing is taken or given and the stack keeps its
// data.
void tcp_client_status_notify(far_ptr<API_CB_CTRL> ctrlptr) { (void)ctrlptr; }

void tcp_client_receive_notify(far_ptr<API_CB_RX> rxptr) {
  API_CB_RX* rx = rxptr.get();
  if (rx == nullptr) return;
  rx->consumed_len = 0;
  rx->window_size = 0;
}

void tcp_client_transmit_notify(far_ptr<API_CB_TX> txptr) {
  API_CB_TX* tx = txptr.get();
  if (tx == nullptr) return;
  tx->filled_len = 0;
  tx->urgent_flag = 0;
}

// Nothing to do for a PPP event.
void tcp_client_ppp_notify(far_ptr<API_CB_CTRL> ctrlptr) { (void)ctrlptr; }

// The answer first, then the flag the waiting ping polls.
void tcp_client_ping_notify(far_ptr<API_CB_PING> pingptr) {
  if (pingptr.is_null()) return;
  socklib_xfer_byte(far_void::cast(far_of(&pingresponse)), far_void::cast(pingptr),
                    sizeof(API_CB_PING));
  shared_set(ping_done_flag, 1);
}

// A resolved name goes into the cache before the flag ends the wait.
void tcp_client_dns_notify(far_ptr<API_CB_DNS> dnsptr) {
  API_CB_DNS* dns = dnsptr.get();
  if (dns == nullptr) return;
  if (dns->ctrl.status == 0 && dns->count > 0)
    addto_hostcache(far_text::cast(far_of(&dns->name[0])), far_of(&dns->ip1[0]), 0);
  shared_set(dns_done_flag, 1);
}

void tcp_client_udp_notify(far_ptr<API_CB_UDP> udpptr) { (void)udpptr; }
