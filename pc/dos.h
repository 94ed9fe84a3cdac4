// DOS: INT 21h services, the program's PSP and environment block, and the
// break handler INT 23h.
//
// Memory: the environment block at segment 0070h (NAME=value\0 ... \0, then
// the word 1 and the program's path, as DOS lays it out, built from the
// process environment; at most 32 KiB, variables that do not fit are left
// out) and the PSP at segment 0880h (INT 20h at 0, environment segment at
// 2Ch, command tail at 80h).
//
// Functions: 01h 02h 06h 07h 08h 09h 0Bh (console, through the BIOS screen
// and the console keyboard), 25h/35h (vectors), 2Ah/2Ch (date, time),
// 30h (version 5.0), 3Dh/3Eh/3Fh (files: real host files opened read-only,
// names relative to the current directory, '\' read as '/', a name not
// found as given is tried in lower and in upper case), 40h (write to
// handles 1 and 2), 4Ch (exit), 62h (PSP). Errors: CF set, AX the DOS error
// code (1 function, 2 file not found, 3 path not found, 4 no handles,
// 5 access denied, 6 bad handle, 0Ch bad access mode).
//
// Break: a pending break (CTRL-C, SIGINT, SIGTERM, SIGHUP; console.h) is
// taken on the foreground by check_break(): at every INT 21h call (except
// 06h and 07h, which DOS leaves unchecked), in the keyboard polls of conio,
// in delay() and in dos_idle(). It runs INT 23h with interrupts enabled.
// The default handler ends the program with exit(128 + signal number), so
// the exit-time shut-down runs and the terminal is restored. A program may
// hook INT 23h (function 25h, or set_vector) to clean up first: its handler
// either ends the program itself (exit) or returns; returning with the
// carry flag set in regs() ends the program as the default does, returning
// with it clear lets the program go on, as an IRET from INT 23h does on DOS.
//
// Idle: every waiting point of the foreground (an empty keyboard poll,
// delay(), the library's waits) issues INT 28h before it halts, as DOS does
// while it waits for a key, so a resident program that hooks it works the
// moment the program waits. DOS's own handler only passes it on.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "machine.h"

namespace pc {

class Dos : public Component {
 public:
  static constexpr word kEnvSegment = 0x0070;
  static constexpr std::size_t kEnvMax = 0x8000;
  static constexpr word kPspSegment = 0x0880;

  // Environment, program path and command tail of this process.
  Dos();
  Dos(const std::vector<std::string>& env, const std::string& program,
      const std::string& tail);
  ~Dos() override;
  const char* name() const override { return "dos"; }

 private:
  void int21(Regs& r);
  void open(Regs& r);
  void read(Regs& r);
  void write(Regs& r);
  void close(Regs& r);
  int host_fd(word handle) const;
  void hook(byte vector, Routine r);

  static constexpr int kHandles = 20;  // as FILES=20; 0..4 are the devices
  int fds_[kHandles];
  struct Saved {
    byte vector;
    far_void old;
    far_void mine;
  };
  std::vector<Saved> saved_;
  Dos* previous_ = nullptr;
};

// The DOS in place (the newest one alive), or nullptr.
Dos* dos();
// Installs a DOS (as a machine component) if none is in place, so code that
// calls INT 21h works in a test that did not boot the machine.
void require_dos();

// The foreground's waiting points. Each lets interrupts in (an STI, undone
// before returning) for as long as it waits, as DOS does inside its calls.
// The cause (signal number) of the break being handled, for INT 23h.
int break_cause();
// Takes a pending break: runs INT 23h. True if one was taken.
bool check_break();
// INT 28h (the idle interrupt), then HLT with interrupts enabled, at most
// `limit`.
void foreground_idle(std::chrono::milliseconds limit = std::chrono::milliseconds(100));
// check_break, then foreground_idle: the library's waiting loops use this.
void dos_idle();
// An empty keyboard poll: halts until the next interrupt unless the program
// wrote to the screen since its previous poll (then it is busy, not waiting).
void poll_idle();
// A key from the console, waiting for one (0x1A at end of input or with no
// console). `with_break`: a pending break is taken while waiting.
int wait_key(bool with_break);

// STI for a scope on the foreground (restores IF=0 at the end).
class InterruptsOn {
 public:
  InterruptsOn();
  ~InterruptsOn();
  InterruptsOn(const InterruptsOn&) = delete;
  InterruptsOn& operator=(const InterruptsOn&) = delete;

 private:
  bool reenabled_;
};

}  // namespace pc
