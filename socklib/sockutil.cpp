// First cut: the routines the stack interface needs at once. The DOS-backed
// ones (files, environment, 1Ch hook) follow with the DOS services.
#include "sockutil.h"

#include "code.h"
#include "machine.h"

void socklib_int_off(void) { pc::machine().cpu().cli(); }
void socklib_int_on(void) { pc::machine().cpu().sti(); }

uint16 socklib_intel16(uint16 value) { return uint16((value >> 8) | (value << 8)); }

uint32 socklib_intel32(uint32 value) {
  return (value >> 24) | ((value >> 8) & 0x0000FF00u) |
         ((value << 8) & 0x00FF0000u) | (value << 24);
}

far_void socklib_getvector(int16 vector) { return pc::get_vector(byte(vector)); }

void socklib_xfer_byte(far_void dest, far_void src, uint16 count) {
  byte* d = static_cast<byte*>(pc_far_resolve(dest.seg, dest.off));
  const byte* s = static_cast<const byte*>(pc_far_resolve(src.seg, src.off));
  // words first, then the odd last byte, front to back
  uint16 i = 0;
  for (; i + 1 < count; i += 2) {
    d[i] = s[i];
    d[i + 1] = s[i + 1];
  }
  if (i < count) d[i] = s[i];
}

void socklib_idle(void) { pc::machine().cpu().idle(); }
