// A port of a vde2 switch as the stack's Ethernet (PC_LAN=vde:DIR): its
// maker, for the factory, and the address a stack takes on a switch.
#pragma once

#include "link.h"

namespace resident::links {

std::unique_ptr<Link> make_vde(const Settings& s, LinkHost& host, std::string* error);

// PC_MAC when given; else 52:54 and 32 bits: 10 from a hash of the host
// (/etc/machine-id and the host name), the process id's low 22 below, so
// stacks started side by side on one switch never share an address (pids
// are at most 2^22), two hosts' seldom do, and none takes the private
// LAN's 52:54:00:12:34:56 (the third byte is never 00).
void vde_mac(const Settings& s, std::uint8_t out[6]);

// The MTU of every station on a switch: 1500, or PC_MTU's when smaller (a
// larger one is said on stderr, as `who`, and not taken: the switch
// carries no longer frames).
std::uint16_t switch_mtu(const Settings& s, const char* who);

}  // namespace resident::links
