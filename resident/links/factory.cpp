// Which link carries the interface's frames: one table, a row per link
// (its setting, its text, how that text reads, how the link is built), so
// a new link is a file of its own and one row here. The settings parser
// reads PC_LAN and PC_LINK through it and says its forms when it refuses
// one. The stack's settings check (a program without the stack) compiles
// this file with SOCKLIB_LINKS_WITHOUT_MAKERS: the same rows, nothing built.
#include "links/table.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#ifndef SOCKLIB_LINKS_WITHOUT_MAKERS
#include "links/ppp_link.h"
#include "links/slip.h"
#include "links/slirp.h"
#include "links/vde.h"
#include "machine.h"
#endif

namespace resident::links {

namespace {

bool any_rest(const std::string& rest, LinkSetting* out) {
  if (rest.empty()) return false;
  out->dir = rest;
  return true;
}

bool no_rest(const std::string& rest, LinkSetting*) { return rest.empty(); }

// COMn[:BAUD]: COM1..COM4, a BAUD that divides 115200.
bool com_port(const std::string& rest, LinkSetting* out) {
  std::string com = rest.substr(0, rest.find(':'));
  if (com.size() != 4 || strncasecmp(com.c_str(), "com", 3) != 0 || com[3] < '1' || com[3] > '4')
    return false;
  unsigned baud = 115200;
  if (com.size() < rest.size()) {
    std::string b = rest.substr(5);
    if (b.empty() || b.size() > 10) return false;
    for (char c : b)
      if (c < '0' || c > '9') return false;
    unsigned long v = std::strtoul(b.c_str(), nullptr, 10);
    if (v < 2 || v > 115200 || 115200 % v != 0) return false;
    baud = unsigned(v);
  }
  out->com = com[3] - '0';
  out->baud = baud;
  return true;
}

// PC_LINK=lan: the virtual LAN, whichever PC_LAN picked.
bool the_lan(const std::string& rest, LinkSetting* out) {
  if (!rest.empty()) return false;
  const LinkRow* r = find_link(out->kind);
  if (r == nullptr || std::string(r->setting) != "PC_LAN") *out = LinkSetting{};
  return true;
}

#ifdef SOCKLIB_LINKS_WITHOUT_MAKERS
#define MAKER(f) nullptr
#else
#define MAKER(f) &f

// The serial links get their COM port from here, so a test can give them
// a port of its own.
template <typename Make>
std::unique_ptr<Link> on_com_port(const Settings& s, LinkHost& host, std::string* error,
                                  Make make) {
  SerialSetting port{s.link.com, s.link.baud};
  PortOpener open = [&](SerialPortHost& h, std::string* e) {
    return open_serial_port(pc::machine(), port, h, e);
  };
  std::string why;
  std::unique_ptr<Link> l = make(s, host, open, &why);
  if (!l) *error = "PC_LINK=" + s.link.text() + ": " + why;
  return l;
}
std::unique_ptr<Link> slip_on_com(const Settings& s, LinkHost& host, std::string* error) {
  return on_com_port(s, host, error,
                     [](const Settings& s, LinkHost& h, const PortOpener& o, std::string* e) {
                       return make_slip(s, h, o, e);
                     });
}
std::unique_ptr<Link> ppp_on_com(const Settings& s, LinkHost& host, std::string* error) {
  return on_com_port(s, host, error,
                     [](const Settings& s, LinkHost& h, const PortOpener& o, std::string* e) {
                       return make_ppp(s, h, o, e);
                     });
}
#endif

const char* const kComNote = "COM1..COM4, a BAUD that divides 115200";

const LinkRow kRows[] = {
    {"PC_LAN", "slirp", false, "slirp", nullptr, no_rest, MAKER(make_slirp)},
    {"PC_LAN", "vde", false, "vde:DIR", "DIR: the folder of a vde_switch -s DIR", any_rest,
     MAKER(make_vde)},
    {"PC_LINK", "lan", true, "lan", nullptr, the_lan, nullptr},
    {"PC_LINK", "slip", true, "slip:COMn[:BAUD]", kComNote, com_port, MAKER(slip_on_com)},
    {"PC_LINK", "cslip", true, "cslip:COMn[:BAUD]", kComNote, com_port, MAKER(slip_on_com)},
    {"PC_LINK", "ppp", true, "ppp:COMn[:BAUD]", kComNote, com_port, MAKER(ppp_on_com)},
};

std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

const LinkRow* find_link(const std::string& kind) {
  for (const LinkRow& r : kRows)
    if (kind == r.name) return &r;
  return nullptr;
}

bool parse_link(const char* setting, const char* text, LinkSetting* out) {
  std::string t = trim(text ? text : "");
  for (const LinkRow& r : kRows) {
    if (std::string(r.setting) != setting) continue;
    std::size_t n = std::strlen(r.name);
    if (t.size() < n || (t.size() > n && t[n] != ':')) continue;
    bool same = r.any_case ? strncasecmp(t.c_str(), r.name, n) == 0 : t.compare(0, n, r.name) == 0;
    if (!same) continue;
    LinkSetting l = *out;
    std::string rest = t.size() > n ? t.substr(n + 1) : "";
    if (t.size() > n && rest.empty()) return false;  // "vde:", "slirp:"
    if (!r.parse(rest, &l)) return false;
    if (r.parse != the_lan) l.kind = r.name;
    *out = l;
    return true;
  }
  return false;
}

std::string link_forms(const char* setting) {
  std::vector<const LinkRow*> rows;
  for (const LinkRow& r : kRows)
    if (std::string(r.setting) == setting) rows.push_back(&r);
  std::string forms, notes;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) forms += i + 1 == rows.size() ? " or " : ", ";
    forms += rows[i]->form;
    if (rows[i]->note != nullptr && notes.find(rows[i]->note) == std::string::npos)
      notes += (notes.empty() ? "" : "; ") + std::string(rows[i]->note);
  }
  return notes.empty() ? forms : forms + " (" + notes + ")";
}

#ifndef SOCKLIB_LINKS_WITHOUT_MAKERS
std::unique_ptr<Link> make(const Settings& s, LinkHost& host, std::string* error) {
  const LinkRow* r = find_link(s.link.kind);
  if (r == nullptr || r->make == nullptr) {
    *error = "no link is called " + s.link.kind;
    return nullptr;
  }
  return r->make(s, host, error);
}
#endif

}  // namespace resident::links
