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
// Sends now the ACKs lwIP holds back for its 250 ms timer: called after a
// batch of frames from the link. A lone segment's ACK otherwise waits that
// timer while its sender's Nagle rule holds the next small one back for
// it, 250 ms for each such exchange between two stacks like this one.
void ack_held();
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
