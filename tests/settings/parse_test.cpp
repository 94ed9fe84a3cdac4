// The stack's settings as its parsers read them: PC_STACK, PC_FORWARD,
// PC_LINK, PC_LAN and PC_MAC, each text accepted as it reads back or
// refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "links/table.h"
#include "resident/settings.h"

namespace {

TEST(ResidentSettings, ParseStackAndForwards) {
  struct {
    const char* text;
    bool ok, load;
    std::uint8_t vector;
  } stacks[] = {{nullptr, true, true, 0x61}, {"", true, true, 0x61},  {"off", true, false, 0},
                {"0x65", true, true, 0x65},  {"6F", true, true, 0x6F}, {"60h", true, true, 0x60},
                {"0x70", false, false, 0},   {"0x5F", false, false, 0}, {"sixty", false, false, 0}};
  for (auto& k : stacks) {
    bool load = false;
    std::uint8_t v = 0;
    EXPECT_EQ(resident::parse_stack_setting(k.text, &load, &v), k.ok) << (k.text ? k.text : "unset");
    if (k.ok && k.load) {
      EXPECT_EQ(v, k.vector) << k.text;
    }
    if (k.ok) {
      EXPECT_EQ(load, k.load) << (k.text ? k.text : "unset");
    }
  }
  // Each forward as it reads back; nullptr: refused.
  struct {
    const char* text;
    std::vector<const char*> reads;
  } forwards[] = {
      {"tcp:127.0.0.1:7007:7", {"tcp:127.0.0.1:7007:7"}},
      {"udp:5353:53, tcp:10.1.2.3:80:8080", {"udp:127.0.0.1:5353:53", "tcp:10.1.2.3:80:8080"}},
      {"", {}},
      // a guest named: with the host address, without it, both of four fields
      {"tcp:127.0.0.1:7008:10.0.2.16:7", {"tcp:127.0.0.1:7008:10.0.2.16:7"}},
      {"tcp:7008:10.0.2.16:7", {"tcp:127.0.0.1:7008:10.0.2.16:7"}},
      {"udp:10.1.2.3:53:10.0.2.17:5353", {"udp:10.1.2.3:53:10.0.2.17:5353"}},
  };
  for (auto& c : forwards) {
    std::vector<resident::Forward> f;
    std::string err;
    ASSERT_TRUE(resident::parse_forwards(c.text, &f, &err)) << c.text << ": " << err;
    std::vector<std::string> texts;
    for (auto& x : f) texts.push_back(x.text());
    EXPECT_EQ(texts, std::vector<std::string>(c.reads.begin(), c.reads.end())) << c.text;
  }
  for (const char* bad : {"tcp:7007", "sctp:1:2", "tcp:0:7", "tcp:70000:7", "tcp:1.2.3:1:2",
                          "tcp:1:2:3:4:5:6", "tcp:7008:10.0.2:7", "tcp:7008:0.0.0.0:7",
                          "tcp:127.0.0.1:7008:10.0.2.16:0", "tcp:127.0.0.1:x:10.0.2.16:7"}) {
    std::vector<resident::Forward> f;
    std::string err;
    EXPECT_FALSE(resident::parse_forwards(bad, &f, &err)) << bad;
  }
  struct {
    const char* text;
    const char* read;  // nullptr: refused
  } links[] = {
      {"lan", "slirp"},        {" LAN ", "slirp"},
      {"slip:COM1", "slip:COM1:115200"},  {"slip:com4:9600", "slip:COM4:9600"},
      {"ppp:COM2:57600", "ppp:COM2:57600"}, {"slip:COM0", nullptr},
      {"slip:COM5", nullptr},  {"slip:COM1:7", nullptr},
      {"slip:COM1:230400", nullptr}, {"slip:COM1:", nullptr},
      {"slip", nullptr},       {"cslip:COM1", "cslip:COM1:115200"},
      {"CSLIP:com2:9600", "cslip:COM2:9600"}, {"cslip:COM5", nullptr},
      {"xslip:COM1", nullptr}, {"lan:", nullptr}, {"slip:COM1:9600:1", nullptr},
      {"", nullptr},
  };
  for (auto& k : links) {
    resident::LinkSetting l;
    l.kind = "ppp";  // refused texts leave it as it was
    EXPECT_EQ(resident::links::parse_link("PC_LINK", k.text, &l), k.read != nullptr) << k.text;
    EXPECT_EQ(l.text(), k.read ? k.read : "ppp:COM1:115200") << k.text;
  }
  // PC_LINK=lan leaves the LAN that PC_LAN picked
  resident::LinkSetting on_switch;
  ASSERT_TRUE(resident::links::parse_link("PC_LAN", "vde:/tmp/sw", &on_switch));
  EXPECT_TRUE(resident::links::parse_link("PC_LINK", "lan", &on_switch));
  EXPECT_EQ(on_switch.text(), "vde:/tmp/sw");
}

TEST(ResidentSettings, ParseLanAndMac) {
  resident::LinkSetting lan;
  EXPECT_TRUE(resident::links::parse_link("PC_LAN", "vde:/tmp/sw", &lan));
  EXPECT_EQ(lan.kind, "vde");
  EXPECT_EQ(lan.dir, "/tmp/sw");
  EXPECT_TRUE(resident::links::parse_link("PC_LAN", " slirp", &lan));
  EXPECT_EQ(lan.kind, "slirp");
  for (const char* bad : {"", "vde:", "vde", "tap:/tmp/x", "SLIRP", "slirp:", "slirp:x",
                          "slip:COM1"})
    EXPECT_FALSE(resident::links::parse_link("PC_LAN", bad, &lan)) << bad;

  struct {
    const char* text;
    bool ok;
    std::array<std::uint8_t, 6> mac;
  } macs[] = {
      {"52:54:00:12:34:56", true, {0x52, 0x54, 0, 0x12, 0x34, 0x56}},
      {"02:aB:cd:EF:00:01", true, {2, 0xab, 0xcd, 0xef, 0, 1}},
      {"01:00:5e:00:00:01", false, {}},  // a group address is no station's
      {"ff:ff:ff:ff:ff:ff", false, {}},
      {"00:00:00:00:00:00", false, {}},
      {"52:54:00:12:34", false, {}},
      {"52:54:00:12:34:56:78", false, {}},
      {"52-54-00-12-34-56", false, {}},
      {"52:54:0:12:34:56", false, {}},
      {"52:54:00:12:34:5g", false, {}},
  };
  for (auto& c : macs) {
    std::uint8_t m[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_EQ(resident::parse_mac(c.text, m), c.ok) << c.text;
    if (c.ok) {
      EXPECT_TRUE(std::equal(m, m + 6, c.mac.begin())) << c.text;
    }
  }
}

}  // namespace
