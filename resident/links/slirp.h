// The private virtual LAN (libslirp): its maker, for the factory. Only
// links/slirp.cpp includes libslirp's header.
#pragma once

#include "link.h"

namespace resident::links {

std::unique_ptr<Link> make_slirp(const Settings& s, LinkHost& host, std::string* error);

}  // namespace resident::links
