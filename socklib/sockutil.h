// The library's low-level DOS and BIOS routines: every direct use of DOS,
// the BIOS data area, the interrupt table and the interrupt flag.
#ifndef SOCKLIB_SOCKUTIL_H
#define SOCKLIB_SOCKUTIL_H

#include "data.h"

void socklib_init_our_1c_handler(void);
void socklib_restore_old_1c_handler(void);
void socklib_INT1C_Handler(void);
void socklib_int_off(void);
void socklib_int_on(void);
uint16 socklib_intel16(uint16 value);
uint32 socklib_intel32(uint32 value);
far_void socklib_getvector(int16 vector);
uint32 socklib_get_ticks(void);
uint16 socklib_get_env_segment(void);
int16 socklib_open_file(far_text name, int16 mode);
int16 socklib_close_file(int16 handle);
int16 socklib_read_file(int16 handle);
// Writes count bytes to a DOS handle (2 is the standard error); the count
// written, or -1.
int16 socklib_write_file(int16 handle, far_void buffer, uint16 count);
void socklib_xfer_byte(far_void dest, far_void src, uint16 count);

// The library's per-tick work, called by the installed 1Ch handler.
void socklib_do_int1C(void);

// Idle the processor until the next interrupt (HLT); used by the library's
// waiting loops so that a waiting program costs next to no host CPU.
void socklib_idle(void);

#endif
