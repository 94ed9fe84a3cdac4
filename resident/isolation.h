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

// The policy of every link whose far side is a slirp (the private LAN's,
// or a dial-up server's NAT behind SLIP or PPP): with isolation only slirp
// itself is reached. Its host alias (the machine's loopback) at the
// gateway address, a point-to-point link's far end, its DNS proxy on UDP
// 53, and on a LAN the BOOTP server by broadcast.
struct SlirpReach {
  bool bootp = false;  // BOOTP's broadcasts go out (a LAN)
  // Asked for each DNS query: whether the proxy's resolver stays on this
  // machine. nullptr where the far side's proxy is always let through.
  bool (*dns_stays_here)() = nullptr;
  std::uint32_t peer = 0;  // the far end of a point-to-point link (host order), 0 if none
};
bool slirp_isolation_allows(const SlirpReach& reach, std::uint32_t dst_net, std::uint8_t proto,
                            std::uint16_t dport);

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
