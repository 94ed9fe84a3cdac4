// PPP over a COM port (PC_LINK=ppp:COMn): the engine of links/ppp/ between
// the port and the interface, which sees bare IP packets. The link starts
// negotiating once the port has carrier, takes the address the peer
// assigns and tells the stack when its network comes and goes.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "link.h"
#include "links/ppp/engine.h"
#include "links/serial_port.h"

namespace resident::links {

// `tune` may change the engine's settings (tests shorten its timers).
std::unique_ptr<Link> make_ppp(const Settings& s, LinkHost& host, const PortOpener& open,
                               std::string* error,
                               const std::function<void(ppp::Config&)>& tune = nullptr);

}  // namespace resident::links
