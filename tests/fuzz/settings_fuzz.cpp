// Every PC_ setting, read back as written: lines of a selector byte (which
// variable) and its value set the environment; the stack's settings, the
// UART bank's (the lines, the chip, the FIFO) and the modem book are read
// from it, written out again as a user would set them, and read again.
// The second reading must find no fault and the same settings: a setting
// the kit itself words (a forward, the link, the MAC, a book entry) that
// reads back otherwise would change under whoever copies it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "links/table.h"
#include "resident/settings.h"
#include "uart_lines.h"

namespace {

// Turns the input into process environment variables, takes the settings from them, writes those
// settings back to the environment and takes them a second time. The environment is the only
// channel between the steps, so it is emptied before the input's lines go in, before the settings
// are written and at the end. Each run goes read, write, read, and the two readings are then
// compared field by field; a mismatch or a fault in the second reading aborts the process. A
// name's position in this table decides which selector bytes reach it, so reordering the table
// changes what stored inputs mean.
const char* const kNames[] = {"PC_STACK", "PC_FORWARD",  "PC_ISOLATE", "PC_DNS_PORT",
                              "PC_PCAP",  "PC_LAN",      "PC_MAC",     "PC_MTU",
                              "PC_LINK",  "PC_PPP_USER", "PC_PPP_PASSWORD", "PC_COM1",
                              "PC_COM2",  "PC_COM3",     "PC_COM4",    "PC_UART",
                              "PC_UART_FIFO", "PC_MODEM_BOOK"};
// 18 names, so a selector byte of '0' (48) gives 48 % 18 = 12, which is PC_COM2.
constexpr std::size_t kCount = sizeof kNames / sizeof kNames[0];

void check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "settings fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

using Book = std::vector<std::pair<std::string, std::string>>;

struct Read {
  resident::Settings stack;
  pc::UartBank::Settings bank;
  Book book;
  std::string fault;
};

Read read() {
  Read r;
  std::string bank_fault;
  r.stack = resident::Settings::from_env(&r.fault);
  r.bank = pc::UartBank::from_environment(&bank_fault);
  // The stack's fault takes precedence; the bank's is kept only when the stack reported none.
  if (r.fault.empty()) r.fault = bank_fault;
  if (const char* b = std::getenv("PC_MODEM_BOOK")) r.book = pc::parse_modem_book(b);
  return r;
}

void clear() {
  for (const char* n : kNames) unsetenv(n);
}

// The settings as a user would write them.
void write(const Read& r) {
  // Settings skipped below because they are empty or zero must be unset, or the second reading
  // would pick up the input's own value.
  clear();
  const resident::Settings& s = r.stack;
  char text[64];
  if (s.load) {
    std::snprintf(text, sizeof text, "0x%02X", s.vector);
    setenv("PC_STACK", text, 1);
  } else {
    setenv("PC_STACK", "off", 1);
  }
  // A list that was given but is empty is still written, as an empty value, which differs from
  // leaving the variable unset.
  if (s.forwards_given) {
    std::string f;
    for (const resident::Forward& w : s.forwards) f += (f.empty() ? "" : ",") + w.text();
    setenv("PC_FORWARD", f.c_str(), 1);
  }
  setenv("PC_ISOLATE", s.isolate ? "1" : "0", 1);
  setenv("PC_DNS_PORT", std::to_string(s.dns_port).c_str(), 1);
  if (!s.pcap.empty()) setenv("PC_PCAP", s.pcap.c_str(), 1);
  // There is one link but two variables that can name it. The link table says which one owns this
  // kind: that one gets the link's text, and the other gets "lan" or "slirp".
  bool on_lan = std::string(resident::links::find_link(s.link.kind)->setting) == "PC_LAN";
  setenv("PC_LAN", on_lan ? s.link.text().c_str() : "slirp", 1);
  if (s.mac_given) {
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", s.mac[0], s.mac[1],
                  s.mac[2], s.mac[3], s.mac[4], s.mac[5]);
    setenv("PC_MAC", text, 1);
  }
  if (s.mtu != 0) setenv("PC_MTU", std::to_string(s.mtu).c_str(), 1);
  setenv("PC_LINK", on_lan ? "lan" : s.link.text().c_str(), 1);
  if (!s.ppp_user.empty()) setenv("PC_PPP_USER", s.ppp_user.c_str(), 1);
  if (!s.ppp_password.empty()) setenv("PC_PPP_PASSWORD", s.ppp_password.c_str(), 1);
  for (int i = 0; i < 4; ++i)
    setenv(("PC_COM" + std::to_string(i + 1)).c_str(), r.bank.lines[std::size_t(i)].c_str(), 1);
  const char* chip = r.bank.chip == pc::UartChip::U8250    ? "8250"
                     : r.bank.chip == pc::UartChip::U16450 ? "16450"
                                                           : "16550";
  setenv("PC_UART", chip, 1);
  setenv("PC_UART_FIFO", r.bank.fifo_at_reset ? "1" : "0", 1);
  if (!r.book.empty()) {
    std::string b;
    for (const auto& [number, target] : r.book) b += (b.empty() ? "" : ",") + number + "=" + target;
    setenv("PC_MODEM_BOOK", b.c_str(), 1);
  }
}

