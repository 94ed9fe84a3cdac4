// The request table: every request code the stack serves, the length its
// block must declare, whether it needs a registered client, and its
// handler. dispatch() checks a block against its row before the handler
// sees it; the trace note is built only while tracing.
#include <arpa/inet.h>

#include <cstdarg>
#include <cstring>

#include "stack_impl.h"
#include "stack_trace.h"
#include "threads.h"

namespace resident {

// Takes the address in network byte order, as in_addr holds it.
std::string dotted(std::uint32_t net) {
  char b[INET_ADDRSTRLEN];
  in_addr a{net};
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

// Appends to the note, at most 159 characters a call; longer text is cut. Arguments are evaluated
// even when nothing is traced, which is why callers that format addresses with dotted() test
// q.traced first.
void Request::say(const char* fmt, ...) {
  if (!traced) return;
  char b[160];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  note += b;
}

// One kind of request. A row matches a major code and an inclusive range of minor codes, so one
// handler can serve several items and tell them apart by the minor code. The length and client
// checks are data here, which lets handlers leave them out.
struct RequestRow {
  uint8 major;
  uint8 minor_lo, minor_hi;
  int16 length;
  bool at_least;      // data follows the block (UDP send checks the rest)
  bool needs_client;  // answered 4 unless the client is registered
  int16 (Stack::Impl::*run)(Request&);
  const char* name;
  bool in_place;  // the data path: the request turns the loop itself (Stack::Impl::in_place)
};

namespace {

using I = Stack::Impl;

// clang-format off
const RequestRow kRequests[] = {
  {API_MAJOR_CLIENT, API_CLIENT_REGISTER, API_CLIENT_REGISTER, API_LEN_REGISTER, false, false, &I::do_register, "register", false},
  {API_MAJOR_CLIENT, API_CLIENT_DEREGISTER, API_CLIENT_DEREGISTER, API_LEN_CTRL, false, false, &I::do_deregister, "deregister", false},
  {API_MAJOR_SET_IP, 1, 6, API_LEN_IP, false, false, &I::do_set_ip, "set-ip", false},
  {API_MAJOR_GET_IP, 1, 6, API_LEN_IP, false, false, &I::do_get_ip, "get-ip", false},
  {API_MAJOR_SET_STR, 1, 6, API_LEN_STR, false, false, &I::do_set_str, "set-text", false},
  {API_MAJOR_GET_STR, 1, 6, API_LEN_STR, false, false, &I::do_get_str, "get-text", false},
  {API_MAJOR_TCP, API_TCP_OPEN, API_TCP_OPEN, API_LEN_TCPOPEN, false, true, &I::do_tcp_open, "tcp", false},
  {API_MAJOR_TCP, API_TCP_LISTEN, API_TCP_LISTEN, API_LEN_TCPOPEN, false, true, &I::do_tcp_listen, "tcp", false},
  {API_MAJOR_TCP, API_TCP_READ, API_TCP_READ, API_LEN_TCPREAD, false, true, &I::do_tcp_window, "tcp", true},
  {API_MAJOR_TCP, API_TCP_SEND, API_TCP_SEND, API_LEN_TCPSEND, false, true, &I::do_tcp_send, "tcp", true},
  {API_MAJOR_TCP, API_TCP_CLOSE, API_TCP_CLOSE, API_LEN_TCPCLOSE, false, true, &I::do_tcp_close, "tcp", false},
  {API_MAJOR_TCP, API_TCP_ABORT, API_TCP_ABORT, API_LEN_TCPCLOSE, false, true, &I::do_tcp_close, "tcp", false},
  {API_MAJOR_TCP, API_TCP_STATUS, API_TCP_STATUS, API_LEN_TCPOPEN, false, true, &I::do_tcp_status, "tcp", false},
  {API_MAJOR_UDP, API_UDP_REGISTER, API_UDP_REGISTER, API_LEN_UDPREGISTER, false, false, &I::do_udp_register, "udp-register", false},
  {API_MAJOR_UDP, API_UDP_UNREGISTER, API_UDP_UNREGISTER, API_LEN_UDPREGISTER, false, false, &I::do_udp_register, "udp-unregister", false},
  {API_MAJOR_UDP, API_UDP_SEND, API_UDP_SEND, API_LEN_UDPSEND, true, false, &I::do_udp_send, "udp", false},
  {API_MAJOR_PING, API_PING_SEND, API_PING_SEND, API_LEN_PING, false, true, &I::do_ping, "ping", false},
  {API_MAJOR_PING, API_PING_ABORT, API_PING_ABORT, API_LEN_PING, false, true, &I::do_ping, "ping-abort", false},
  {API_MAJOR_DNS, API_DNS_RESOLVE, API_DNS_RESOLVE, API_LEN_DNS, false, true, &I::do_dns, "dns", false},
  {API_MAJOR_DNS, API_DNS_ABORT, API_DNS_ABORT, API_LEN_DNS, false, true, &I::do_dns, "dns-abort", false},
  {API_MAJOR_STAT, API_STAT_READ, API_STAT_READ, API_LEN_STAT, false, false, &I::do_stats, "stats", false},
  {API_MAJOR_STAT, API_STAT_ZERO, API_STAT_ZERO, API_LEN_CTRL, false, false, &I::do_stats_zero, "stats-zero", false},
  {API_MAJOR_STAT, API_STAT_MEMORY, API_STAT_MEMORY, API_LEN_MEMSTAT, false, false, &I::do_memstats, "memstats", false},
  {API_MAJOR_ARP, API_ARP_LOOKUP, API_ARP_LOOKUP, API_LEN_ARP, false, false, &I::do_arp, "arp", false},
};
// clang-format on

const RequestRow* row_of(uint8 major, uint8 minor) {
  // The first matching row wins, so ranges under one major code must not overlap.
  for (const RequestRow& r : kRequests)
    if (r.major == major && minor >= r.minor_lo && minor <= r.minor_hi) return &r;
  return nullptr;
}

// How many bytes from seg:off the client's memory holds.
std::size_t addressable(word seg, word off) {
  // Below the first selector the segment is a real-mode paragraph: 0x1234:0x0010 is linear
  // 0x12350, and the room is what low memory has left from there.
  if (seg < pc::Memory::kFirstSelector)
    return pc::Memory::kLowSize - ((std::size_t(seg) << 4) + off);
  // With a selector the room ends at the 64K offset limit: offset 0xFFF0 leaves 16 bytes.
  return 0x10000u - off;
}

}  // namespace

// Serves one request block in the client's memory: finds it, dispatches it, writes the return code
// into it, then traces, and last decides how the loop learns of the new work. A block that cannot
// be resolved or is too short for the common header gets no answer, since there is no place to
// write one.
void Stack::Impl::request(pc::Regs& r) {
  word seg = r.dx, off = r.cx;
  std::size_t room = addressable(seg, off);
  auto* h = static_cast<API_CTRL*>(pc_far_resolve(seg, off));
  if (h == nullptr || room < sizeof(API_CTRL)) {
    tracef("req at %04X:%04X: no block there", seg, off);
    return;  // nowhere to answer
  }
  HeldClock::Hold instant(time_);
  pc::SigpipeTurn writes;  // slirp's host writes in it, one mask change
  Request q;
  q.h = h;
  q.room = room;
  q.traced = tracing();
  int16 code;
  // A request made while an event is being delivered is refused before any handler runs, but it
  // still gets its return code and its trace line.
  if (site_ == Site::Event) {
    code = rc::kReentered;
  } else {
    // Scoped to the dispatch alone, so the test of site_ further down is about where the request
    // was made from.
    Inside at(site_, Site::Request);
    code = dispatch(q);
  }
  h->return_code = code;
  if (q.traced) {
    // Looked up again only for the name; an unknown code has no row and is traced as "?".
    const RequestRow* row = row_of(h->majorfunct, h->minorfunct);
    tracef("req %u/%u %s client=%d len=%d%s -> rc=%d", h->majorfunct, h->minorfunct,
           row ? row->name : "?", h->clientid, h->length, q.note.c_str(), code);
    // Lines held back during the request follow its own line, indented. The list is emptied even
    // when nothing is traced, so nothing carries over to the next request.
    for (const std::string& l : held_trace_) tracef("  %s", l.c_str());
  }
  held_trace_.clear();
  if (site_ != Site::Outside) return;  // nested in a turn: it looks again itself
  // Data requests finish their work here; the others leave it to the loop,
  // woken only if it would not see it in time.
  const RequestRow* row = row_of(h->majorfunct, h->minorfunct);
  // A data request that was refused takes the other branch, like the requests that are not in
  // place.
  if (code == rc::kOk && row != nullptr && row->in_place) {
    // The hold is set before the loop is turned: the turn checks at its end whether to wake the
    // sleeper, and deadlines before busy_until_ should not count there.
    busy_until_ = time_.now() + kBusy;
    loop_->hold(busy_until_);
    in_place();
  } else {
    loop_->settle();
  }
}

// Checks run from the block outwards: known code, declared length, room in the client's memory,
// registered client. A handler may therefore rely on its declared block being addressable, and on
// q.client being set if its row needs one. In the other rows q.client may be null.
int16 Stack::Impl::dispatch(Request& q) {
  API_CTRL* h = q.h;
  const RequestRow* row = row_of(h->majorfunct, h->minorfunct);
  if (row == nullptr) return rc::kUnknownRequest;
  if (row->at_least ? h->length < row->length : h->length != row->length) return rc::kBadLength;
  // The cast cannot see a negative length, because the check above has refused anything shorter
  // than the row's.
  if (std::size_t(h->length) > q.room) return rc::kBadLength;
  q.client = client(h->clientid);
  // Counted before the handler runs, so requests it refuses count as well, as do those whose row
  // needs no client.
  if (q.client != nullptr) ++q.client->requests;
  if (row->needs_client && q.client == nullptr) return rc::kNotRegistered;
  return (this->*(row->run))(q);
}

// ---------------------------------------------------------------------------
// Configuration

int16 Stack::Impl::do_set_ip(Request& q) {
  auto* b = q.block<API_IP_STRUCT>();
  int i = b->ctrl.minorfunct;
  // Kept in network byte order, the form dotted() expects.
  std::uint32_t a = load_ip(b->ip);
  if (q.traced) q.say(" item=%d %s", i, dotted(a).c_str());
  switch (i) {
    case API_IPCFG_ADDRESS:
      // A poll holds the descriptors it sleeps on open: the link's sockets
      // that follow the address (slirp's forwards) give their ports back
      // only once the sleeper has left its poll, which the link's retries
      // wait for.
      loop_->waker().signal();
      net_->set_ip(a);
      break;
    case API_IPCFG_SUBNET: net_->set_mask(a); break;
    case API_IPCFG_GATEWAY: net_->set_gateway(a); break;
    // The table admits items 1 to 6 only, which bounds this index; widening that row would let it
    // run past the items counted from API_IPCFG_DNS1. An address of 0 is marked as given too.
    default:
      dns_[i - API_IPCFG_DNS1] = a;
      dns_given_[i - API_IPCFG_DNS1] = true;
      break;
  }
  return rc::kOk;
}

int16 Stack::Impl::do_get_ip(Request& q) {
  auto* b = q.block<API_IP_STRUCT>();
  int i = b->ctrl.minorfunct;
  std::uint32_t a;
  switch (i) {
    case API_IPCFG_ADDRESS: a = net_->ip(); break;
    case API_IPCFG_SUBNET: a = net_->mask(); break;
    case API_IPCFG_GATEWAY: a = net_->gateway(); break;
    // The same index as in do_set_ip(), bounded by the same range in the table.
    default: a = dns_[i - API_IPCFG_DNS1]; break;
  }
  store_ip(b->ip, a);
  if (q.traced) q.say(" item=%d -> %s", i, dotted(a).c_str());
  return rc::kOk;
}

std::string Stack::Impl::driver_info() const {
  std::string s = net_->link().describe();
  // Cut text keeps API_STR_SIZE - 4 characters plus three dots, API_STR_SIZE - 1 in all, which
  // leaves one byte for the terminator.
  if (s.size() > API_STR_SIZE - 1) s = s.substr(0, API_STR_SIZE - 4) + "...";
  return s;
}

int16 Stack::Impl::do_set_str(Request& q) {
  auto* b = q.block<API_STR_STRUCT>();
  // The row admits all six text items, but the domain is the one a client may change.
  if (b->ctrl.minorfunct != API_STRCFG_DOMAIN) return rc::kReadOnly;
  std::size_t len = strnlen(b->string, sizeof b->string);
  // Text that fills the field without a terminator loses its last byte, so that the copy ends in a
  // zero.
  if (len == sizeof b->string) len = sizeof b->string - 1;
  std::memset(domain_, 0, sizeof domain_);
  std::memcpy(domain_, b->string, len);
  q.say(" item=5 '%s'", domain_);
  return rc::kOk;
}

int16 Stack::Impl::do_get_str(Request& q) {
  auto* b = q.block<API_STR_STRUCT>();
  int i = b->ctrl.minorfunct;
  // Clearing the field first supplies the terminator for the copy below, which leaves the last
  // byte alone, and keeps old client bytes out of the answer.
  std::memset(b->string, 0, sizeof b->string);
  std::string text;
  switch (i) {
    case API_STRCFG_VERSION: text = std::string("TCP V2.00 lwIP ") + LWIP_VERSION_STRING; break;
    case API_STRCFG_VECTOR: {
      char v[8];
      std::snprintf(v, sizeof v, "0x%02x", settings_.vector);
      text = v;
      break;
    }
    case API_STRCFG_DRIVER: text = net_->link().driver(); break;
    case API_STRCFG_DRIVER_INFO: text = driver_info(); break;
    case API_STRCFG_DOMAIN: text = domain_; break;
    // The one item answered with six raw bytes instead of text, so it returns before the text copy
    // at the end.
    case API_STRCFG_ETHERNET: {
      const std::uint8_t* m = net_->mac();
      std::memcpy(b->string, m, 6);
      q.say(" item=6 -> %02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
      return rc::kOk;
    }
  }
  std::memcpy(b->string, text.data(), std::min<std::size_t>(text.size(), sizeof b->string - 1));
  q.say(" item=%d -> '%s'", i, b->string);
  return rc::kOk;
}

// ---------------------------------------------------------------------------
// TCP

int16 Stack::Impl::do_tcp_open(Request& q) {
  auto* b = q.block<API_TCPOPEN_STRUCT>();
  int16 code = tcp_->open(*q.client, b);
  // Built after the call so that the note shows tid and src_port as open() left them in the block.
  if (q.traced)
    q.say(" open %s:%u rx=%u/%u -> tid=%d src_port=%u", dotted(load_ip(b->dst_ip)).c_str(),
          b->dst_port, b->init_rxbuf_size, b->max_rxbuf_size, b->tid, b->src_port);
  return code;
}

int16 Stack::Impl::do_tcp_listen(Request& q) {
  auto* b = q.block<API_TCPOPEN_STRUCT>();
  int16 code = tcp_->listen(*q.client, b);
  q.say(" listen port=%u max=%u -> tid=%d", b->dst_port, b->max_rxbuf_size, b->tid);
  return code;
}

// An accepted window is followed at once by service() for that connection, and the row is marked
// in place, so request() then turns the loop too. A refused one skips both.
int16 Stack::Impl::do_tcp_window(Request& q) {
  auto* b = q.block<API_TCPREAD_STRUCT>();
  q.say(" window tid=%d size=%u", b->tid, b->window_size);
  int16 code = tcp_->window(*q.client, b->tid, b->window_size);
  if (code == rc::kOk) tcp_->service(*q.client, b->tid);
  return code;
}

int16 Stack::Impl::do_tcp_send(Request& q) {
  auto* b = q.block<API_TCPSEND_STRUCT>();
  q.say(" send tid=%d datalen=%u flag=%u", b->tid, b->datalen, b->flag);
  // Only a length is passed on, no data pointer. The flag counts when it is exactly 1; other
  // values act like 0.
  int16 code = tcp_->send(*q.client, b->tid, b->datalen, b->flag == 1);
  if (code == rc::kOk) tcp_->service(*q.client, b->tid);
  return code;
}

int16 Stack::Impl::do_tcp_close(Request& q) {
  auto* b = q.block<API_TCPCLOSE_STRUCT>();
  // Close and abort share a handler and a block; the minor code alone separates them.
  bool abort = q.h->minorfunct == API_TCP_ABORT;
  q.say(" %s tid=%d", abort ? "abort" : "close", b->tid);
  return tcp_->close(*q.client, b->tid, abort);
}

int16 Stack::Impl::do_tcp_status(Request& q) {
  auto* b = q.block<API_TCPOPEN_STRUCT>();
  int16 code = tcp_->status(*q.client, b);
  // The addresses are read after status() has run, so the note shows the block as the client will
  // get it.
  if (q.traced)
    q.say(" status tid=%d -> %s:%u - %s:%u", b->tid, dotted(load_ip(b->src_ip)).c_str(),
          b->src_port, dotted(load_ip(b->dst_ip)).c_str(), b->dst_port);
  return code;
}

// ---------------------------------------------------------------------------
// UDP, ping, DNS

int16 Stack::Impl::do_udp_register(Request& q) {
  auto* b = q.block<API_UDPREGISTER_STRUCT>();
  q.say(" port=%u", b->src_port);
  // Holds for unregistering too: a block with two different ports is refused before the minor code
  // is looked at. The row needs no registered client, so the raw client id is passed on rather
  // than q.client.
  if (b->src_port != b->dst_port) return rc::kBadArgument;
  if (q.h->minorfunct == API_UDP_REGISTER) return udp_->add(q.h->clientid, b->src_port);
  return udp_->remove(q.h->clientid, b->src_port);
}

int16 Stack::Impl::do_udp_send(Request& q) {
  auto* b = q.block<API_UDPSEND_STRUCT>();
  // data_len bytes follow the 26-byte body. The library's block says 546
  // whatever it carries (its record has room for 1024 there); the stack
  // tester's says data_len + 546.
  uint16 len = b->data_len;
  q.say(" %u -> %u.%u.%u.%u:%u, %u bytes", b->src_port, b->dst_ip[0], b->dst_ip[1],
        b->dst_ip[2], b->dst_ip[3], b->dst_port, len);
  if (len > API_UDP_MAX_DATA) return rc::kBadLength;
  // With 100 bytes of data the declared length may be API_LEN_UDPSEND or API_LEN_UDPSEND + 100,
  // and nothing between.
  if (q.h->length != API_LEN_UDPSEND && q.h->length != int(len) + API_LEN_UDPSEND)
    return rc::kBadLength;
  // dispatch() compared only the declared length with the room, and the data may reach beyond that
  // length, so its real end is checked here before send() gets the pointer.
  if (offsetof(API_UDPSEND_STRUCT, data) + std::size_t(len) > q.room) return rc::kBadLength;
  return udp_->send(b, b->data, len);
}

int16 Stack::Impl::do_ping(Request& q) {
  auto* b = q.block<API_PING_STRUCT>();
  q.say(" %u.%u.%u.%u count=%u retries=%u len=%u ttl=%u", b->ip[0], b->ip[1], b->ip[2],
        b->ip[3], b->count, b->retries, b->len, b->ttl);
  // The row needs a registered client, so q.client can be dereferenced in both calls.
  if (q.h->minorfunct == API_PING_SEND) return ping_->start(*q.client, b);
  return ping_->abort(*q.client, b);
}

int16 Stack::Impl::do_dns(Request& q) {
  auto* b = q.block<API_DNS_STRUCT>();
  // The precision stops the trace after 64 characters, even if the name has no terminator among
  // them.
  q.say(" '%.64s'", b->name);
  if (q.h->minorfunct == API_DNS_RESOLVE) return dns_resolver_->start(*q.client, b);
  return dns_resolver_->abort(*q.client, b);
}

// ---------------------------------------------------------------------------
// Statistics and ARP

int16 Stack::Impl::do_stats(Request& q) {
  auto* b = q.block<API_STAT_STRUCT>();
  // The number of established connections is a current state, so it is fetched at each read just
  // before the copy.
  counters_.t().tcp_curr_estab = tcp_->established();
  static_assert(sizeof(API_STAT_STRUCT) - sizeof(API_CTRL) == sizeof(Tally));
  // The tally is copied as one piece over everything behind the header. The assertion above
  // compares sizes only: fields reordered in one of the two structures would still compile and
  // give wrong numbers.
  std::memcpy(reinterpret_cast<uint8*>(b) + sizeof(API_CTRL), &counters_.t(), sizeof(Tally));
  return rc::kOk;
}

int16 Stack::Impl::do_stats_zero(Request&) {
  counters_.zero();
  return rc::kOk;
}

// The stack's memory as blocks of its data segment plus what it holds for
// its connections: received data not yet taken, sent data not yet taken
// by the engine.
int16 Stack::Impl::do_memstats(Request& q) {
  auto* b = q.block<API_MEMSTAT_STRUCT>();
  constexpr std::size_t kBlock = 256;
  far_void base = far_of(static_cast<const void*>(data_.get()));
  b->base = base;
  // The end offset stops at 0xFFFF instead of wrapping: from 0xFF00 at most 0xFF more are added.
  b->end = far_void{word(base.off + std::min<std::size_t>(sizeof(Data), 0xFFFFu - base.off)),
                    base.seg};
  b->ds = int16(base.seg);
  b->blocksize = int16(kBlock);
  // Capped at 0x7FFF because a larger count would turn negative in the signed field.
  b->allocfails = int16(std::min<std::uint32_t>(counters_.alloc_fails(), 0x7FFF));
  b->badfreeptr = 0;
  // Rounded up to whole blocks: 0 bytes give 0, 1 to 256 give 1, 257 gives 2.
  std::size_t used = (tcp_->held_bytes() + kBlock - 1) / kBlock;
  std::size_t peak = (tcp_->peak_held_bytes() + kBlock - 1) / kBlock;
  b->maxbatindex = int16(std::min<std::size_t>(peak, sizeof b->bat));
  std::memset(b->bat, 0, sizeof b->bat);
  // The table shows an amount, not a layout: the first `used` entries are 1 and the rest 0,
  // whichever connections hold the bytes. Usage beyond the table's size is cut off.
  for (std::size_t i = 0; i < used && i < sizeof b->bat; ++i) b->bat[i] = 1;
  return rc::kOk;
}

int16 Stack::Impl::do_arp(Request& q) {
  auto* b = q.block<API_ARP_STRUCT>();
  std::uint32_t target = load_ip(b->target_ip);
  uint8 mac[6];
  // A hit and a miss both return kOk; on a miss target_eth keeps what the client had in it.
  if (net_->arp_find(target, mac)) {
    std::memcpy(b->target_eth, mac, 6);
    if (q.traced)
      q.say(" %s -> %02x:%02x:%02x:%02x:%02x:%02x", dotted(target).c_str(), mac[0], mac[1],
            mac[2], mac[3], mac[4], mac[5]);
    return rc::kOk;
  }
  // A miss sends a query only if the client wants one and the address is not 0. The answer is not
  // waited for, so the client has to look up again.
  bool ask = b->send_arp_request != 0 && target != 0;
  if (ask) net_->arp_ask(target);
  if (q.traced) q.say(" %s -> not cached%s", dotted(target).c_str(), ask ? ", asked" : "");
  return rc::kOk;
}

}  // namespace resident
