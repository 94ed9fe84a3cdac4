// MODEMRUN: command line, screen output and the terminal loop.
#ifndef MODEMRUN_MODEMRUN_H
#define MODEMRUN_MODEMRUN_H

#include "data.h"

#define ATTR_WHITE 0x0F
#define ATTR_CYAN 0x0B
#define ATTR_GREEN 0x0A
#define ATTR_RED 0x04
#define ATTR_YELLOW 0x0E

#define DISPLAY_PORT 0
#define DISPLAY_BAUD 1
#define DISPLAY_DATA 2
#define DISPLAY_PARITY 3
#define DISPLAY_STOP 4

#define CTRL_Z 0x1A

extern char display_texts[5][10];
extern char option_value[100];
extern uint8 script_mode;
extern uint8 keyboard_mode;
extern uint8 hangup_requested;
extern uint8 startup_attribute;

void print_colored(const char* text, uint8 attribute);
void put_char_colored(uint8 c, uint8 attribute);
void set_display_text(int16 which, const char* text);

#define OPTION_DONE (-1)

// The command line: OPTION_DONE when the program goes on with the settings
// it made, or the exit status after the usage text or a refusal.
int examine_arguments(int argc, char** argv);

// The program: returns its exit status.
int modemrun_main(int argc, char** argv);

// Back to the state at program start (tests run the program many times).
void modemrun_reset(void);

#endif
