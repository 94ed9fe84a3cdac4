// The DOS and BIOS services and the machine instructions the dialer uses,
// each reached the way a DOS program reaches it: software interrupts with
// the DOS/BIOS register conventions, port I/O, CLI/STI; and the screen
// routines and settings-line texts that the terminal loop, the script
// interpreter and the serial driver all use.
#ifndef MODEMRUN_DOSIO_H
#define MODEMRUN_DOSIO_H

#include "data.h"

void disable_interrupts(void);  // CLI
void enable_interrupts(void);   // STI
uint8 port_in(uint16 port);
void port_out(uint16 port, uint8 value);

far_void dos_get_vector(uint16 vector);                // INT 21h, AH=35h
void dos_set_vector(uint16 vector, far_void handler);  // INT 21h, AH=25h
// The far address of an interrupt routine, made once per routine.
far_void interrupt_entry(void (*routine)(void));

int16 dos_key_ready(void);  // INT 21h, AH=0Bh: nonzero if a key waits
uint8 dos_key_read(void);   // INT 21h, AH=07h: the key, no echo

uint32 bios_ticks(void);                               // INT 1Ah, AH=00h
uint8 bios_read_attribute(void);                       // INT 10h, AH=08h, page 0
void bios_write_attribute(uint8 c, uint8 attribute);   // INT 10h, AH=09h, page 0, count 1
void bios_teletype(uint8 c);                           // INT 10h, AH=0Eh, page 0

// Carry flag of the registers an interrupt routine returns.
void clear_carry(void);

// The library's millisecond delay; keeps time with interrupts disabled.
void ms_delay(uint16 ms);

#define CTRL_Z 0x1A  // the key that ends the terminal and aborts a script

// The screen, written only through the BIOS video services: each character
// paints its cell in the attribute, then goes to the teletype.
#define ATTR_WHITE 0x0F
#define ATTR_CYAN 0x0B
#define ATTR_GREEN 0x0A
#define ATTR_RED 0x04
#define ATTR_YELLOW 0x0E

void print_colored(const char* text, uint8 attribute);
// BEL, BS, LF and CR go to the teletype alone.
void put_char_colored(uint8 c, uint8 attribute);

// The texts of the settings line: port, baud, data, parity, stop.
#define DISPLAY_PORT 0
#define DISPLAY_BAUD 1
#define DISPLAY_DATA 2
#define DISPLAY_PARITY 3
#define DISPLAY_STOP 4

extern char display_texts[5][10];
void set_display_text(int16 which, const char* text);

#endif
