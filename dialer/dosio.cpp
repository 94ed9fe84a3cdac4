/*
 * Carries out DOS and BIOS calls by loading the registers from pc::regs(), raising the software
 * interrupt and reading the answer from the same registers. The coloured output builds on two of
 * these calls: one paints a cell, the other writes the character. The texts of the settings line
 * are kept here too, starting as COM1, 9600, 8, N, 1.
 */
#include "dosio.h"

#include <cstring>
#include <mutex>

#include "code.h"
#include "conio.h"
#include "machine.h"

static pc::Cpu& cpu(void) { return pc::machine().cpu(); }

void disable_interrupts(void) { cpu().cli(); }
void enable_interrupts(void) { cpu().sti(); }
uint8 port_in(uint16 port) { return pc::inp(port); }
void port_out(uint16 port, uint8 value) { pc::outp(port, value); }

far_void dos_get_vector(uint16 vector) {
  pc::Regs& r = pc::regs();
  r.ax = word(0x3500 | (vector & 0xFF));
  pc::int86(0x21);
  return far_void{r.bx, r.es};
}

void dos_set_vector(uint16 vector, far_void handler) {
  pc::Regs& r = pc::regs();
  r.ax = word(0x2500 | (vector & 0xFF));
  r.ds = handler.seg;
  r.dx = handler.off;
  pc::int86(0x21);
}

// The lock keeps two threads from filling the same slot, and the first empty slot ends the search.
// Once eight routines are held, a further one gets a new entry on each call.
far_void interrupt_entry(void (*routine)(void)) {
  static struct {
    void (*routine)(void);
    far_void entry;
  } made[8];
  static std::mutex m;
  std::lock_guard<std::mutex> g(m);
  for (auto& e : made) {
    if (e.routine == routine) return e.entry;
    if (e.routine == nullptr) {
      e.routine = routine;
      e.entry = pc::make_entry([routine](pc::Regs&) { routine(); });
      return e.entry;
    }
  }
  return pc::make_entry([routine](pc::Regs&) { routine(); });
}

int16 dos_key_ready(void) {
  pc::Regs& r = pc::regs();
  r.ax = 0x0B00;
  pc::int86(0x21);
  return int16(r.al() != 0);
}

uint8 dos_key_read(void) {
  pc::Regs& r = pc::regs();
  r.ax = 0x0700;
  pc::int86(0x21);
  return r.al();
}

uint32 bios_ticks(void) {
  pc::Regs& r = pc::regs();
  r.ax = 0x0000;
  pc::int86(0x1A);
  // CX is the high word: CX = 1 and DX = 2 give 65538.
  return (uint32(r.cx) << 16) | r.dx;
}

uint8 bios_read_attribute(void) {
  pc::Regs& r = pc::regs();
  r.ax = 0x0800;
  r.bx = 0x0000;
  pc::int86(0x10);
  return r.ah();
}

void bios_write_attribute(uint8 c, uint8 attribute) {
  pc::Regs& r = pc::regs();
  r.ax = word(0x0900 | c);
  r.bx = attribute;  // BH page 0
  r.cx = 1;
  pc::int86(0x10);
}

void bios_teletype(uint8 c) {
  pc::Regs& r = pc::regs();
  r.ax = word(0x0E00 | c);
  r.bx = 0x000E;  // BH page 0, BL colour
  pc::int86(0x10);
}

void ms_delay(uint16 ms) { delay(ms); }

void clear_carry(void) { pc::regs().set_carry(false); }

void print_colored(const char* text, uint8 attribute) {
  for (; *text; text++) {
    // AH=09h leaves the cursor in place, so the teletype writes into the cell just painted and
    // then moves on.
    bios_write_attribute(0, attribute);
    bios_teletype(uint8(*text));
  }
}

void put_char_colored(uint8 c, uint8 attribute) {
  if (c != 7 && c != 8 && c != 10 && c != 13) bios_write_attribute(0, attribute);
  bios_teletype(c);
}

char display_texts[5][10] = {"COM1", "9600", "8", "N", "1"};

void set_display_text(int16 which, const char* text) {
  // strncpy adds no terminator when the text fills the count, so the last byte is set by hand; at
  // most 9 characters are kept.
  strncpy(display_texts[which], text, sizeof display_texts[which] - 1);
  display_texts[which][sizeof display_texts[which] - 1] = 0;
}
