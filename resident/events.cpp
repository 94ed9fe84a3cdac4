#include "events.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "stack_trace.h"

namespace resident::events {

namespace {

// Record has to be named by the caller, because h is only the control part at the front and cannot
// tell how large the whole record is. The length covers that whole record.
template <typename Record>
void head(API_CB_CTRL& h, uint8 major, int16 status, int16 id) {
  h.length = int16(sizeof(Record));
  h.majorfunct = major;
  h.status = status;
  h.id = id;
}

void trace(Core& core, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Lines longer than 255 characters are cut by vsnprintf, never overrun. The format attribute lets
// the compiler check the arguments.
void trace(Core& core, const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  core.trace_event(line);
}

}  // namespace

void tcp_status(Core& core, Client& c, int16 tid, int16 status) {
  API_CB_CTRL& r = core.data().status;
  head<API_CB_CTRL>(r, API_MAJOR_TCP, status, tid);
  // raise() has to stand first: the other way round, the client would get its event only while
  // tracing is on.
  if (core.raise(c, Entry::Status, &r) && tracing())
    trace(core, "ev status client=%d tid=%d status=%d (%s)", c.id, tid, status,
          tcp_status::name(status));
}

Taken tcp_receive(Core& core, Client& c, int16 tid, std::uint32_t n) {
  Data& d = core.data();
  API_CB_RX& r = d.rx;
  head<API_CB_RX>(r.ctrl, API_MAJOR_TCP, 0, tid);
  r.urgent_len = 0;
  r.net_len = uint16(n);
  r.net_ptr = far_of(d.rx_stage);
  // The answer fields are cleared before the call, so a client without an entry, or one that
  // leaves them alone, reads as having consumed nothing and having no window.
  r.consumed_len = 0;
  r.window_size = 0;
  bool called = core.raise(c, Entry::Receive, &r);
  // The client may write any number into consumed_len, so it is held to what was offered: 900
  // claimed out of 500 counts as 500. The trace below shows the raw claim.
  Taken t{std::min<std::uint32_t>(r.consumed_len, n), r.window_size};
  if (called && tracing())
    trace(core, "ev receive client=%d tid=%d offered=%u -> consumed=%u window=%u", c.id, tid,
          unsigned(n), unsigned(r.consumed_len), unsigned(r.window_size));
  return t;
}

std::uint32_t tcp_transmit(Core& core, Client& c, int16 tid, std::uint32_t room) {
  Data& d = core.data();
  API_CB_TX& r = d.tx;
  head<API_CB_TX>(r.ctrl, API_MAJOR_TCP, 0, tid);
  r.net_len = uint16(room);
  r.net_ptr = far_of(d.tx_stage);
  r.filled_len = 0;
  r.urgent_flag = 0;
  bool called = core.raise(c, Entry::Transmit, &r);
  if (called && tracing())
    trace(core, "ev transmit client=%d tid=%d room=%u -> filled=%u", c.id, tid, unsigned(room),
          unsigned(r.filled_len));
  // Held to the room offered, so the caller never takes more bytes from tx_stage than it asked
  // for. No call leaves filled_len at 0.
  return std::min<std::uint32_t>(r.filled_len, room);
}

void ping(Core& core, Client& c, const PingOutcome& p) {
  API_CB_PING& r = core.data().ping;
  head<API_CB_PING>(r.ctrl, API_MAJOR_PING, p.status, p.id);
  store_ip(r.ip, p.ip);
  r.start_tick = p.start_tick;
  r.end_tick = p.end_tick;
  r.ttl = p.ttl;
  r.count = p.replies;
  if (core.raise(c, Entry::Ping, &r) && tracing())
    trace(core, "ev ping client=%d id=%d %u.%u.%u.%u status=%d replies=%u ttl=%u ticks=%d..%d",
          c.id, p.id, r.ip[0], r.ip[1], r.ip[2], r.ip[3], p.status, unsigned(p.replies),
          unsigned(p.ttl), int(p.start_tick), int(p.end_tick));
}

void dns(Core& core, Client& c, int16 id, int16 status, const std::string& name,
         const std::vector<std::uint32_t>& addrs) {
  API_CB_DNS& r = core.data().dns;
  // Clearing the whole record ends the name with a zero, since the copy below leaves the last byte
  // alone. It also leaves count and the addresses zero for a failed lookup or for unused slots.
  std::memset(&r, 0, sizeof r);
  head<API_CB_DNS>(r.ctrl, API_MAJOR_DNS, status, id);
  std::memcpy(r.name, name.data(), std::min<std::size_t>(name.size(), sizeof r.name - 1));
  if (status == dns_status::kOk) {
    uint8* slots[4] = {r.ip1, r.ip2, r.ip3, r.ip4};
    std::size_t k = 0;
    for (; k < addrs.size() && k < 4; ++k) store_ip(slots[k], addrs[k]);
    r.count = int16(k);
  }
  if (core.raise(c, Entry::Dns, &r) && tracing())
    trace(core, "ev dns client=%d id=%d '%.40s' status=%d count=%d first=%u.%u.%u.%u", c.id, id,
          reinterpret_cast<const char*>(r.name), status, r.count, r.ip1[0], r.ip1[1], r.ip1[2],
          r.ip1[3]);
}

void udp(Core& core, Client& c, const UdpArrival& d) {
  Data& dd = core.data();
  std::size_t n = std::min(d.len, kStage);
  if (n > 0) std::memcpy(dd.udp_stage, d.data, n);  // an empty datagram may have no data pointer
  API_CB_UDP& r = dd.udp;
  head<API_CB_UDP>(r.ctrl, API_MAJOR_UDP, 0, 0);
  r.src_port = htons(d.src_port);
  store_ip(r.src_ip, d.src_ip);
  std::memcpy(r.src_eth, d.src_eth, 6);
  r.dst_port = htons(d.dst_port);
  store_ip(r.dst_ip, d.dst_ip);
  std::memcpy(r.dst_eth, d.dst_eth, 6);
  r.data_len = uint16(n);
  r.data_ptr = far_of(dd.udp_stage);
  if (core.raise(c, Entry::Udp, &r) && tracing())
    trace(core, "ev udp client=%d %u.%u.%u.%u:%u -> port %u, %u bytes", c.id, r.src_ip[0],
          r.src_ip[1], r.src_ip[2], r.src_ip[3], unsigned(d.src_port), unsigned(d.dst_port),
          unsigned(n));
}

void ppp(Core& core, Client& c, int16 status, const std::string& why) {
  API_CB_CTRL& r = core.data().ppp;
  head<API_CB_CTRL>(r, ppp_status::kEventGroup, status, ppp_status::kNoConnectionId);
  if (core.raise(c, Entry::Ppp, &r) && tracing())
    trace(core, "ev ppp client=%d status=%d (%s)%s%s", c.id, status, ppp_status::name(status),
          why.empty() ? "" : ": ", why.c_str());
}

}  // namespace resident::events

namespace resident {

// Returns a string for every value, "?" for an unknown one, so the result can go straight to a %s.
const char* ppp_status::name(int16 s) {
  switch (s) {
    case kUp: return "link up";
    case kClosed: return "closed here";
    case kPeerTerminated: return "terminated by the peer";
    case kLostCarrier: return "lost carrier";
    case kKeepAliveFailed: return "keep-alive failed";
    case kNoAnswer: return "no answer";
    case kAuthRefused: return "authentication refused";
    case kNegotiationFailed: return "negotiation failed";
  }
  return "?";
}

}  // namespace resident
