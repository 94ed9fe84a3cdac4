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
