// The emulated PC as the dialer's tests need it: DOS and a console fed from
// a pipe, a recording screen (INT 10h), a clock the test may drive (INT 1Ah),
// the four COM ports, and every port access recorded.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "machine.h"
#include "uart_line.h"
#include "uart_lines.h"

class DialerPc {
 public:
  // Lines for COM1..COM4 (null: nothing attached).
  explicit DialerPc(std::array<std::unique_ptr<pc::Line>, 4> lines = {}, bool fifo = false);
  ~DialerPc();

  pc::UartBank& com() { return *bank_; }
  void keys(const std::string& s);  // typed at the keyboard
  void end_keys();                  // the keyboard input ends

  // What the teletype wrote, and per byte the attribute service 09h painted
  // just before it, as a letter: W 0F, C 0B, G 0A, R 04, Y 0E, s 07 (the
  // colour found at start-up), '-' not painted.
  std::string text();
  std::string colours();
  void clear_screen();

  // Ticks: the host's by default; manual() makes them the test's.
  void manual(std::uint32_t ticks);
  void advance(std::uint32_t n = 1);
  std::uint32_t ticks();

  // Port accesses as "out 3FC 0E" / "in 3FA C1", for ports [first, last]
  // (and the 8259's, if `pic`), from now on.
  void record(word first, word last, bool pic = false);
  std::vector<std::string> accesses();
  void stop_recording();

  static char letter(byte attribute);

 private:
  std::unique_ptr<pc::UartBank> owned_;
  pc::UartBank* bank_ = nullptr;
  pc::Component* console_ = nullptr;
  int key_pipe_[2] = {-1, -1};
  far_void old10_, old1a_;
  std::mutex m_;
  std::string text_, colours_;
  bool painted_ = false;
  byte paint_ = 0;
  std::atomic<bool> manual_{false};
  std::atomic<std::uint32_t> ticks_{0};
  std::vector<std::string> accesses_;
};

// A script file for one test, removed with it.
class TempFile {
 public:
  explicit TempFile(const std::string& content);
  ~TempFile();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};
