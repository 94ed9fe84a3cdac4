// Which link carries the interface's frames, from the settings; each link
// is a file of its own.
#include "link.h"
#include "links/slirp.h"
#include "links/vde.h"

namespace resident::links {

std::unique_ptr<Link> make(const Settings& s, LinkHost& host, std::string* error) {
  switch (s.lan) {
    case Lan::vde: return make_vde(s, host, error);
    case Lan::slirp: break;
  }
  return make_slirp(s, host, error);
}

}  // namespace resident::links
