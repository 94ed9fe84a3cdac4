// SLIP on a COM port of the emulated PC: its maker, for the factory.
#pragma once

#include "link.h"
#include "links/serial_port.h"

namespace resident::links {

// On the port `open` gives (PC_LINK's COM port, from the factory).
std::unique_ptr<Link> make_slip(const Settings& s, LinkHost& host, const PortOpener& open,
                                std::string* error);

}  // namespace resident::links
