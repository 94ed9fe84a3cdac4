// Which link carries the interface's frames. Today there is one: the
// private libslirp LAN; further links are added here, each in its own file.
#include "link.h"
#include "links/slirp.h"

namespace resident::links {

std::unique_ptr<Link> make(const Settings& s, LinkHost& host, std::string* error) {
  return make_slirp(s, host, error);
}

}  // namespace resident::links
