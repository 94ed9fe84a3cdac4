/*
 * Follows closes in which slirp's FIN comes first, as a small state machine per flow. from_slirp
 * records that FIN, from_guest the guest's FIN acknowledging it, and from_slirp, on seeing that
 * one acknowledged, queues a reset built from the guest's saved headers for take_ready. Each step
 * relies on the one before, so both directions must be shown in the order they happen. A SYN or
 * RST from either side forgets the flow.
 */
#include "links/time_wait.h"

#include "links/frame.h"

namespace resident::links {

namespace {

struct Segment {
  std::uint32_t src_ip = 0, dst_ip = 0;
  std::uint16_t sport = 0, dport = 0;
  std::uint32_t seq = 0, ack = 0;
  std::uint8_t flags = 0;
  std::size_t data = 0;
  std::size_t ihl = 0;
};

constexpr std::uint8_t kFin = 0x01, kSyn = 0x02, kRst = 0x04, kAck = 0x10;
// Flows followed at once; past it the oldest state is dropped (a flow then
// only lingers in slirp as it would anyway).
constexpr std::size_t kMaxFlows = 8192;

std::optional<Segment> tcp_of(const std::uint8_t* f, std::size_t n) {
  using frame::be16;
  using frame::be32;
  if (n < 14 + 20 || be16(f + 12) != 0x0800) return std::nullopt;
  const std::uint8_t* ip = f + 14;
  std::size_t ihl = std::size_t(ip[0] & 0x0F) * 4;
  std::size_t total = be16(ip + 2);
  // n is at least 34 here, so n - 14 cannot wrap.
  if ((ip[0] >> 4) != 4 || ihl < 20 || ip[9] != 6 || total > n - 14 || total < ihl + 20 ||
      (be16(ip + 6) & 0x3FFF) != 0)
    return std::nullopt;
  const std::uint8_t* t = ip + ihl;
  std::size_t doff = std::size_t(t[12] >> 4) * 4;
  if (doff < 20 || ihl + doff > total) return std::nullopt;
  Segment s;
  s.src_ip = be32(ip + 12);
  s.dst_ip = be32(ip + 16);
  s.sport = be16(t);
  s.dport = be16(t + 2);
  s.seq = be32(t + 4);
  s.ack = be32(t + 8);
  s.flags = t[13];
  // Counted from the IP length, so Ethernet padding is left out: a 60-byte frame with total 40 and
  // two 20-byte headers has 0 bytes of data.
  s.data = total - ihl - doff;
  s.ihl = ihl;
  return s;
}

std::uint64_t key(std::uint16_t guest_port, std::uint32_t far_ip, std::uint16_t far_port) {
  // The fields fill bits 48-63, 16-47 and 0-15 without overlap, so different flows never share a
  // key.
  return std::uint64_t(guest_port) << 48 | std::uint64_t(far_ip) << 16 | far_port;
}

// The guest's reset for its FIN's flow: its headers, no data, RST at the
// sequence number after the FIN.
std::vector<std::uint8_t> reset_of(const std::vector<std::uint8_t>& head, std::size_t ihl,
                                   std::uint32_t seq) {
  std::vector<std::uint8_t> f(14 + 20 + 20, 0);
  for (std::size_t i = 0; i < 14; ++i) f[i] = head[i];
  std::uint8_t* ip = f.data() + 14;
  for (std::size_t i = 0; i < 20; ++i) ip[i] = head[14 + i];
  // IP options of the FIN are left behind: a 20-byte header, 40 bytes in all with the TCP one.
  ip[0] = 0x45;
  frame::put16(ip + 2, 40);
  frame::put16(ip + 6, 0);
  frame::put16(ip + 10, 0);
  frame::put16(ip + 10, frame::ipv4_checksum(ip, 20));
  std::uint8_t* t = ip + 20;
  const std::uint8_t* ht = head.data() + 14 + ihl;
  for (std::size_t i = 0; i < 4; ++i) t[i] = ht[i];  // the ports
  frame::put32(t + 4, seq);
  t[12] = 5 << 4;
  t[13] = kRst;
  frame::put16(t + 16, frame::transport_checksum(ip, 6, t, 20));
  return f;
}

}  // namespace

void TimeWaits::from_guest(const std::uint8_t* frame, std::size_t len) {
  auto s = tcp_of(frame, len);
  if (!s) return;
  auto it = flows_.find(key(s->sport, s->dst_ip, s->dport));
  if (it == flows_.end()) return;
  Flow& f = it->second;
  if ((s->flags & (kRst | kSyn)) || !f.far_fin) {
    flows_.erase(it);
    return;
  }
  // the guest's FIN after it had all of slirp's, slirp's FIN too
  if ((s->flags & kFin) && (s->flags & kAck) && s->ack == f.far_fin_end) {
    f.guest_fin = true;
    // A FIN takes one sequence number itself: seq 1000 with 10 bytes of data ends at 1011.
    // Unsigned arithmetic wraps as sequence numbers do.
    f.guest_fin_end = s->seq + std::uint32_t(s->data) + 1;
    std::size_t head = 14 + s->ihl + 20;
    f.head.assign(frame, frame + head);
  }
}

bool TimeWaits::from_slirp(const std::uint8_t* frame, std::size_t len) {
  auto s = tcp_of(frame, len);
  if (!s) return false;
  // Source and destination swap against from_guest, so both directions find the same entry.
  std::uint64_t k = key(s->dport, s->src_ip, s->sport);
  auto it = flows_.find(k);
  if (s->flags & (kRst | kSyn)) {
    if (it != flows_.end()) flows_.erase(it);
    return false;
  }
  if (s->flags & kFin) {
    if (it != flows_.end()) return false;  // a repeated FIN
    if (flows_.size() >= kMaxFlows) flows_.clear();
    Flow& f = flows_[k];
    f.far_fin = true;
    f.far_fin_end = s->seq + std::uint32_t(s->data) + 1;
    return false;
  }
  if (it == flows_.end() || !it->second.guest_fin || !(s->flags & kAck) ||
      s->ack != it->second.guest_fin_end)
    return false;
  // slirp acknowledged the guest's FIN after its own was: TIME_WAIT
  const Flow& f = it->second;
  // Undoes the sum from_guest saved the head with, giving back the FIN's IP header length.
  std::size_t ihl = f.head.size() - 14 - 20;
  ready_.push_back(Ended{s->sport, reset_of(f.head, ihl, f.guest_fin_end)});
  // f refers into this entry, so it goes only after the reset is built.
  flows_.erase(it);
  return true;
}

std::vector<TimeWaits::Ended> TimeWaits::take_ready() {
  std::vector<Ended> r;
  r.swap(ready_);
  return r;
}

}  // namespace resident::links
