// The stack's own accounting. Debian's lwIP has its statistics compiled
// out, so every counter is kept here from the frames that cross the
// interface and from what the engine reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <unordered_map>

#include "link.h"
#include "links/frame.h"

namespace resident {

// Same order and width as the counters of the statistics request.
struct Tally {
  std::uint32_t arp_co_req_recv, arp_co_rep_recv, arp_co_req_sent, arp_co_rep_sent;
  std::uint32_t tcp_curr_estab, tcp_attempts_fails, tcp_estab_resets, tcp_in_segs,
      tcp_out_segs, tcp_retrans_segs;
  std::uint32_t udp_in_datagrams, udp_out_datagrams, udp_in_errors, udp_no_ports;
  std::uint32_t ip_in_receives, ip_in_delivers, ip_in_hdr_errors, ip_in_adr_errors,
      ip_in_unknown_protos, ip_in_discards, ip_out_requests, ip_out_discards,
      ip_out_no_route, ip_reasm_oks;
  std::uint32_t icmp_in_segs, icmp_ping_req, icmp_ping_reply;
  std::uint32_t net_rx_frames, net_rx_alignment, net_rx_crc, net_rx_runt, net_rx_no_buffers,
      net_tx_frames, net_tx_collisions, net_tx_timeouts;
  std::uint32_t bootp_requests, bootp_replies;
};
static_assert(sizeof(Tally) == 37 * 4, "37 counters");

class Counters {
 public:
  // What the receive side needs to know about the interface: its address
  // and mask (network order) and whether a UDP port has a listener.
  struct Local {
    std::uint32_t ip = 0, mask = 0;
    std::function<bool(std::uint16_t)> udp_bound;
  };

  // A frame in the link's framing: the link's counters, then its packet.
  void rx_frame(Framing framing, const std::uint8_t* f, std::size_t n, const Local& local);
  void tx_frame(Framing framing, const std::uint8_t* f, std::size_t n);
  void zero();

  // The stack wanted memory and got none: a buffer for a frame or datagram
  // that arrived (counted as no buffers as well), a pcb, a packet to send.
  // Kept for the memory statistics; zeroing the counters leaves it.
  void no_buffer() {
    ++t_.net_rx_no_buffers;
    ++alloc_fails_;
  }
  void no_memory() { ++alloc_fails_; }
  std::uint32_t alloc_fails() const { return alloc_fails_; }

  Tally& t() { return t_; }
  const Tally& t() const { return t_; }

 private:
  struct FlowKey {
    std::uint64_t k;
    bool operator==(const FlowKey& o) const { return k == o.k; }
  };
  struct FlowHash {
    std::size_t operator()(const FlowKey& f) const { return std::hash<std::uint64_t>()(f.k); }
  };
  void rx_ip(const std::uint8_t* p, std::size_t n, const Local& local);
  void tx_ip(const std::uint8_t* p, std::size_t n);
  void tx_tcp(const std::uint8_t* ip, const std::uint8_t* tcp, std::size_t seg_len);

  Tally t_{};
  std::uint32_t alloc_fails_ = 0;
  // Highest sequence number sent per flow, to tell retransmissions.
  std::unordered_map<FlowKey, std::uint32_t, FlowHash> sent_;
};

}  // namespace resident
