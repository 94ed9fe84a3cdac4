/*
 * Turns the PC_ environment variables into a Settings value and writes forwards and link settings
 * back as text. Settings::from_env starts from defaults() and replaces a field only after its text
 * has passed a check, so a refused value leaves the default standing. Small helpers trim, split
 * and range-check; the parse functions build on them and report failure by returning false.
 * Refusals meet in one place, which either prints them or hands the first to the caller.
 */
#include "resident/settings.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "boot.h"
#include "links/table.h"

namespace resident {

namespace {

constexpr const char* kDefaultForward = "tcp:127.0.0.1:7007:7";

// Digits only: strtoul alone would also take leading spaces and a sign. Leading zeros pass, so
// "0080" gives 80. On failure *out is untouched, which lets callers preset it to 0 and test for
// that.
bool parse_number(const std::string& s, unsigned long max, unsigned long* out) {
  // Ten digits bound the conversion: where unsigned long is 32 bits a larger value comes back as
  // ULONG_MAX, still above the limits used here.
  if (s.empty() || s.size() > 10) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
  if (v > max) return false;
  *out = v;
  return true;
}

// Empty parts are kept, so "a,,b" gives three parts and an empty string gives one. The callers
// rely on this to count fields.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = s.find(sep, pos);
    parts.push_back(s.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return parts;
}

std::string trim(const std::string& s) {
  std::size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  std::size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

std::string addr_text(std::uint32_t host_order) {
  char b[INET_ADDRSTRLEN];
  in_addr a{htonl(host_order)};
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

}  // namespace

// The host address is always written, the guest address only when nonzero. A four-field result
// therefore has a dotted second field, which parse_forwards reads back as the host address.
std::string Forward::text() const {
  std::string t = std::string(udp ? "udp" : "tcp") + ":" + addr_text(host_addr) + ":" +
                  std::to_string(host_port) + ":";
  if (guest_addr != 0) t += addr_text(guest_addr) + ":";
  return t + std::to_string(guest_port);
}

// Null or blank text means load at 0x61. Switching off leaves *vector as it was, and a refusal
// changes neither output.
bool parse_stack_setting(const char* text, bool* load, std::uint8_t* vector) {
  std::string s = trim(text ? text : "");
  if (s.empty()) {
    *load = true;
    *vector = 0x61;
    return true;
  }
  if (strcasecmp(s.c_str(), "off") == 0 || s == "0" || strcasecmp(s.c_str(), "no") == 0) {
    *load = false;
    return true;
  }
  // 0x61, 61h or 61: always hexadecimal, as vectors are written.
  std::string h = s;
  // Only one of the two markings is removed: "0x61" and "61h" both become "61", while "0x61h"
  // keeps its h and fails the length check below.
  if (h.size() > 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X')) h = h.substr(2);
  else if (h.size() > 1 && (h.back() == 'h' || h.back() == 'H')) h.pop_back();
  if (h.empty() || h.size() > 2) return false;
  unsigned v = 0;
  for (char c : h) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    // For "61": 0 * 16 + 6 = 6, then 6 * 16 + 1 = 97, which is 0x61.
    v = v * 16 + unsigned(d);
  }
  if (v < 0x60 || v > 0x6F) return false;
  *load = true;
  *vector = std::uint8_t(v);
  return true;
}

// Blank text and "off" succeed with an empty list. On failure *out may already hold the items
// before the bad one, so use it only when true comes back.
bool parse_forwards(const char* text, std::vector<Forward>* out, std::string* error) {
  out->clear();
  std::string all = trim(text ? text : "");
  if (all.empty() || strcasecmp(all.c_str(), "off") == 0 || all == "none") return true;
  for (const std::string& raw : split(all, ',')) {
    std::string item = trim(raw);
    // Stray commas are harmless: "a,,b" and a trailing comma just skip the empty item.
    if (item.empty()) continue;
    std::vector<std::string> f = split(item, ':');
    Forward fw;
    if (f.size() < 3 || f.size() > 5) {
      *error = "'" + item + "': expected tcp:[ADDR:]HOSTPORT:[GUESTADDR:]GUESTPORT";
      return false;
    }
    if (f[0] == "tcp") fw.udp = false;
    else if (f[0] == "udp") fw.udp = true;
    else {
      *error = "'" + item + "': protocol must be tcp or udp";
      return false;
    }
    // Four fields are ADDR:HOSTPORT:GUESTPORT or HOSTPORT:GUESTADDR:GUESTPORT:
    // an address has dots, a port none.
    bool host_given = f.size() == 5 || (f.size() == 4 && f[1].find('.') != std::string::npos);
    bool guest_given = f.size() == 5 || (f.size() == 4 && !host_given);
    // Stores the address in host order, the order addr_text expects. The return is 1 only for a
    // full dotted address, so a host name is refused.
    auto address = [&](const std::string& text, const char* what, std::uint32_t* out) {
      in_addr a{};
      if (inet_pton(AF_INET, text.c_str(), &a) != 1) {
        *error = "'" + item + "': bad " + what + " address";
        return false;
      }
      *out = ntohl(a.s_addr);
      return true;
    };
    std::size_t i = 1;
    if (host_given && !address(f[i++], "host", &fw.host_addr)) return false;
    const std::string& host_port = f[i++];
    if (guest_given && !address(f[i++], "guest", &fw.guest_addr)) return false;
    if (guest_given && fw.guest_addr == 0) {
      *error = "'" + item + "': bad guest address";
      return false;
    }
    const std::string& guest_port = f[i];
    unsigned long hp = 0, gp = 0;
    if (!parse_number(host_port, 65535, &hp) || hp == 0 || !parse_number(guest_port, 65535, &gp) ||
        gp == 0) {
      *error = "'" + item + "': ports must be 1..65535";
      return false;
    }
    fw.host_port = std::uint16_t(hp);
    fw.guest_port = std::uint16_t(gp);
    out->push_back(fw);
  }
  return true;
}

// Needs six colon-separated pairs of exactly two hex digits. The bytes gather in m and are copied
// at the end, so a refusal leaves out unchanged.
bool parse_mac(const char* text, std::uint8_t out[6]) {
  std::string s = trim(text ? text : "");
  std::vector<std::string> parts = split(s, ':');
  if (parts.size() != 6) return false;
  std::uint8_t m[6];
  for (int i = 0; i < 6; ++i) {
    const std::string& p = parts[std::size_t(i)];
    if (p.size() != 2 || !std::isxdigit(static_cast<unsigned char>(p[0])) ||
        !std::isxdigit(static_cast<unsigned char>(p[1])))
      return false;
    m[i] = std::uint8_t(std::strtoul(p.c_str(), nullptr, 16));
  }
  // A station's own address is never a group address, and zeros are no one.
  if ((m[0] & 1) != 0 || (m[0] | m[1] | m[2] | m[3] | m[4] | m[5]) == 0) return false;
  std::memcpy(out, m, 6);
  return true;
}

std::string LinkSetting::text() const {
  if (kind == "slirp") return kind;
  if (kind == "vde") return kind + ":" + dir;
  return kind + ":COM" + std::to_string(com) + ":" + std::to_string(baud);
}

Settings Settings::defaults() {
  Settings s;
  std::string err;
  parse_forwards(kDefaultForward, &s.forwards, &err);
  return s;
}

// Registered together with from_env by the settings check, so a variable read there needs its name
// here too.
const std::vector<std::string>& Settings::names() {
  static const std::vector<std::string> n = {
      "PC_STACK", "PC_FORWARD", "PC_ISOLATE",       //
      "PC_DNS_PORT", "PC_PCAP", "PC_LAN", "PC_MAC", //
      "PC_MTU", "PC_LINK", "PC_PPP_USER",           //
      "PC_PPP_PASSWORD", "PC_PPP_VJ",               //
  };
  return n;
}

Settings Settings::from_env(std::string* fault) {
  Settings s = defaults();
  // The first fault goes to the caller; without one, each is said here and
  // the setting keeps its default.
  auto refuse = [fault](const char* name, const char* value, const std::string& allowed) {
    std::string f = pc::setting_fault(name, value, allowed);
    if (fault == nullptr) std::fprintf(stderr, "resident: %s\n", f.c_str());
    else if (fault->empty()) *fault = f;
  };
  if (const char* v = std::getenv("PC_STACK")) {
    bool load = s.load;
    std::uint8_t vector = s.vector;
    // A blank PC_STACK is refused here, although parse_stack_setting by itself would accept it as
    // the default vector.
    if (!trim(v).empty() && parse_stack_setting(v, &load, &vector)) {
      s.load = load;
      s.vector = vector;
    } else {
      refuse("PC_STACK", v, "off or a vector 0x60..0x6F (0x61, 61h or 61)");
    }
  }
  if (const char* f = std::getenv("PC_FORWARD")) {
    s.forwards_given = true;
    std::string err;
    std::vector<Forward> fw;
    // Parsing into a local list keeps the defaults intact when a later item fails. An empty or
    // "off" value succeeds and replaces the default with no forwards.
    if (parse_forwards(f, &fw, &err)) s.forwards = fw;
    else
      refuse("PC_FORWARD", f,
             "tcp:[ADDR:]HOSTPORT:[GUESTADDR:]GUESTPORT or udp:..., comma-separated; " + err);
  }
  if (const char* i = std::getenv("PC_ISOLATE")) {
    std::string v = trim(i);
    if (v == "1" || strcasecmp(v.c_str(), "on") == 0 || strcasecmp(v.c_str(), "yes") == 0)
      s.isolate = true;
    else if (v == "0" || strcasecmp(v.c_str(), "off") == 0 || strcasecmp(v.c_str(), "no") == 0)
      s.isolate = false;
    else refuse("PC_ISOLATE", i, "1 (on, yes) or 0 (off, no)");
  }
  if (const char* d = std::getenv("PC_DNS_PORT")) {
    unsigned long p = 0;
    if (parse_number(trim(d), 65535, &p) && p != 0) s.dns_port = std::uint16_t(p);
    else refuse("PC_DNS_PORT", d, "a port 1..65535");
  }
  if (const char* p = std::getenv("PC_PCAP")) {
    if (!trim(p).empty()) s.pcap = trim(p);
    else refuse("PC_PCAP", p, "the path of a capture file");
  }
  // The link: PC_LAN, then PC_LINK over it, each read through the link table.
  for (const char* name : {"PC_LAN", "PC_LINK"}) {
    const char* l = std::getenv(name);
    if (l != nullptr && !links::parse_link(name, l, &s.link))
      refuse(name, l, links::link_forms(name));
  }
  if (const char* m = std::getenv("PC_MAC")) {
    if (parse_mac(m, s.mac)) s.mac_given = true;
    else refuse("PC_MAC", m, "an Ethernet address such as 52:54:00:12:34:56, not a group address");
  }
  if (const char* m = std::getenv("PC_MTU")) {
    unsigned long v = 0;
    // The upper limit is checked by parse_number, the lower one here: 575 parses but is refused.
    if (parse_number(trim(m), 15400, &v) && v >= 576) s.mtu = std::uint16_t(v);
    else refuse("PC_MTU", m, "an MTU of 576 to 15400 bytes");
  }
  // The values themselves are never echoed: a fault names the setting only.
  auto secret = [&](const char* name, std::string* out) {
    const char* v = std::getenv(name);
    if (v == nullptr) return;
    std::size_t n = std::strlen(v);
    // The value is taken untrimmed, so spaces around it count as part of it and towards the 255
    // bytes.
    if (n > 0 && n <= 255) *out = v;
    else refuse(name, n == 0 ? "" : "(not shown)", "1 to 255 bytes");
  };
  if (const char* v = std::getenv("PC_PPP_VJ")) {
    std::string t = trim(v);
    if (t == "0" || t == "1") s.ppp_vj = t == "1";
    else refuse("PC_PPP_VJ", v, "1 (VJ header compression asked for and accepted) or 0");
  }
  secret("PC_PPP_USER", &s.ppp_user);
  secret("PC_PPP_PASSWORD", &s.ppp_password);
  return s;
}

}  // namespace resident
