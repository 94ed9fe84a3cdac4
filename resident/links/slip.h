// SLIP on a COM port of the emulated PC: its maker, for the factory.
#pragma once

#include "link.h"

namespace resident::links {

std::unique_ptr<Link> make_slip(const Settings& s, LinkHost& host, std::string* error);

}  // namespace resident::links
