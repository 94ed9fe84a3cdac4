// What the machine's environment asks of the resident stack (PC_STACK,
// PC_FORWARD, PC_ISOLATE, PC_DNS_PORT, PC_PCAP, PC_LAN, PC_MAC, PC_MTU, PC_LINK,
// PC_PPP_USER, PC_PPP_PASSWORD). Parsed once at load time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace resident {

struct Forward {
  bool udp = false;
  std::uint32_t host_addr = 0x7F000001;  // host order; 127.0.0.1 unless given
  std::uint16_t host_port = 0;
  std::uint16_t guest_port = 0;
  std::uint32_t guest_addr = 0;  // host order; 0: the stack's own address

  std::string text() const;  // "tcp:127.0.0.1:7007:7", "tcp:127.0.0.1:7008:10.0.2.16:7"
};

// PC_LAN and PC_LINK: which link carries the stack's frames (a row of the
// link table, resident/links/table.h) and what it is given. PC_LINK's
// serial links win over PC_LAN's; PC_LINK=lan leaves PC_LAN's pick.
struct LinkSetting {
  std::string kind = "slirp";  // slirp, vde, slip, cslip (SLIP with VJ headers) or ppp
  std::string dir;             // vde: the folder of the switch's sockets
  int com = 1;                 // slip, cslip, ppp: 1..4
  unsigned baud = 115200;      // divides 115200

  // As its setting takes it: "slirp", "vde:/tmp/sw", "slip:COM1:115200".
  std::string text() const;
};

struct Settings {
  bool load = true;
  std::uint8_t vector = 0x61;
  std::vector<Forward> forwards;
  bool forwards_given = false;  // PC_FORWARD set them: a held host port is said
  bool isolate = false;
  std::uint16_t dns_port = 53;
  std::string pcap;  // empty: no capture
  bool mac_given = false;  // PC_MAC; else the link picks the address
  std::uint8_t mac[6] = {};
  // PC_MTU: the private LAN's MTU, 576..15400; 0: its own (15400).
  std::uint16_t mtu = 0;
  // Where slirp's BOOTP pool of 16 starts (host order); 0: the plan's
  // guest address. Not a setting: lan_nat moves it above the static ones.
  std::uint32_t bootp_start = 0;
  // PPP's authentication (PAP), when the peer asks for it; never printed.
  std::string ppp_user, ppp_password;
  bool ppp_vj = true;  // PPP asks for and accepts VJ header compression
  LinkSetting link;

  // Defaults as a program sees them with no settings at all.
  static Settings defaults();
  // The names of the settings from_env() reads, which the stack's checks
  // register with the machine.
  static const std::vector<std::string>& names();
  // Reads the PC_ variables. A value that cannot be used (an empty one
  // included, except PC_FORWARD's, which means no forwards) keeps the
  // setting's default; the first such fault goes to *fault as
  // pc::setting_fault() words it, or without `fault` each is said on stderr.
  static Settings from_env(std::string* fault = nullptr);
};

// Parsers, exposed for the tests. They return false on a malformed text;
// an unset or empty PC_STACK text reads as the default here.
bool parse_stack_setting(const char* text, bool* load, std::uint8_t* vector);
bool parse_forwards(const char* text, std::vector<Forward>* out, std::string* error);
// 52:54:00:12:34:56; a group (multicast) address or all zeros is refused.
bool parse_mac(const char* text, std::uint8_t out[6]);

}  // namespace resident
