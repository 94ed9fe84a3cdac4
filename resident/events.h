// The events the stack raises, one function per kind: each fills the
// stack's record for it, calls the client's entry (if it gave one) and
// traces what the client answered.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core.h"

namespace resident::events {

void tcp_status(Core& core, Client& c, int16 tid, int16 status);

// The client is offered the n bytes staged in rx_stage: what it took (at
// most n) and the window it says it has now.
struct Taken {
  std::uint32_t consumed = 0;
  std::uint32_t window = 0;
};
Taken tcp_receive(Core& core, Client& c, int16 tid, std::uint32_t n);

// The client is asked for up to `room` bytes into tx_stage; how many it
// put there (at most room).
std::uint32_t tcp_transmit(Core& core, Client& c, int16 tid, std::uint32_t room);

struct PingOutcome {
  int16 id = 0;
  int16 status = 0;
  std::uint32_t ip = 0;  // network order
  std::int32_t start_tick = 0, end_tick = 0;
  uint16 ttl = 0;
  uint16 replies = 0;
};
void ping(Core& core, Client& c, const PingOutcome& p);

// addrs in network order; only the first four are carried.
void dns(Core& core, Client& c, int16 id, int16 status, const std::string& name,
         const std::vector<std::uint32_t>& addrs);

struct UdpArrival {
  uint16 src_port = 0, dst_port = 0;     // host order
  std::uint32_t src_ip = 0, dst_ip = 0;  // network order
  const uint8* src_eth = nullptr;        // six bytes each
  const uint8* dst_eth = nullptr;
  const uint8* data = nullptr;
  std::size_t len = 0;  // at most kStage
};
void udp(Core& core, Client& c, const UdpArrival& d);

// The link's network came up (ppp_status::kUp) or went down; `why` is for
// the trace alone.
void ppp(Core& core, Client& c, int16 status, const std::string& why);

}  // namespace resident::events