std::string forwards(const resident::Settings& s) {
  std::string f;
  for (const resident::Forward& w : s.forwards) f += w.text() + ",";
  return f;
}

void same(const Read& a, const Read& b) {
  const resident::Settings &x = a.stack, &y = b.stack;
  // With the stack off, write() puts down only "off" and the vector is lost, so it is compared
  // only when the stack loads.
  check(x.load == y.load && (!x.load || x.vector == y.vector), "PC_STACK");
  check(forwards(x) == forwards(y), "PC_FORWARD", forwards(x) + " / " + forwards(y));
  check(x.isolate == y.isolate, "PC_ISOLATE");
  check(x.dns_port == y.dns_port, "PC_DNS_PORT");
  check(x.pcap == y.pcap, "PC_PCAP", x.pcap + " / " + y.pcap);
  check(x.mac_given == y.mac_given && std::memcmp(x.mac, y.mac, 6) == 0, "PC_MAC");
  check(x.mtu == y.mtu, "PC_MTU");
  check(x.link.text() == y.link.text(), "PC_LAN/PC_LINK", x.link.text() + " / " + y.link.text());
  check(x.ppp_user == y.ppp_user && x.ppp_password == y.ppp_password, "PC_PPP_USER/PASSWORD");
  for (std::size_t i = 0; i < 4; ++i)
    check(a.bank.lines[i] == b.bank.lines[i], "PC_COMn", a.bank.lines[i] + " / " + b.bank.lines[i]);
  check(a.bank.chip == b.bank.chip && a.bank.fifo_at_reset == b.bank.fifo_at_reset, "PC_UART");
  auto text = [](const Book& k) {
    std::string t;
    for (const auto& [number, target] : k) t += "[" + number + "]=[" + target + "] ";
    return t;
  };
  // Order and repeated numbers count here, as the book is a list of pairs and not a map.
  check(a.book == b.book, "PC_MODEM_BOOK", text(a.book) + "/ " + text(b.book));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  clear();
  for (std::size_t i = 0; i < size;) {
    std::size_t end = i;
    while (end < size && data[end] != '\n') ++end;
    // An empty line has no selector byte and is skipped; a selector alone sets its variable to an
    // empty string.
    if (end > i) {
      std::string value(reinterpret_cast<const char*>(data) + i + 1, end - i - 1);
      value = value.substr(0, value.find('\0'));  // what an environment can hold
      // When several lines pick the same variable, the last one wins.
      setenv(kNames[data[i] % kCount], value.c_str(), 1);
    }
    i = end + 1;
  }
  // A fault here is no failure, since the input may be nonsense; whatever settings come out of it
  // must still survive the round trip.
  Read first = read();
  write(first);
  Read again = read();
  const char* book = std::getenv("PC_MODEM_BOOK");
  check(again.fault.empty(), "what the settings wrote is refused:",
        again.fault + (book ? std::string(" (the book written: ") + book + ")" : ""));
  same(first, again);
  clear();
  return 0;
}
