/*
 * Turns console calls into DOS and BIOS interrupts, saving the caller's registers first and
 * putting them back on return. delay() instead loops against a steady clock, looking for a pending
 * break on each pass.
 */
#include "conio.h"

#include <chrono>
#include <thread>

#include "code.h"
#include "dos.h"
#include "machine.h"

namespace {

// The caller's registers are its own: these calls leave them as they were.
class SavedRegs {
 public:
  SavedRegs() : saved_(pc::regs()) {}
  ~SavedRegs() { pc::regs() = saved_; }

 private:
  pc::Regs saved_;
};

// Overwrites AH and DL, so callers hold a SavedRegs; their result is computed before its
// destructor runs.
byte dos(byte fn, byte dl = 0) {
  pc::Regs& r = pc::regs();
  r.set_ah(fn);
  r.set_dl(dl);
  pc::int86(0x21);
  return r.al();
}

}  // namespace

int kbhit(void) {
  SavedRegs s;
  return dos(0x0B) == 0xFF ? 1 : 0;
}

int getch(void) {
  SavedRegs s;
  return dos(0x08);
}

int getche(void) {
  SavedRegs s;
  return dos(0x01);
}

int putch(int c) {
  SavedRegs s;
  pc::Regs& r = pc::regs();
  r.set_ah(0x0E);
  r.set_al(byte(c));
  r.set_bh(0);
  pc::int86(0x10);
  return c & 0xFF;
}

int cputs(const char* s) {
  int last = 0;
  for (; *s; ++s) last = putch(static_cast<unsigned char>(*s));
  return last;
}

void delay(unsigned milliseconds) {
  using clock = std::chrono::steady_clock;
  auto end = clock::now() + std::chrono::milliseconds(milliseconds);
  pc::Cpu& cpu = pc::machine().cpu();
  for (;;) {
    pc::check_break();
    auto now = clock::now();
    if (now >= end) return;
    // The cast drops fractions, so 0.4 ms left would ask for a wait of 0; the added millisecond
    // makes it 1.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now) +
                std::chrono::milliseconds(1);
    if (!cpu.interrupts_enabled()) {
      std::this_thread::sleep_for(end - now);  // IF=0: nothing can interrupt us
    } else {
      pc::foreground_idle(left);
    }
  }
}
