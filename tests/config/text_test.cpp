// The configuration's text routines: addresses and numbers as text, the
// keyword list, words of a file, the environment block.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cfg_dir.h"
#include "dos.h"
#include "sockint.h"
#include "sockutil.h"

namespace {

// Checks the routines that turn text into addresses, numbers and words, mostly from tables of
// input and expected result. The plain conversions need no surroundings and work on local buffers,
// filled beforehand so that a write too many shows. The Files fixture adds a DOS and a folder,
// because read_next_word takes its bytes from an open handle. The environment cases build a DOS of
// their own, since the variables are given when it is constructed.
struct IpCase {
  const char* text;
  int16 rc;
  std::array<uint8, 4> ip;
};

const IpCase kAsciiToIp[] = {
    {"10.1.2.3", 0, {10, 1, 2, 3}},
    {"1.2.3.300", 0, {1, 2, 3, 44}},            // modulo 256, no range check
    {"1..2.3", 0, {1, 0, 2, 3}},                // an empty group is 0
    {"...", 0, {0, 0, 0, 0}},
    {"1.2.3.4.", 0, {1, 2, 3, 4}},              // a final dot starts no group
    {"010.001.2.3", 0, {10, 1, 2, 3}},          // leading zeros are decimal
    {"001.002.003.0004", 0, {1, 2, 3, 4}},      // 16 characters
    {"1.2.3.9999999999", 0, {1, 2, 3, 255}},    // a long run, modulo 256
    {"0001.002.003.0004", 1, {0, 0, 0, 0}},     // 17 characters
    {"1.2.3", 1, {0, 0, 0, 0}},
    {"1.2.3.", 0, {1, 2, 3, 0}},                // the dot starts an empty fourth
    {"1.2.3.4.5", 1, {0, 0, 0, 0}},
    {"1.2.3.4..", 1, {0, 0, 0, 0}},
    {"", 1, {0, 0, 0, 0}},
    {".", 1, {0, 0, 0, 0}},
    {"....", 0, {0, 0, 0, 0}},
    {"1.2.3.a", 1, {0, 0, 0, 0}},
    {"1.2.3.4 ", 1, {0, 0, 0, 0}},
    {"-1.2.3.4", 1, {0, 0, 0, 0}},
};

TEST(Text, AsciiToIp) {
  for (const IpCase& c : kAsciiToIp) {
    // The nines prove that a failed conversion really writes zeros, and 0xEE after them that it
    // writes only four bytes.
    std::array<uint8, 6> out = {9, 9, 9, 9, 0xEE, 0xEE};
    EXPECT_EQ(ascii_to_ip(far_of(c.text), far_of(out.data())), c.rc) << c.text;
    EXPECT_EQ((std::array<uint8, 4>{out[0], out[1], out[2], out[3]}), c.ip) << c.text;
    EXPECT_EQ(out[4], 0xEE) << c.text;
  }
}

TEST(Text, ValidateIpAscii) {
  const std::pair<const char*, int16> cases[] = {
      {"10.1.2.3", 0}, {"...", 0}, {"999.999.999.999", 0}, {"1..2.3", 0},
      {"1234.1.1.1", 1}, {"1.1.1.1234", 1}, {"1.2.3.4.", 1}, {"1.2.3", 1},
      {"", 1}, {"1.2.3.a", 1}, {"1.2.3.4 ", 1},
  };
  for (const auto& [text, rc] : cases) EXPECT_EQ(validate_ip_ascii(far_of(text)), rc) << text;
}

TEST(Text, AsciiToUint) {
  // Values are taken modulo 65536, so 70000 gives 70000 - 65536 = 4464. A character that is not a
  // digit makes the whole result 0, which a caller cannot tell from a real "0".
  const std::pair<const char*, uint16> cases[] = {
      {"0", 0}, {"7", 7}, {"65535", 65535}, {"65536", 0}, {"70000", 4464},
      {"0080", 80}, {"", 0}, {"12x", 0}, {"-1", 0}, {" 1", 0},
      {"99999999999999999999", 65535},  // wraps in 16 bits
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(ascii_to_uint(far_of(text)), value) << text;
}

TEST(Text, UintToAsciiAndIpToAscii) {
  const std::pair<uint16, const char*> numbers[] = {
      {0, "0"}, {7, "7"}, {100, "100"}, {1000, "1000"}, {10001, "10001"}, {65535, "65535"}};
  for (const auto& [n, text] : numbers) {
    char s[8];
    std::memset(s, 'x', sizeof s);
    uint_to_ascii(n, far_of(&s[0]));
    EXPECT_STREQ(s, text);
    // The longest number, 65535, takes five digits and a NUL, which are s[0] to s[5].
    EXPECT_EQ(s[6], 'x') << "six bytes at most";
  }
  const std::pair<std::array<uint8, 4>, const char*> ips[] = {
      {{192, 168, 0, 1}, "192.168.0.1"}, {{0, 0, 0, 0}, "0.0.0.0"},
      {{255, 255, 255, 255}, "255.255.255.255"}, {{10, 0, 100, 7}, "10.0.100.7"}};
  for (const auto& [ip, text] : ips) {
    char s[20];
    std::memset(s, 'x', sizeof s);
    ip_to_ascii(far_of(&s[0]), far_of(ip.data()));
    EXPECT_STREQ(s, text);
    EXPECT_EQ(s[16], 'x') << "sixteen bytes at most";
  }
}

TEST(Text, StringCopyAndCatCount) {
  char s[16];
  std::memset(s, 'x', sizeof s);
  EXPECT_EQ(string_copy(far_of(&s[0]), far_of("abc")), 3);
  EXPECT_STREQ(s, "abc");
  EXPECT_EQ(string_cat(far_of(&s[0]), far_of("de")), 2) << "characters appended, not the length";
  EXPECT_STREQ(s, "abcde");
  EXPECT_EQ(string_cat(far_of(&s[0]), far_of("")), 0);
  EXPECT_EQ(string_copy(far_of(&s[0]), far_of("")), 0);
  EXPECT_STREQ(s, "");
}

TEST(Text, KeywordIndex) {
  // A word matches when it begins with a keyword in any letter case, so "dns1st" is 3. "dns" and
  // "sub" are too short for theirs and give -1, as does "xip", where the keyword is not at the
  // start.
  const std::pair<const char*, int16> cases[] = {
      {"ip", 0}, {"ipaddr", 0}, {"Subnet", 1}, {"gw", 2}, {"dns1st", 3}, {"DNS2", 4},
      {"dns3", 5}, {"domainname", 6}, {"#", 7}, {"#comment", 7}, {"dns", -1},
      {"sub", -1}, {"i", -1}, {".", -1}, {"", -1}, {"host", -1}, {"xip", -1},
  };
  for (const auto& [word, index] : cases) {
    char w[30] = {};
    // The routine upper-cases the word it is given, so it needs a writable copy and not the
    // literal.
    std::strcpy(w, word);
    EXPECT_EQ(get_keyword_index(far_of(&w[0])), index) << word;
  }
  char w[] = "a-z{}ip";
  get_keyword_index(far_of(&w[0]));
  EXPECT_STREQ(w, "A-Z{}IP") << "upper-cased in place, letters only";
}

class Files : public ::testing::Test {
 protected:
  pc::Dos dos_{{}, "P", ""};
  cfgtest::CfgDir dir_;

  // Writes the bytes to the file W and returns an open handle, which the caller has to close. Each
  // call replaces the contents of W, so one case is finished before the next begins.
  int16 open(const std::string& bytes) {
    dir_.write("W", bytes);
    int16 fd = socklib_open_file(far_of("W"), 0);
    EXPECT_GE(fd, 0);
    return fd;
  }
};

struct WordCase {
  const char* name;
  std::string bytes;
  // The size of the buffer with its NUL, so a word holds at most len - 1 characters.
  int16 len;
  std::vector<std::string> words;  // in order, until -1
};

// A cut loses no character: with len 4, "abcdefghij" comes back as abc, def, ghi and j. With len 1
// there is room for the NUL alone, and each of the three letters in "ab c" gives one empty word.
const WordCase kWords[] = {
    {"blanks and equals", " \t\r\nab=cd  = e\n", 16, {"ab", "cd", "e"}},
    {"cut and continued", "abcdefghij", 4, {"abc", "def", "ghi", "j"}},
    {"separator consumed after a cut word", "abc def", 4, {"abc", "def"}},
    {"0x7F starts but does not continue", "\x7F \x7F" "a\x7F" "b", 16, {"\x7F", "\x7F" "a", "b"}},
    {"high bytes separate", "a\x80" "b\xFF" "c", 16, {"a", "b", "c"}},
    {"nothing but separators", " \x01\x80=\n", 16, {}},
    {"empty", "", 16, {}},
    {"one-byte buffer keeps its NUL", "ab c", 1, {"", "", ""}},
};

TEST_F(Files, ReadNextWord) {
  for (const WordCase& c : kWords) {
    int16 fd = open(c.bytes);
    std::vector<std::string> got;
    // The limit ends the loop even if -1 never comes; the list of words would then differ from the
    // expected one.
    for (int i = 0; i < 20; ++i) {
      std::array<uint8, 40> buf;
      buf.fill(0xEE);
      buf[0] = 'x';
      if (read_next_word(fd, far_of(buf.data()), c.len) == -1) {
        EXPECT_EQ(buf[0], 0) << c.name << ": cleared at the end too";
        break;
      }
      // Holds for short words too: "ab" in a buffer of 16 still has to leave a 0 in the last byte,
      // which was 0xEE before the call.
      EXPECT_EQ(buf[c.len - 1], 0) << c.name;
      EXPECT_EQ(buf[c.len], 0xEE) << c.name << ": nothing past len";
      got.emplace_back(reinterpret_cast<const char*>(buf.data()));
    }
    EXPECT_EQ(got, c.words) << c.name;
    socklib_close_file(fd);
  }
}

TEST_F(Files, ReadNextWordOfLengthZeroReadsNothing) {
  int16 fd = open("ab");
  uint8 buf[4] = {'x', 'x', 'x', 'x'};
  // Returns 0 and not -1, so a zero length does not look like the end of the file. The next call
  // still gets "ab", which shows that no byte was consumed.
  EXPECT_EQ(read_next_word(fd, far_of(&buf[0]), 0), 0);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(read_next_word(fd, far_of(&buf[0]), 4), 0);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "ab");
  socklib_close_file(fd);
}

struct EnvCase {
  std::vector<std::string> env;
  const char* name;
  // No value means that a null pointer is expected; an empty string means that the variable exists
  // with nothing after its equals sign.
  std::optional<std::string> value;
};

// The whole name up to the first equals sign has to match, in the same letter case. MYIPX is
// therefore passed over on the way to MYIP, and "MYIP==1" has the value "=1".
const EnvCase kEnv[] = {
    {{"PATH=/bin", "MYIP=10.0.0.2"}, "MYIP", "10.0.0.2"},
    {{"MYIPX=1.2.3.4", "MYIP=10.0.0.2"}, "MYIP", "10.0.0.2"},
    {{"MYIPX=1.2.3.4"}, "MYIP", std::nullopt},
    {{"XMYIP=1.2.3.4"}, "MYIP", std::nullopt},
    {{"myip=1.2.3.4"}, "MYIP", std::nullopt},
    {{"MYIP="}, "MYIP", ""},
    {{"MYIP==1"}, "MYIP", "=1"},
    {{}, "MYIP", std::nullopt},
    {{"MY=1", "MYIP=2"}, "MY", "1"},
};

TEST(Env, GetEnvString) {
  for (const EnvCase& c : kEnv) {
    pc::Dos dos(c.env, "P", "");
    far_text v = get_env_string(far_of(c.name));
    std::string where = std::string(c.name) + " in " + (c.env.empty() ? "" : c.env[0]);
    if (!c.value) {
      EXPECT_TRUE(v.is_null()) << where;
    } else {
      // Has to be an ASSERT, because the next line reads through the pointer.
      ASSERT_FALSE(v.is_null()) << where;
      EXPECT_EQ(std::string(v.get()), *c.value) << where;
    }
  }
}

}  // namespace
