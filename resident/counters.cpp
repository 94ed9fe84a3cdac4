/*
 * Tallies traffic by reading the headers of the frames passed in, without changing them. Receive
 * and transmit each strip the link framing, count ARP by opcode, and hand IPv4 on to be counted by
 * protocol. Outgoing TCP also goes through a per-flow mark of the highest sequence number sent,
 * which is how retransmissions are told from new data.
 */
#include "counters.h"

#include <cstring>

namespace resident {

namespace {

using frame::be16;
using frame::be32;

// Summing a header together with its own checksum field gives 0 when it is intact.
bool checksum_ok(const std::uint8_t* p, std::size_t n) { return frame::ipv4_checksum(p, n) == 0; }

std::uint32_t read_addr(const std::uint8_t* p) {  // network order, as stored
  std::uint32_t a;
  std::memcpy(&a, p, 4);
  return a;
}

}  // namespace

void Counters::rx_frame(Framing framing, const std::uint8_t* f, std::size_t n,
                        const Local& local) {
  ++t_.net_rx_frames;
  if (framing == Framing::BareIp) {
    if (n == 0) ++t_.net_rx_runt;
    else rx_ip(f, n, local);
    return;
  }
  if (n < frame::kEth) {
    ++t_.net_rx_runt;
    return;
  }
  std::uint16_t type = be16(f + 12);
  if (type == 0x0806) {
    // The opcode is bytes 6 and 7 of the ARP header, so 8 bytes must be there; a shorter one
    // counts only as a frame.
    if (n >= frame::kEth + 8) {
      std::uint16_t op = be16(f + frame::kEth + 6);
      if (op == 1) ++t_.arp_co_req_recv;
      else if (op == 2) ++t_.arp_co_rep_recv;
    }
    return;
  }
  if (type != 0x0800) return;
  rx_ip(f + frame::kEth, n - frame::kEth, local);
}

void Counters::rx_ip(const std::uint8_t* p, std::size_t n, const Local& local) {
  ++t_.ip_in_receives;
  std::size_t ihl = 0, total = 0;
  const std::uint8_t* ip = packet::ipv4(p, n, &ihl, &total);
  if (ip == nullptr || !checksum_ok(ip, ihl)) {
    ++t_.ip_in_hdr_errors;
    return;
  }
  std::uint32_t dst = read_addr(ip + 16);
  bool ours = dst == local.ip || dst == 0xFFFFFFFFu ||
              (local.mask != 0 && dst == ((local.ip & local.mask) | ~local.mask));
  if (!ours) {
    ++t_.ip_in_adr_errors;
    return;
  }
  std::uint16_t frag = be16(ip + 6);
  bool more = frag & 0x2000;
  std::uint16_t offset = frag & 0x1FFF;
  // The last fragment has an offset but no more-fragments bit, so it alone counts the datagram
  // here.
  if (offset != 0 && !more) ++t_.ip_reasm_oks;
  if (offset != 0 || more) return;  // the protocols are counted on whole datagrams
  const std::uint8_t* l4 = ip + ihl;
  std::size_t l4len = total - ihl;
  switch (ip[9]) {
    case 1:
      ++t_.ip_in_delivers;
      ++t_.icmp_in_segs;
      if (l4len >= 1 && l4[0] == 0) ++t_.icmp_ping_reply;
      break;
    case 6:
      ++t_.ip_in_delivers;
      ++t_.tcp_in_segs;
      break;
    case 17: {
      ++t_.ip_in_delivers;
      // The UDP length field includes its own 8-byte header and may not run past the IP payload.
      if (l4len < 8 || be16(l4 + 4) < 8 || be16(l4 + 4) > l4len) {
        ++t_.udp_in_errors;
        break;
      }
      std::uint16_t sport = be16(l4), dport = be16(l4 + 2);
      if (sport == 67 && dport == 68) ++t_.bootp_replies;
      if (local.udp_bound && local.udp_bound(dport)) ++t_.udp_in_datagrams;
      else ++t_.udp_no_ports;
      break;
    }
    default:
      ++t_.ip_in_unknown_protos;
      break;
  }
}

void Counters::tx_frame(Framing framing, const std::uint8_t* f, std::size_t n) {
  ++t_.net_tx_frames;
  if (framing == Framing::BareIp) {
    tx_ip(f, n);
    return;
  }
  if (n < frame::kEth) return;
  std::uint16_t type = be16(f + 12);
  if (type == 0x0806) {
    if (n >= frame::kEth + 8) {
      std::uint16_t op = be16(f + frame::kEth + 6);
      if (op == 1) ++t_.arp_co_req_sent;
      else if (op == 2) ++t_.arp_co_rep_sent;
    }
    return;
  }
  if (type != 0x0800) return;
  tx_ip(f + frame::kEth, n - frame::kEth);
}

void Counters::tx_ip(const std::uint8_t* p, std::size_t n) {
  std::size_t ihl = 0, total = 0;
  const std::uint8_t* ip = packet::ipv4(p, n, &ihl, &total);
  if (ip == nullptr) return;
  ++t_.ip_out_requests;
  // The first fragment has offset 0 and is still counted by protocol.
  if ((be16(ip + 6) & 0x1FFF) != 0) return;  // later fragments carry no header
  const std::uint8_t* l4 = ip + ihl;
  std::size_t l4len = total - ihl;
  switch (ip[9]) {
    case 1:
      if (l4len >= 1 && l4[0] == 8) ++t_.icmp_ping_req;
      break;
    case 6:
      ++t_.tcp_out_segs;
      if (l4len >= 20) tx_tcp(ip, l4, l4len);
      break;
    case 17:
      ++t_.udp_out_datagrams;
      if (l4len >= 8 && be16(l4 + 2) == 67) ++t_.bootp_requests;
      break;
    default:
      break;
  }
}

void Counters::tx_tcp(const std::uint8_t* ip, const std::uint8_t* tcp, std::size_t seg_len) {
  std::size_t doff = std::size_t(tcp[12] >> 4) * 4;
  if (doff < 20 || doff > seg_len) return;
  std::uint8_t flags = tcp[13];
  // dst address and both ports name the flow; our own address is the same
  // for every flow that matters.
  FlowKey key{std::uint64_t(be32(ip + 16)) << 32 | std::uint64_t(be16(tcp)) << 16 |
              be16(tcp + 2)};
  if (flags & 0x04) {  // RST ends the flow
    sent_.erase(key);
    return;
  }
  // SYN and FIN each take one sequence number: 100 bytes with FIN at 1000 give len 101 and end
  // 1101.
  std::uint32_t len = std::uint32_t(seg_len - doff) + ((flags & 0x02) ? 1 : 0) +
                      ((flags & 0x01) ? 1 : 0);
  if (len == 0) return;  // a bare ACK is never a retransmission
  std::uint32_t seq = be32(tcp + 4);
  std::uint32_t end = seq + len;
  if (flags & 0x02) {  // SYN starts the flow afresh, unless it is sent again
    auto it = sent_.find(key);
    if (it != sent_.end() && it->second == end) ++t_.tcp_retrans_segs;
    sent_[key] = end;
    return;
  }
  auto it = sent_.find(key);
  // A flow first seen mid-stream has nothing to compare with, so its segment only sets the mark.
  if (it == sent_.end()) {
    if (sent_.size() >= 4096) sent_.clear();
    sent_.emplace(key, end);
    return;
  }
  // The signed difference survives wraparound: seq 0xFFFFFFF0 against a mark of 0x10 is -32, a
  // retransmission. With the mark at 1500, a segment from 1400 to 1600 counts once and moves the
  // mark to 1600.
  if (std::int32_t(seq - it->second) < 0) ++t_.tcp_retrans_segs;
  if (std::int32_t(end - it->second) > 0) it->second = end;
}

// The flow marks go too, so each flow's next data segment sets a fresh mark instead of being
// compared with the old one.
void Counters::zero() {
  t_ = Tally{};
  sent_.clear();
}

}  // namespace resident
