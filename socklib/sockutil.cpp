// The library's low-level routines: each is a thin wrapper around one DOS or
// BIOS service or one processor instruction of the PC.
#include "sockutil.h"

#include <cstring>

#include "code.h"
#include "dos.h"
#include "machine.h"

// The timer-tick handler's code block. As in a real-mode module, the saved
// 1Ch vector and the one-byte read buffer live in the code segment, right
// after the handler's bytes, so the handler can chain before it has any data
// segment of its own.
enum {
  HANDLER_SAVED_VECTOR = 32,  // 4 bytes: offset, segment
  HANDLER_READ_BUFFER = 36,   // 1 byte
  HANDLER_BLOCK = 40
};

static const byte handler_code[HANDLER_BLOCK] = {
    0x50, 0x53, 0x51, 0x52, 0x57, 0x56, 0x1E, 0x06,  // push ax bx cx dx di si ds es
    0xB8, 0x00, 0x00, 0x8E, 0xD8,                    // mov ax, DGROUP; mov ds, ax
    0xE8, 0x00, 0x00,                                // call socklib_do_int1C
    0x9C,                                            // pushf
    0x2E, 0xFF, 0x1E, HANDLER_SAVED_VECTOR, 0x00,    // call far cs:[saved vector]
    0x07, 0x1F, 0x5E, 0x5F, 0x5A, 0x59, 0x5B, 0x58,  // pop es ds si di dx cx bx ax
    0xCF,                                            // iret
};

static far_void handler_entry(void) {
  static const far_void entry = pc::machine().code().install(
      handler_code, [](pc::Regs&) { socklib_INT1C_Handler(); });
  return entry;
}

static byte* handler_segment(void) {
  far_void e = handler_entry();
  return static_cast<byte*>(pc_far_resolve(e.seg, e.off));
}

static far_void saved_1c_vector(void) {
  far_void v;
  std::memcpy(&v, handler_segment() + HANDLER_SAVED_VECTOR, sizeof v);
  return v;
}

static void dos_call(pc::Regs& r) {
  pc::require_dos();
  pc::regs() = r;
  pc::int86(0x21);
  r = pc::regs();
}

void socklib_init_our_1c_handler(void) {
  pc::Regs r;
  far_void ours = handler_entry();
  socklib_int_off();
  r.ax = 0x351C;  // get vector 1Ch -> ES:BX
  dos_call(r);
  far_void old = {r.bx, r.es};
  std::memcpy(handler_segment() + HANDLER_SAVED_VECTOR, &old, sizeof old);
  r.ax = 0x251C;  // set vector 1Ch <- DS:DX
  r.ds = ours.seg;
  r.dx = ours.off;
  dos_call(r);
  socklib_int_on();
}

void socklib_restore_old_1c_handler(void) {
  pc::Regs r;
  socklib_int_off();
  far_void old = saved_1c_vector();
  if (old.seg != 0) {
    r.ax = 0x251C;
    r.ds = old.seg;
    r.dx = old.off;
    dos_call(r);
  }
  socklib_int_on();
}

void socklib_INT1C_Handler(void) {
  pc::Regs saved = pc::regs();
  socklib_do_int1C();
  far_void next = saved_1c_vector();
  if (!next.is_null()) pc::call_as_interrupt(next);
  pc::regs() = saved;
}

void socklib_int_off(void) { pc::machine().cpu().cli(); }
void socklib_int_on(void) { pc::machine().cpu().sti(); }

uint16 socklib_intel16(uint16 value) { return uint16((value >> 8) | (value << 8)); }

uint32 socklib_intel32(uint32 value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) |
         ((value << 8) & 0x00FF0000u) | (value << 24);
}

far_void socklib_getvector(int16 vector) {
  pc::Regs r;
  r.ax = uint16(0x3500 | (vector & 0xFF));
  dos_call(r);
  return far_void{r.bx, r.es};
}

uint32 socklib_get_ticks(void) {
  socklib_int_off();
  far_ptr<uint32> count = far_ptr<uint32>{0x006C, 0x0040};
  uint32 ticks = *count.get();
  socklib_int_on();
  return ticks;
}

uint16 socklib_get_env_segment(void) {
  pc::Regs r;
  r.ax = 0x6200;
  dos_call(r);
  far_ptr<uint16> env = far_ptr<uint16>{0x002C, r.bx};
  return *env.get();
}

int16 socklib_open_file(far_text name, int16 mode) {
  pc::Regs r;
  r.ax = uint16(0x3D00 | (mode & 0xFF));
  r.ds = name.seg;
  r.dx = name.off;
  dos_call(r);
  return r.carry() ? int16(-1) : int16(r.ax);
}

int16 socklib_close_file(int16 handle) {
  pc::Regs r;
  r.ax = 0x3E00;
  r.bx = uint16(handle);
  dos_call(r);
  return r.carry() ? int16(-1) : int16(0);
}

int16 socklib_read_file(int16 handle) {
  pc::Regs r;
  far_void buffer = handler_entry();
  buffer.off = uint16(buffer.off + HANDLER_READ_BUFFER);
  r.ax = 0x3F00;
  r.bx = uint16(handle);
  r.cx = 1;
  r.ds = buffer.seg;
  r.dx = buffer.off;
  dos_call(r);
  if (r.carry() || r.ax != 1) return -1;
  return int16(handler_segment()[HANDLER_READ_BUFFER]);
}

int16 socklib_write_file(int16 handle, far_void buffer, uint16 count) {
  pc::Regs r;
  r.ax = 0x4000;
  r.bx = uint16(handle);
  r.cx = count;
  r.ds = buffer.seg;
  r.dx = buffer.off;
  dos_call(r);
  return r.carry() ? int16(-1) : int16(r.ax);
}

void socklib_xfer_byte(far_void dest, far_void src, uint16 count) {
  if (count == 0) return;
  byte* d = static_cast<byte*>(pc_far_resolve(dest.seg, dest.off));
  const byte* s = static_cast<const byte*>(pc_far_resolve(src.seg, src.off));
  if (d == nullptr || s == nullptr) return;
  // Front to back is one block copy unless the destination starts inside
  // the source, where bytes already copied are read again.
  if (d <= s || d >= s + count) {
    std::memmove(d, s, count);
    return;
  }
  // words first, then the odd last byte, front to back
  uint16 i = 0;
  for (; i + 1 < count; i += 2) {
    d[i] = s[i];
    d[i + 1] = s[i + 1];
  }
  if (i < count) d[i] = s[i];
}

void socklib_idle(void) { pc::dos_idle(); }
