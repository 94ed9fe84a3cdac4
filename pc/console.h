// The console keyboard and the break state.
//
// Keyboard: a reader thread takes bytes from the input descriptor (stdin).
// When it is a terminal, the terminal is put in raw mode (no echo, no line
// editing, no signal keys, byte at a time) and restored on every way out:
// the destructor, exit(), the break signals and fatal signals. Escape
// sequences of cursor and function keys become 0 followed by the key's scan
// code, as DOS reads extended keys; a lone ESC (no sequence after it within
// a few milliseconds) is the Escape key; DEL becomes backspace (8). From a
// pipe the bytes are taken as they come (sequences decoded the same way);
// when the pipe ends there is no key, for ever: status says "no key" and a
// read that would wait gets 1Ah (the DOS end-of-file character) at once.
// Every batch of keys arrives as an interrupt (InterruptContext), so a
// foreground idling in a keyboard poll wakes at once.
//
// Break: CTRL-C (byte 3 from the keyboard) and SIGINT, SIGTERM, SIGHUP set a
// pending break; the foreground takes it at its next DOS call, keyboard
// poll, delay or library idle and runs INT 23h there (see dos.h). A second
// signal while a break is still pending ends the process at once (terminal
// restored), so a program that never polls can still be stopped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "machine.h"

namespace pc {

class Console : public Component {
 public:
  // Reads `fd` (not owned); raw terminal mode when it is a terminal.
  explicit Console(int fd = 0);
  Console(int fd, bool terminal);
  ~Console() override;
  const char* name() const override { return "console"; }

  bool key_ready() const;
  int peek_key() const;  // -1 when none
  int read_key();        // -1 when none
  // The input has ended and every key was read.
  bool input_ended() const;
  bool terminal() const { return terminal_; }

 private:
  void run();
  void feed(const byte* p, std::size_t n);  // decode and queue, with m_ held
  void flush_escape();                      // with m_ held
  void push(byte b);                        // with m_ held

  int fd_;
  bool terminal_;
  int wake_[2] = {-1, -1};
  mutable std::mutex m_;
  std::condition_variable space_;
  bool stop_ = false;
  std::deque<byte> keys_;
  std::string esc_;  // an escape sequence being collected
  bool ended_ = false;
  std::thread thread_;
};

Console* console();  // the booted machine's console, or nullptr

// Break state. request_break is async-signal-safe.
void request_break(int cause);
int take_break();  // the cause (a signal number, SIGINT for CTRL-C), or 0
bool break_pending();

// SIGINT/SIGTERM/SIGHUP request a break; fatal signals restore the terminal
// and go on to their default action.
void install_break_signals();
// Puts the terminal back as it was before raw mode (async-signal-safe).
void restore_terminal();

}  // namespace pc
