// The BIOS: the 80x25 text screen and its services (INT 10h), the tick count
// and time of day (INT 08h, 1Ah), keyboard services (INT 16h) and default
// handlers for the other hardware interrupts.
//
// The tick count at 0040:006C counts ticks since local midnight at 1573040
// ticks a day (about 18.2065 a second). It follows the host clock: the INT 08h
// handler sets it from the host's time of day (plus the offset INT 1Ah
// AH=01h asked for), so ticks the foreground held off by keeping interrupts
// disabled are not lost. It then calls INT 1Ch and sends the EOI.
//
// The screen is a model of the 80x25 cells (character + attribute), the
// cursor and scrolling. Only the teletype (AH=0Eh) writes to the host: a
// character goes out with the attribute of the cell it lands in as ANSI
// colours (and a reset after it) when colour is on, as the plain byte
// otherwise. With colour on, control bytes the teletype does not act on
// are shown as '?', so bytes from a line cannot steer the host terminal.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "machine.h"

namespace pc {

class Video {
 public:
  using Output = std::function<void(std::string_view)>;
  static constexpr int kCols = 80;
  static constexpr int kRows = 25;
  static constexpr byte kDefaultAttr = 0x07;

  Video(Output out, bool colour);

  // stdout is a terminal and NO_COLOR is unset or empty.
  static bool stdout_wants_colour();
  // Writes to stdout through stdio (so it keeps its order with printf), flushed.
  static Output stdout_output();

  void teletype(byte ch);                              // AH=0Eh
  void write_char_attr(byte ch, byte attr, word n);    // AH=09h
  void write_char(byte ch, word n);                    // AH=0Ah
  word read_char_attr() const;                         // AH=08h: attr << 8 | char
  void set_cursor(int row, int col);
  int row() const;
  int col() const;

  struct Cell {
    byte ch;
    byte attr;
  };
  Cell cell(int row, int col) const;

  // The bytes that show one character in an attribute (colour on).
  static std::string ansi(byte ch, byte attr);

  // The machine's own lines for stderr (a serial line that fails, say).
  // Once held (the screen and stderr on one terminal), each starts on a
  // line of its own: one that comes while the screen's line holds text
  // waits for the program's next line feed, so it lands neither inside a
  // line being written nor over it; after kHoldTicks timer ticks, or when
  // the screen goes, it is written on a new line anyway. Unheld, a line
  // goes out at once.
  static constexpr int kHoldTicks = 9;  // about half a second
  void hold_messages(Output err);
  void message(const std::string& line);  // one line, with its '\n'
  void tick();                             // INT 08h
  ~Video();

  // stdout and stderr are one terminal.
  static bool stderr_shares_terminal();

 private:
  void line_feed();  // with m_ held
  void write_held(bool own_line);  // with out_m_ held

  Output out_;
  bool colour_;
  std::mutex out_m_;  // keeps the screen's bytes and the messages in order
  mutable std::mutex m_;
  std::vector<Cell> cells_;
  int row_ = 0, col_ = 0;
  bool line_text_ = false;  // the cursor's line holds text (guarded by m_)
  Output err_;              // guarded by out_m_
  std::vector<std::string> held_;
  int held_ticks_ = 0;
};

class Bios : public Component {
 public:
  static constexpr dword kTicksPerDay = 1573040;
  static constexpr dword kTickCount = 0x46C;  // linear, dword
  static constexpr dword kMidnight = 0x470;   // linear, byte

  // Output to stdout, colour as stdout_wants_colour() says.
  Bios();
  Bios(Video::Output out, bool colour);
  ~Bios() override;
  const char* name() const override { return "bios"; }

  Video& video() { return video_; }

  // Ticks since local midnight by the host clock.
  static dword host_ticks();

 private:
  void hook(byte vector, Routine r);
  void int08(Regs& r);
  void int10(Regs& r);
  void int16(Regs& r);
  void int1a(Regs& r);

  Video video_;
  dword offset_ = 0;  // guarded by the CPU (INT 1Ah and INT 08h)
  struct Saved {
    byte vector;
    far_void old;
    far_void mine;
  };
  std::vector<Saved> saved_;
  Bios* previous_ = nullptr;
};

// Raises IRQ0 at every tick of the host clock, from its own thread.
class Timer : public Component {
 public:
  Timer();
  ~Timer() override;
  const char* name() const override { return "timer"; }

 private:
  void run();
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

Bios* bios();  // the BIOS in place (the newest alive), or nullptr

// A line of the machine's own for stderr ("pc: COM2 ..."), with its '\n':
// through the screen in place (Video::message), at once without one.
void device_message(const std::string& line);

}  // namespace pc
