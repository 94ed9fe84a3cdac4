// The TCP segments a host sent again, counted in a capture (PC_PCAP) by the
// stack counters' rule: a segment with data that starts below the highest
// sequence number already sent on its flow.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "eth_frames.h"
#include "pcap_file.h"

namespace capture {

inline int retransmissions(const std::vector<Frame>& frames, const eth::Ip4& from) {
  std::map<std::uint32_t, std::uint32_t> highest;  // by the flow's two ports
  int n = 0;
  for (const auto& f : frames) {
    auto ip = eth::read_ipv4(f);
    if (!ip || ip->proto != 6 || ip->src != from) continue;
    auto t = eth::read_tcp(ip->payload);
    if (!t || t->data.empty()) continue;
    std::uint32_t flow = std::uint32_t(t->sport) << 16 | t->dport;
    auto it = highest.find(flow);
    if (it != highest.end() && std::int32_t(t->seq - it->second) < 0) ++n;
    std::uint32_t end = t->seq + std::uint32_t(t->data.size());
    if (it == highest.end() || std::int32_t(end - it->second) > 0) highest[flow] = end;
  }
  return n;
}

}  // namespace capture
