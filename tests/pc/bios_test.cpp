#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "bios.h"
#include "code.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

struct Screen {
  std::string out;
  pc::Bios bios;
  explicit Screen(bool colour)
      : bios([this](std::string_view s) { out.append(s); }, colour) {}
};

void video(byte ah, byte al, byte bl = 0, word cx = 1) {
  pc::Regs& r = pc::regs();
  r.set_ah(ah);
  r.set_al(al);
  r.set_bl(bl);
  r.set_bh(0);
  r.cx = cx;
  pc::int86(0x10);
}

// What the dialer does per character: paint the cell, then teletype.
void print_colored(const char* s, byte attr) {
  for (; *s; ++s) {
    video(0x09, 0, attr);
    video(0x0E, byte(*s), 0x0E);
  }
}

TEST(Video, PaintedCellGivesTheTeletypeItsColour) {
  struct Case {
    bool colour;
    const char* text;
    byte attr;
    std::string shown;
  } cases[] = {
      {true, "A", 0x0E, "\x1b[93mA\x1b[0m"},
      {true, "z", 0x04, "\x1b[31mz\x1b[0m"},
      {true, "k", 0x1F, "\x1b[97;44mk\x1b[0m"},
      {true, "d", 0x07, "d"},
      {true, "\n\r\a\b", 0x0F, "\n\r\a\b"},
      {false, "Hi\n\r\a", 0x0B, "Hi\n\r\a"},
  };
  for (const Case& c : cases) {
    Screen s(c.colour);
    print_colored(c.text, c.attr);
    EXPECT_EQ(s.out, c.shown) << c.text;
  }
}

TEST(Video, CellsCursorAndScrolling) {
  Screen s(true);
  video(0x08, 0);
  EXPECT_EQ(pc::regs().ax, 0x0720) << "blank screen, light grey";
  print_colored("ab", 0x0A);
  EXPECT_EQ(s.bios.video().cell(0, 1).ch, 'b');
  EXPECT_EQ(s.bios.video().cell(0, 1).attr, 0x0A);
  EXPECT_EQ(s.bios.video().col(), 2);
  video(0x09, 'x', 0x4E, 3);  // count 3, cursor stays
  EXPECT_EQ(s.bios.video().col(), 2);
  EXPECT_EQ(s.bios.video().cell(0, 4).attr, 0x4E);
  video(0x08, 0);
  EXPECT_EQ(pc::regs().ax, 0x4E78);

  s.out.clear();
  video(0x0E, 0x1B);  // a control byte from a line must not reach the terminal raw
  EXPECT_EQ(s.out.find('\x1b'), 0u);
  EXPECT_NE(s.out.find('?'), std::string::npos);

  for (int i = 0; i < 30; ++i) video(0x0E, '\n');
  EXPECT_EQ(s.bios.video().row(), 24);
  EXPECT_EQ(s.bios.video().cell(0, 1).ch, ' ') << "scrolled away";
  pc::regs().dx = 0x0305;
  video(0x02, 0);
  pc::regs().dx = 0;
  video(0x03, 0);
  EXPECT_EQ(pc::regs().dx, 0x0305);
}

// The machine's own stderr lines while the screen shares the terminal: each
// starts on a line of its own, after the line the program is writing,
// never inside it or over it (a CR alone leaves the line's text in place).
TEST(Video, DeviceMessagesStartOnALineOfTheirOwn) {
  struct Step {
    char what;  // 't' teletype the text, 'm' a message, 'k' that many ticks
    std::string text;
    int ticks = 0;
  };
  const std::string m = "pc: COM2 modem: call to 127.0.0.1:1 failed: Connection refused\n";
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string terminal;
  } cases[] = {
      {"at a line start at once", {{'t', "OK\r\n"}, {'m', m}, {'t', "BUSY"}}, "OK\r\n" + m + "BUSY"},
      {"after the echo being written",
       {{'t', "ATDT 127.0"}, {'m', m}, {'t', ".0.1:1\r"}, {'t', "\r\nBUSY\r\n"}},
       "ATDT 127.0.0.1:1\r\r\n" + m + "BUSY\r\n"},
      {"a carriage return alone keeps it waiting",
       {{'t', "ATDT 1:1\r"}, {'m', m}, {'t', "\n"}}, "ATDT 1:1\r\n" + m},
      {"two in the order said", {{'t', "AT"}, {'m', "one\n"}, {'m', "two\n"}, {'t', "\r\n"}},
       "AT\r\none\ntwo\n"},
      {"no line feed: a new line after the ticks",
       {{'t', "ATDT"}, {'m', m}, {'k', "", pc::Video::kHoldTicks - 1}, {'t', " x"},
        {'k', "", 1}, {'t', "y"}},
       "ATDT x\n" + m + "y"},
      {"a wrapped line starts a new one", {{'t', std::string(80, 'a')}, {'m', m}},
       std::string(80, 'a') + m},
      {"the screen goes: written on a new line", {{'t', "ATDT"}, {'m', m}}, "ATDT\n" + m},
  };
  for (const Case& c : cases) {
    std::string terminal;
    {
      pc::Video v([&](std::string_view t) { terminal.append(t); }, false);
      v.hold_messages([&](std::string_view t) { terminal.append(t); });
      for (const Step& st : c.steps) {
        if (st.what == 't')
          for (char ch : st.text) v.teletype(byte(ch));
        else if (st.what == 'm')
          v.message(st.text);
        else
          for (int i = 0; i < st.ticks; ++i) v.tick();
      }
    }
    EXPECT_EQ(terminal, c.terminal) << c.name;
  }
}

TEST(Bios, TickCountFollowsTheHostClockAndTimeOfDayServices) {
  Screen s(false);
  dword bda = pc::machine().memory().peek32(pc::Bios::kTickCount);
  dword host = pc::Bios::host_ticks();
  EXPECT_LE(host - bda, 2u);

  pc::regs().ax = 0x0100;  // set the count
  pc::regs().cx = 0x0001;
  pc::regs().dx = 0x0000;
  pc::int86(0x1A);
  pc::int86(0x08);  // a tick: the count goes on from what was set
  pc::regs().ax = 0x0000;
  pc::int86(0x1A);
  dword t = (dword(pc::regs().cx) << 16) | pc::regs().dx;
  EXPECT_GE(t, 0x10000u);
  EXPECT_LE(t, 0x10002u);
  EXPECT_EQ(pc::regs().al(), 0);

  pc::regs().ax = 0x0200;
  pc::int86(0x1A);
  EXPECT_FALSE(pc::regs().carry());
  EXPECT_LT(pc::regs().ch(), 0x24);
  EXPECT_LT(pc::regs().cl() & 0x0F, 10) << "BCD";
}

}  // namespace
