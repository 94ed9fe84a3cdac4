// PC_ISOLATE's filter, in one place for every side that lets frames out to
// a link whose far side reaches beyond this machine: the stack's interface
// and lan_nat's gateway.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link.h"

namespace resident {

// Whether isolation lets this frame (in `framing`) through to `link`: ARP
// stays on the wire and passes; an IP packet passes when the link's policy
// allows its destination; anything else is dropped.
bool isolation_passes(Framing framing, const std::uint8_t* f, std::size_t n, const Link& link);

// The other direction, for a link whose far side is the host's network
// (libslirp hands a PC what came to its host sockets with the sender's own
// address): whether this frame may reach the PC. ARP passes; an IPv4
// packet passes when it comes from the link's own network (its gateway,
// host alias and DNS proxy) or the host's loopback; anything else is
// dropped, so nothing from beyond this machine reaches a PC.
bool isolation_admits(Framing framing, const std::uint8_t* f, std::size_t n,
                      const AddressPlan& plan);

// What the side that dropped a frame hands back to its sender, made here
// and never sent beyond the machine, so a program hears at once what a
// refusing gateway would tell it: a TCP segment gets a reset from its
// destination (lwIP ends a connect on a reset, and takes no notice of ICMP
// errors); any other IP packet gets ICMP "communication administratively
// prohibited" from the link's gateway. In the same framing, addresses
// swapped. Empty where nothing is owed: ARP, a reset, an ICMP error, a
// broadcast or multicast, a later fragment, a packet it cannot read.
std::vector<std::uint8_t> isolation_answer(Framing framing, const std::uint8_t* f,
                                           std::size_t n, const Link& link);

}  // namespace resident
