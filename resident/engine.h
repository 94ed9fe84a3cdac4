// lwIP itself: started once per process (it has no teardown), its timers,
// and the few walks over its own tables the stack needs. The only file
// that includes lwIP's private headers is engine.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

namespace resident::engine {

// lwip_init() on the first call in the process; later calls do nothing.
void start();
// Runs lwIP's due timers; milliseconds to its next one, or -1.
void run_timers();
std::int64_t next_timer_ms();
// lwIP's calls for its own thread (the loopback path's delivery), queued
// inside its output path: run by the loop, never from inside that path.
bool deferred_pending();
void run_deferred();
// After a batch of frames from the link, for every connection:
// - the ACKs lwIP holds back for its 250 ms timer go now. A lone segment's
//   ACK otherwise waits that timer while its sender's Nagle rule holds the
//   next small one back for it: 250 ms for each such exchange between two
//   stacks like this one.
// - losses are recovered without lwIP's retransmission timer, which its
//   500 ms ticks make 1.5 s at least: after a fast retransmit, each ACK
//   that covers only part of what was in flight has the next missing
//   segment sent at once (NewReno's partial ACK), so a burst of losses
//   costs a round trip each; and with fewer than four segments in flight
//   and nothing new to send, fewer duplicate ACKs than three start the
//   fast retransmit (early retransmit), as only that many can come.
// The second, and a probe after a silence with data in flight, only on an
// Ethernet (recover_fast(true)): a serial line's round trip is its own,
// and lwIP's timer is made for it.
void after_input();
void recover_fast(bool on);
// Whether any UDP pcb is bound to the port (host order).
bool udp_port_bound(std::uint16_t port);
// For a new peer's SYN to local `port`: whether lwIP already has that
// peer's connection (a repeated SYN), and how many handshakes are under way
// on the port. Addresses in network order, ports in host order.
struct Handshakes {
  bool peer_known = false;
  std::size_t half_open = 0;
};
Handshakes tcp_handshakes(std::uint16_t port, std::uint32_t src, std::uint16_t sport);
// Bytes (and a FIN each) of connections the stack has handed back to lwIP
// to finish (no callback argument) not yet acknowledged.
std::size_t closed_unacked();
// Ends every TCP pcb still in lwIP's lists: closed connections still
// finishing, time-wait, bound and listening ones. Every pcb in the process
// is the stack's, and lwIP outlives the stack.
void drop_all_tcp();

}  // namespace resident::engine
