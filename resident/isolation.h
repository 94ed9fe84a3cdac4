// PC_ISOLATE's filter, in one place for every side that lets frames out to
// a link whose far side reaches beyond this machine: the stack's interface
// and lan_nat's gateway.
#pragma once

#include <cstddef>
#include <cstdint>

#include "link.h"

namespace resident {

// Whether isolation lets this frame (in `framing`) through to `link`: ARP
// stays on the wire and passes; an IP packet passes when the link's policy
// allows its destination; anything else is dropped.
bool isolation_passes(Framing framing, const std::uint8_t* f, std::size_t n, const Link& link);

}  // namespace resident
