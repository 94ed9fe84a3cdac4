/*
 * Queues pings, sends their ICMP echo requests through one lwIP raw pcb and reports each outcome
 * to the client as an event. start() only adds to the list; run() sends what is due, counts
 * unanswered attempts and removes what is over, while on_recv() matches replies against the same
 * list. A negative verdict means a ping is still going. It has at most one request outstanding, so
 * the sequence number tells a current reply from a late one.
 */
#include "ping.h"

#include <lwip/inet_chksum.h>

#include <algorithm>

#include "events.h"
#include "interface.h"
#include "stack_trace.h"

namespace resident {

namespace {
constexpr auto kReplyWait = std::chrono::seconds(1);
constexpr uint16 kMaxData = 1472;  // one frame
constexpr uint16 kIdent = 0x5043;
}  // namespace

Pinger::Pinger(Core& core) : core_(core) {
  pcb_ = raw_new_ip_type(IPADDR_TYPE_V4, IP_PROTO_ICMP);
  if (pcb_ != nullptr) raw_recv(pcb_, &Pinger::on_recv, this);
}

Pinger::~Pinger() {
  if (pcb_ != nullptr) raw_remove(pcb_);
}

int16 Pinger::start(Client& c, API_PING_STRUCT* b) {
  Ping p;
  p.client = c.id;
  p.id = int16(next_id_++);
  // Ids run from 1 to 0x7FFF and then start again at 1, so the int16 is never zero or negative.
  if (next_id_ == 0x8000) next_id_ = 1;
  p.ip = load_ip(b->ip);
  p.count = b->count == 0 ? 1 : b->count;
  p.retries = b->retries;
  p.len = std::min<uint16>(uint16(b->len), kMaxData);  // a copy: the block may be unaligned
  p.ttl = b->ttl == 0 || b->ttl > 255 ? 255 : uint8(b->ttl);
  p.start_tick = core_.bios_ticks();
  p.due = core_.now();
  b->pid = p.id;
  Interface& net = core_.net();
  // A verdict set here means nothing is sent; run() finds it on its next pass and reports it like
  // any other.
  if (p.ip == 0 || p.ip == 0xFFFFFFFFu || pcb_ == nullptr) {
    p.verdict = ping_status::kNoReply;
  } else if (net.loops_back(p.ip)) {
    p.verdict = ping_status::kOk;  // the stack answers for itself
    p.replies = 1;
    p.reply_ttl = p.ttl;
    p.end_tick = p.start_tick;
  }
  pings_.push_back(p);
  return rc::kOk;
}

int16 Pinger::abort(Client& c, const API_PING_STRUCT* b) {
  // Only the ping the block names: another of the client's pings to the
  // same address still owes its event.
  const int16 pid = b->pid;  // a copy: the block may be unaligned
  auto it = std::find_if(pings_.begin(), pings_.end(),
                         [&](const Ping& p) { return p.client == c.id && p.id == pid; });
  if (it == pings_.end()) return rc::kNotFound;
  pings_.erase(it);
  return rc::kOk;
}

void Pinger::forget(int16 client) {
  pings_.erase(std::remove_if(pings_.begin(), pings_.end(),
                              [&](const Ping& p) { return p.client == client; }),
               pings_.end());
}

void Pinger::transmit(Ping& p) {
  pbuf* q = pbuf_alloc(PBUF_IP, u16_t(8 + p.len), PBUF_RAM);
  p.outstanding = true;
  p.due = core_.now() + kReplyWait;
  ++p.sent;
  p.seq = p.sent;
  if (q == nullptr) {  // counts as lost when the wait is over
    core_.counters().no_memory();
    return;
  }
  auto* m = static_cast<uint8*>(q->payload);
  m[0] = 8;  // echo request
  m[1] = 0;
  m[2] = m[3] = 0;
  // The identifier carries the ping id with its high byte xored with 0x50: id 0x0102 goes out as
  // 51 02, and on_recv() undoes the xor.
  m[4] = uint8(kIdent >> 8) ^ uint8(p.id >> 8);
  m[5] = uint8(p.id);
  m[6] = uint8(p.seq >> 8);
  m[7] = uint8(p.seq);
  for (uint16 i = 0; i < p.len; ++i) m[8 + i] = uint8('a' + i % 23);
  // Summed while its own field is zero; the result is already in network order, so it is copied
  // without a swap.
  u16_t sum = inet_chksum(m, u16_t(8 + p.len));
  std::memcpy(m + 2, &sum, 2);
  ip_addr_t to;
  ip_addr_set_ip4_u32(&to, p.ip);
  pcb_->ttl = p.ttl;
  err_t e = raw_sendto(pcb_, q, &to);
  if (e == ERR_RTE) ++core_.counters().t().ip_out_no_route;
  pbuf_free(q);
}

// lwIP passes the packet from its IP header on. Returning 0 leaves the buffer to the stack;
// returning 1 claims it, so it must be freed here first.
u8_t Pinger::on_recv(void* arg, raw_pcb*, pbuf* p, const ip_addr_t* addr) {
  auto* self = static_cast<Pinger*>(arg);
  uint8 head[28];
  if (pbuf_copy_partial(p, head, 20, 0) < 20) return 0;
  // The header length counts 32-bit words: 0x45 gives 5 * 4 = 20 bytes.
  std::size_t ihl = std::size_t(head[0] & 0x0F) * 4;
  if (ihl < 20 || p->tot_len < ihl + 8) return 0;
  uint8 icmp[8];
  pbuf_copy_partial(p, icmp, 8, u16_t(ihl));
  if (icmp[0] != 0) return 0;  // only echo replies are ours
  int16 id = int16(((icmp[4] ^ uint8(kIdent >> 8)) << 8) | icmp[5]);
  uint16 seq = uint16(icmp[6] << 8 | icmp[7]);
  std::uint32_t from = ip4_addr_get_u32(ip_2_ip4(addr));
  for (Ping& g : self->pings_) {
    if (g.id != id || g.ip != from || g.verdict >= 0) continue;
    if (!g.outstanding || seq != g.seq) break;  // a late reply to an attempt given up
    g.outstanding = false;
    ++g.replies;
    g.end_tick = self->core_.bios_ticks();
    g.reply_ttl = head[8];
    if (g.replies >= g.count) g.verdict = ping_status::kOk;
    else g.due = self->core_.now();
    pbuf_free(p);
    return 1;
  }
  return 0;
}

void Pinger::run(TimePoint now) {
  for (Ping& p : pings_) {
    if (p.verdict >= 0 || now < p.due) continue;
    if (p.outstanding) {  // no answer in time
      p.outstanding = false;
      ++p.lost;
      // Losses add up over the whole ping: with 2 retries the third loss ends it, as Ok if any
      // earlier attempt was answered.
      if (p.lost > p.retries) {
        p.verdict = p.replies > 0 ? ping_status::kOk : ping_status::kNoReply;
        continue;
      }
    }
    transmit(p);
  }
  // Report the finished ones; each event is the last word on its ping.
  for (std::size_t i = 0; i < pings_.size();) {
    if (pings_[i].verdict < 0) {
      ++i;
      continue;
    }
    // Copied and erased before the event goes out; i stays, since the next ping has moved into
    // this place.
    Ping p = pings_[i];
    pings_.erase(pings_.begin() + std::ptrdiff_t(i));
    Client* c = core_.client(p.client);
    if (c == nullptr) continue;
    events::PingOutcome o;
    o.id = p.id;
    o.status = p.verdict;
    o.ip = p.ip;
    o.start_tick = p.start_tick;
    o.end_tick = p.replies > 0 ? p.end_tick : 0;
    o.ttl = p.reply_ttl;
    o.replies = p.replies;
    events::ping(core_, *c, o);
  }
}

bool Pinger::due(TimePoint now) const {
  for (const Ping& p : pings_)
    if (p.verdict >= 0 || now >= p.due) return true;
  return false;
}

std::optional<TimePoint> Pinger::next(TimePoint) const {
  Soonest best;
  for (const Ping& p : pings_) best.consider(p.due);
  return best.at();
}

}  // namespace resident
