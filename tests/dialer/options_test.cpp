/*
 * Runs the whole program with command lines it must turn down and compares the exit status, the
 * text and the colour of every byte written. Malformed arguments give the usage text and status 1;
 * well-formed ones with a bad value give one red message and status 0. The DialerPc has to exist
 * before run() is called, because it records the screen that run() returns.
 */
#include <gtest/gtest.h>

#include "dialer_pc.h"
#include "modemrun.h"

namespace {

// Expected screen output: text, and the colour letter of every byte.
struct Screen {
  // The two strings stay the same length, so the colour at an index belongs to the byte at that
  // index. Control characters count too: add("\n\r", 'W') appends "WW".
  std::string text, colours;
  Screen& add(const std::string& t, char c) {
    text += t;
    colours += std::string(t.size(), c);
    return *this;
  }
};

const char kBanner[] = "\n\rMODEMRUN  serial line dialer and terminal\n\r";

struct Outcome {
  int status;
  std::string text, colours;
};

// args is taken by value because argv points straight into its strings, which must stay alive and
// writable for the whole run.
Outcome run(std::vector<std::string> args, DialerPc& pc_) {
  modemrun_reset();
  std::vector<char*> argv{const_cast<char*>("MODEMRUN")};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The closing null pointer is not counted: for {"x"} argv has three entries and argc is 2.
  int status = modemrun_main(int(argv.size() - 1), argv.data());
  return Outcome{status, pc_.text(), pc_.colours()};
}

Screen usage() {
  Screen s;
  // Cyan marks the default values and the note explaining them, the rest is white, and the final
  // line end is in the start-up colour. The bell \a is a byte of the text and takes a colour
  // letter as well.
  s.add(kBanner, 'W')
      .add("\n\rUsage: MODEMRUN [/c:x] [/b:baud] [/d:data] [/p:parity] [/s:stop] [/f:file]", 'W')
      .add("\n\r", 'W')
      .add("\n\r       where:       x  is  ", 'W')
      .add("1", 'C')
      .add(", 2, 3, or 4", 'W')
      .add("\n\r                 baud  is  1200, 2400, 4800, ", 'W')
      .add("9600", 'C')
      .add(", 19200, or 38400", 'W')
      .add("\n\r                 data  is  7 or ", 'W')
      .add("8", 'C')
      .add("\n\r               parity  is  ", 'W')
      .add("N", 'C')
      .add(", O, or E", 'W')
      .add("\n\r                 stop  is  ", 'W')
      .add("1", 'C')
      .add(" or 2", 'W')
      .add("\n\r                 file  is  script filename", 'W')
      .add("\n\r\a", 'W')
      .add("\n\r                           (indicates default value)", 'C')
      .add("\n\r", 's');
  return s;
}

TEST(Options, MalformedArgumentsShowTheUsageText) {
  Screen want = usage();
  // The last case puts a good option before the malformed one: the usage text still appears, so
  // the whole line has to be well formed.
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"x"}, {"/c"}, {"/?"}, {""}, {"/p:e", "/c"}}) {
    DialerPc pc_;
    Outcome r = run(args, pc_);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.text, want.text) << args.back();
    EXPECT_EQ(r.colours, want.colours) << args.back();
  }
}

// Refused values: the banner, the message in red, the line end in the
// start-up colour, status 0, and nothing else (the port is never touched).
TEST(Options, RefusedValuesEndAtOnce) {
  // Both strings need only be longer than the program accepts; the messages differ because the
  // option value and the file name are checked separately.
  const std::string long_value(100, 'a');
  const std::string long_name(80, 'f');
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"/c:"}, "\n\rInvalid com port number\a"},
      {{"/c:5"}, "\n\rInvalid com port number\a"},
      {{"/c:0"}, "\n\rInvalid com port number\a"},
      {{"/b:300"}, "\n\rInvalid baud rate\a"},
      {{"/b:9600x"}, "\n\rInvalid baud rate\a"},
      {{"/b:"}, "\n\rInvalid baud rate\a"},
      {{"/d:9"}, "\n\rInvalid data length\a"},
      {{"/p:x"}, "\n\rInvalid parity value\a"},
      {{"/s:0"}, "\n\rInvalid stop bit value\a"},
      {{"/x:1"}, "\n\rInvalid argument.\a"},
      {{"/c:2", "/X:1", "/c:9"}, "\n\rInvalid argument.\a"},
      {{"/b:bad", "x"}, "\n\rInvalid baud rate\a"},  // parsing stops at the first bad one
      {{"/h:", "/c:7"}, "\n\rInvalid com port number\a"},
      {{"/c:" + long_value}, "\n\rOption value too long\a"},
      {{"/f:" + long_name}, "\n\rScript file name too long\a"},
  };
  for (const Case& c : cases) {
    DialerPc pc_;
    // The range covers all four ports, from COM4's base 2E8 to COM1's last register 3FF. With
    // "/h:" before "/c:7" the empty record therefore also shows that no hang-up pulse goes out
    // before the later arguments are checked.
    pc_.record(0x2E8, 0x3FF);
    Outcome r = run(c.args, pc_);
    Screen want;
    want.add(kBanner, 'W').add(c.message, 'R').add("\n\r", 's');
    EXPECT_EQ(r.status, 0) << c.args[0];
    EXPECT_EQ(r.text, want.text) << c.args[0];
    EXPECT_EQ(r.colours, want.colours) << c.args[0];
    EXPECT_TRUE(pc_.accesses().empty()) << c.args[0] << ": no port touched";
  }
}

}  // namespace
