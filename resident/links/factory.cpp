// Which link carries the interface's frames, from the settings: the
// private libslirp LAN, a vde2 switch port (PC_LAN), or a COM port
// (PC_LINK); each link is a file of its own.
#include "link.h"
#include "links/ppp_link.h"
#include "links/slip.h"
#include "links/slirp.h"
#include "links/vde.h"
#include "machine.h"

namespace resident::links {

std::unique_ptr<Link> make(const Settings& s, LinkHost& host, std::string* error) {
  if (s.link.kind != LinkSetting::Kind::Lan) {
    // The serial links get their COM port from here, so a test can give
    // them a port of its own.
    SerialSetting port{s.link.com, s.link.baud};
    PortOpener open = [&](SerialPortHost& h, std::string* e) {
      return open_serial_port(pc::machine(), port, h, e);
    };
    std::string why;
    auto l = s.link.kind == LinkSetting::Kind::Ppp ? make_ppp(s, host, open, &why)
                                                   : make_slip(s, host, open, &why);
    if (!l) *error = "PC_LINK=" + s.link.text() + ": " + why;
    return l;
  }
  if (s.lan == Lan::vde) return make_vde(s, host, error);
  return make_slirp(s, host, error);
}

}  // namespace resident::links
