// The host-name cache and its case-blind comparison.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "stackif.h"

namespace {

// Checks the host-name ring and, apart from it, the two helpers that fold letter case. The cache
// is one global object, so the HostCache fixture clears it before each of its tests. There add
// fills a slot and lookup asks for it back, with the last address byte telling the entries apart.
// Where the slot itself matters, the tests read hostcache.index and hostcache.entry directly. The
// Stricmp and Toupper tables use no cache and need no fixture.
void add(const std::string& name, uint8 last, uint16 netport = 0) {
  uint8 ip[4] = {10, 0, 0, last};
  addto_hostcache(far_of(name.c_str()), far_of(&ip[0]), netport);
}

// 0 when missing; else the last address byte
int lookup(const std::string& name) {
  HOSTNAME_STRUCT h{};
  std::strncpy(h.name, name.c_str(), sizeof h.name - 1);
  // A mark that add never stores here, so a miss that wrote to the record would show.
  h.ip[3] = 0xEE;
  int16 found = lookup_hostcache(far_of(&h));
  if (found == 0) {
    EXPECT_EQ(h.ip[3], 0xEE) << "a miss leaves the record alone";
    return 0;
  }
  EXPECT_EQ(found, 1);
  // A hit on an all-zero address would otherwise look like the 0 that stands for a miss.
  return h.ip[3] == 0 ? -1 : h.ip[3];  // -1: found with 0.0.0.0
}

class HostCache : public ::testing::Test {
 protected:
  void SetUp() override { init_hostcache(); }
};

TEST_F(HostCache, EmptyAfterInit) {
  add("alpha", 1);
  init_hostcache();
  EXPECT_EQ(lookup("alpha"), 0);
  EXPECT_EQ(hostcache.index, 0);
}

struct LookupCase {
  const char* name;
  int expected;
};

TEST_F(HostCache, MatchesWholeNamesIgnoringCase) {
  add("Mixed.Example.ORG", 7);
  const LookupCase cases[] = {
      {"Mixed.Example.ORG", 7}, {"MIXED.EXAMPLE.ORG", 7}, {"mixed.example.org", 7},
      {"mixed.example.or", 0},  {"mixed.example.orgs", 0}, {"mixed-example.org", 0},
  };
  for (const LookupCase& c : cases) EXPECT_EQ(lookup(c.name), c.expected) << c.name;
}

TEST_F(HostCache, RingOfTwentyOverwritesTheOldest) {
  // Slots 0 to 19 are filled and the index is back at 0, yet host0 stays until the next add
  // overwrites it.
  for (int i = 0; i < 20; ++i) add("host" + std::to_string(i), uint8(i + 1));
  EXPECT_EQ(hostcache.index, 0);
  EXPECT_EQ(lookup("host0"), 1);
  add("host20", 21);
  EXPECT_EQ(hostcache.index, 1);
  EXPECT_EQ(lookup("host0"), 0);
  EXPECT_EQ(lookup("host20"), 21);
  EXPECT_EQ(lookup("host19"), 20);
  EXPECT_STREQ(hostcache.entry[0].name, "host20");
}

TEST_F(HostCache, DuplicateNameAnswersFromTheLowerSlot) {
  add("twice", 1);
  add("other", 2);
  add("TWICE", 3);
  EXPECT_EQ(lookup("twice"), 1);
  // The three adds above took slots 0 to 2 and these 17 take 3 to 19, so the next add lands in
  // slot 0.
  for (int i = 0; i < 17; ++i) add("fill" + std::to_string(i), 9);
  add("twice", 4);  // wraps into slot 0, below the older copy in slot 2
  EXPECT_EQ(lookup("twice"), 4);
}

TEST_F(HostCache, EmptyNameMatchesTheFirstEmptySlot) {
  add("one", 1);
  EXPECT_EQ(lookup(""), -1) << "slot 1 is empty: found with 0.0.0.0";
  // With "one" in slot 0, these 19 fill the ring and leave no empty name to match.
  for (int i = 0; i < 19; ++i) add("fill" + std::to_string(i), 9);
  EXPECT_EQ(lookup(""), 0) << "no empty slot left";
}

TEST_F(HostCache, LongNamesKeep39CharactersAndNetportIsCopied) {
  std::string longname(45, 'n');
  add(longname, 5, 0x1234);
  EXPECT_EQ(std::strlen(hostcache.entry[0].name), 39u);
  HOSTNAME_STRUCT h{};
  // The record was zeroed, so the 39 copied characters are followed by a NUL.
  std::memcpy(h.name, longname.data(), 39);
  ASSERT_EQ(lookup_hostcache(far_of(&h)), 1);
  EXPECT_EQ(h.netport, 0x1234);
  EXPECT_EQ(h.ip[0], 10);
}

struct CompareCase {
  const char* dest;
  const char* src;
  int16 expected;
};

TEST(Stricmp, ZeroOneMinusOne) {
  const CompareCase cases[] = {
      {"Host.Name", "hOST.nAME", 0}, {"", "", 0},
      {"host", "hos", 1},            {"host", "", 1},
      {"hos", "host", -1},           {"hast", "host", -1},
      {"a@", "A`", -1},  // only letters fold: '@' (0x40) is not '`' (0x60)
  };
  for (const CompareCase& c : cases)
    EXPECT_EQ(tcp_api_stricmp(far_of(c.dest), far_of(c.src)), c.expected)
        << c.dest << " / " << c.src;
}

TEST(Toupper, FoldsOnlyAsciiSmallLetters) {
  const int16 cases[][2] = {{'a', 'A'}, {'z', 'Z'}, {'m', 'M'}, {'A', 'A'}, {'`', '`'},
                            {'{', '{'}, {'0', '0'}, {0xE1, 0xE1}, {0, 0},   {-1, -1}};
  for (const auto& c : cases) EXPECT_EQ(tcp_api_toupper(c[0]), c[1]) << c[0];
}

}  // namespace
