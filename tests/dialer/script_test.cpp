#include <gtest/gtest.h>

#include <cstring>

#include "bios.h"
#include "dialer_pc.h"
#include "modemrun.h"
#include "script.h"
#include "serial.h"

namespace {

using Strings = std::vector<std::string>;

std::string bytes(const uint8* p, uint16 n) { return std::string(reinterpret_cast<const char*>(p), n); }

TEST(Script, ParseLine) {
  struct Case {
    const char* line;
    int16 code;
    std::string argument;
    std::string pattern;
  } cases[] = {
      {"SEND \"ATDT\\r\"", CMD_SEND, "ATDT\r", ""},
      {"SEND \"\\101\\t\"", CMD_SEND, std::string("A\0", 2), ""},
      {"SEND \"a\\\\b\\nc\"", CMD_SEND, "a\\b\nc", ""},
      {"SEND \"x\\\"y\"", CMD_SEND, std::string("x\0y", 3), ""},  // \" is a NUL, not the end
      {"SEND \"\\R\\N\"", CMD_SEND, std::string("\0\0", 2), ""},
      {"SEND \"abc\" ignored", CMD_SEND, "abc", ""},
      {"SEND \"open to the end", CMD_SEND, "open to the end", ""},
      {"SEND word more", CMD_SEND, "word", ""},
      {"SEND \"\\9z", CMD_SEND, "P", ""},  // 1*64 + ('z' & 7)*8 + 0
      {"SEND \"\\1", CMD_SEND, "@", ""},   // digits past the end read as 0
      {"SEND \"\\", CMD_SEND, std::string("\0", 1), ""},
      {"  send   \"x\"", CMD_SEND, "x", ""},
      {"Send x", CMD_SEND, "x", ""},
      {"WAIT \"CONNECT\"", CMD_WAIT, "", "CONNECT"},
      {"WAIT CONNECT", CMD_WAIT, "CONNECT", "CONNECT"},  // one unquoted word, as SEND takes
      {"WAIT", CMD_WAIT, "", ""},
      {"WAIT \"\"", CMD_WAIT, "", ""},
      {"DELAY 5", CMD_DELAY, "5", ""},
      {"DELAY \"5\"", CMD_DELAY, "", ""},
      {"HANGUP now", CMD_HANGUP, "now", ""},
      {"MODEM_DTR \"1\"", CMD_MODEM_DTR, "", ""},
      {"modem_dtr 0", CMD_MODEM_DTR, "0", ""},
      {"    ", CMD_BAD, "", ""},
      {"hello world", CMD_BAD, "world", ""},
      {"SENDX \"y\"", CMD_BAD, "", ""},
      {"MODEM_DTR_XX 1", CMD_BAD, "X", ""},  // the word is cut after 11
      {"\tSEND x", CMD_BAD, "x", ""},  // a tab is part of the word
  };
  for (const Case& c : cases) {
    int16 code = parse_script_line(c.line, uint16(std::strlen(c.line)));
    EXPECT_EQ(code, c.code) << c.line;
    EXPECT_EQ(bytes(argument_buffer, argument_length), c.argument) << c.line;
    EXPECT_EQ(bytes(wait_pattern, wait_length), c.pattern) << c.line;
  }
  EXPECT_EQ(parse_script_line("", 0), CMD_EMPTY);
}

// The WAIT ends at the byte after which the received stream ends with the
// text, however the text overlaps a false start.
TEST(Script, WaitMatcher) {
  struct Case {
    const char* pattern;
    const char* input;
    int ends_after;  // bytes taken when the WAIT ended; -1: it goes on
  } cases[] = {
      {"CONNECT", "xxCONNECT 9600", 9},
      {"\r\nOK", "AT\r\r\nOK\r\n", 7},  // the modem's echo, then its answer
      {"ab", "aab", 3},
      {"CONNECT", "CCONNECT", 8},
      {"abab", "abaabab", 7},
      {"aab", "aaab", 4},
      {"abcabd", "abcabcabd", 9},
      {"OK", "xOKyOK", 3},
      {"CONNECT", "CONNEC", -1},
      {"OK", "ok", -1},
      {"abab", "aba bab", -1},
  };
  for (const Case& c : cases) {
    std::string line = std::string("WAIT \"") + c.pattern + "\"";
    parse_script_line(line.c_str(), uint16(line.size()));
    wait_active = 1;
    int taken = 0;
    for (const char* p = c.input; *p && wait_active; ++p, ++taken) wait_matcher(uint8(*p));
    EXPECT_EQ(wait_active ? -1 : taken, c.ends_after) << c.pattern << " in " << c.input;
  }
  wait_active = 0;
}

struct ScriptRun {
  std::string screen;
  int16 line = 0;
  Strings sent;
  Strings mcr;
  bool finished = false;
};

// Runs a script the way the terminal loop does, one step a tick, feeding
// `modem` to the WAIT matcher; sent text leaves the queue at once.
ScriptRun run_script(const std::string& content, const std::string& modem = "",
                     const char* path = nullptr) {
  modemrun_reset();
  DialerPc pc_;
  pc_.manual(1000);
  TempFile f(content);
  std::strcpy(script_path, path ? path : f.path().c_str());
  script_mode = 1;
  pc_.record(0x3FC, 0x3FC);
  ScriptRun r;
  std::size_t fed = 0;
  for (int steps = 0; steps < 5000; ++steps) {
    if (wait_active && fed < modem.size()) wait_matcher(uint8(modem[fed++]));
    int16 s = script_step();
    if (s == STEP_TRANSMIT) r.sent.push_back(bytes(argument_buffer, argument_length));
    if (s == STEP_FINISHED) {
      script_message("End of script");
      r.finished = true;
      break;
    }
    pc_.advance();
  }
  r.screen = pc_.text();
  r.line = line_number;
  for (auto& a : pc_.accesses()) r.mcr.push_back(a.substr(8));
  modemrun_reset();
  return r;
}

std::string message(int line, const char* text) {
  return "\n\rLine " + std::to_string(line) + ": " + text + "\n\r";
}

TEST(Script, RunsLineByLine) {
  const std::string three = "SEND \"ATZ\\r\"\r\nWAIT \"OK\"\r\nSEND \"ATDT1\\r\"";
  struct Case {
    const char* name;
    std::string script;
    std::string modem;
    std::string screen;
    Strings sent;
  } cases[] = {
      {"three lines", three + "\r\n", "ATZ\r\r\nOK\r\n", message(4, "End of script"),
       {"ATZ\r", "ATDT1\r"}},
      {"no final line end: the last line still runs", three, "\r\nOK\r\n",
       message(3, "End of script"), {"ATZ\r", "ATDT1\r"}},
      {"blank lines are not lines", "SEND a\r\n\r\n\r\nSEND b\n\n\nSEND c\r\n", "",
       message(4, "End of script"), {"a", "b", "c"}},
      {"a line of spaces", "   \nSEND x\n", "", message(1, "Bad command") + message(3, "End of script"),
       {"x"}},
      {"free text", "hello world\n", "", message(1, "Bad command") + message(2, "End of script"), {}},
      {"empty file", "", "", message(1, "End of script"), {}},
      {"command words in any case", "send \"a\"\nSend b\nsEnD c", "", message(3, "End of script"),
       {"a", "b", "c"}},
      {"an empty WAIT ends at once; WAIT OK waits for the word",
       "WAIT \"\"\nWAIT\nWAIT OK\nSEND x\n", "O\r\nOK", message(5, "End of script"), {"x"}},
      {"CTRL-Z ends the file", "SEND a\n\x1aSEND b\n", "", message(2, "End of script"), {"a"}},
      {"a long line is cut at 256", "SEND \"" + std::string(300, 'x') + "\"\n", "",
       message(2, "Bad command") + message(3, "End of script"), {std::string(250, 'x')}},
  };
  for (const Case& c : cases) {
    ScriptRun r = run_script(c.script, c.modem);
    EXPECT_TRUE(r.finished) << c.name;
    EXPECT_EQ(r.screen, c.screen) << c.name;
    EXPECT_EQ(r.sent, c.sent) << c.name;
  }
}

TEST(Script, MissingFileEndsAtLineZero) {
  for (const char* path : {"/nonexistent/dial.scr", "/"}) {  // a directory is no script
    ScriptRun r = run_script("", "", path);
    EXPECT_TRUE(r.finished) << path;
    EXPECT_EQ(r.screen, "\n\rCan't open script file.\n\r" + message(0, "End of script")) << path;
  }
}

TEST(Script, DtrCommands) {
  struct Case {
    const char* script;
    Strings mcr;
  } cases[] = {
      {"MODEM_DTR 0\nMODEM_DTR \"1\"\nMODEM_DTR 1\nMODEM_DTR 65536\n",
       {"0E", "0E", "0F", "0E"}},  // a quoted argument reads as 0; only the low 16 bits count
      {"HANGUP\nSEND x\n", {"0E", "0F"}},
      {"HANGUP", {"0E", "0F"}},  // the last line's pause runs too: DTR comes back
  };
  for (const Case& c : cases) {
    ScriptRun r = run_script(c.script);
    EXPECT_TRUE(r.finished) << c.script;
    EXPECT_EQ(r.mcr, c.mcr) << c.script;
  }
}

// Steps a script of one pausing line: returns the ticks the pause lasted,
// or -1 if it had not ended after `limit` ticks.
long pause_ticks(const char* line, std::uint32_t start, long limit = 40000) {
  modemrun_reset();
  DialerPc pc_;
  pc_.manual(start);
  TempFile f(std::string(line) + "\nSEND end\n");
  std::strcpy(script_path, f.path().c_str());
  script_step();  // open
  script_step();  // the pausing line
  for (long t = 0; t <= limit; ++t) {
    script_step();
    if (script_state != SCRIPT_DELAY && script_state != SCRIPT_HANGUP) {
      modemrun_reset();
      return t;
    }
    pc_.advance();
  }
  modemrun_reset();
  return -1;
}

TEST(Script, Pauses) {
  struct Case {
    const char* line;
    std::uint32_t start;
    long ticks;
  } cases[] = {
      {"DELAY 5", 1000, 90},
      {"DELAY", 1000, 0},
      {"DELAY \"5\"", 1000, 0},
      {"DELAY -3", 1000, 0},
      {"DELAY 1820", 1000, 32760},
      {"DELAY 5000", 1000, 32760},  // capped at 1820 seconds
      {"DELAY 99999999999", 1000, 32760},
      {"HANGUP", 1000, 18},
      {"DELAY 1", pc::Bios::kTicksPerDay - 10, 18},  // across midnight
      {"HANGUP", pc::Bios::kTicksPerDay - 1, 18},
  };
  for (const Case& c : cases) EXPECT_EQ(pause_ticks(c.line, c.start), c.ticks) << c.line;
}

}  // namespace
