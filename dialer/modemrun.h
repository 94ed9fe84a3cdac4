// MODEMRUN: command line and the terminal loop.
#ifndef MODEMRUN_MODEMRUN_H
#define MODEMRUN_MODEMRUN_H

#include "data.h"
#include "dosio.h"  // the screen routines and colours

extern char option_value[100];
extern uint8 script_mode;
extern uint8 keyboard_mode;
extern uint8 hangup_requested;
extern uint8 startup_attribute;

#define OPTION_DONE (-1)

// The command line: OPTION_DONE when the program goes on with the settings
// it made, or the exit status after the usage text or a refusal.
int examine_arguments(int argc, char** argv);

// The program: returns its exit status.
int modemrun_main(int argc, char** argv);

// Back to the state at program start (tests run the program many times).
void modemrun_reset(void);

#endif
