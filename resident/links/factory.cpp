// Which link carries the interface's frames: the private libslirp LAN, or
// a COM port (PC_LINK); each link in its own file.
#include "link.h"
#include "links/slip.h"
#include "links/slirp.h"

namespace resident::links {

std::unique_ptr<Link> make(const Settings& s, LinkHost& host, std::string* error) {
  switch (s.link.kind) {
    case LinkSetting::Kind::Slip: return make_slip(s, host, error);
    case LinkSetting::Kind::Ppp:
      *error = "PC_LINK=" + s.link.text() + ": PPP is not available in this build";
      return nullptr;
    case LinkSetting::Kind::Lan: break;
  }
  return make_slirp(s, host, error);
}

}  // namespace resident::links
