// Dial scripts: SEND, DELAY, WAIT, HANGUP and MODEM_DTR, one step per pass
// of the terminal loop.
#ifndef MODEMRUN_SCRIPT_H
#define MODEMRUN_SCRIPT_H

#include <cstdio>

#include "data.h"

#define SCRIPT_OPEN 1
#define SCRIPT_READ 2
#define SCRIPT_SENDING 3
#define SCRIPT_DELAY 4
#define SCRIPT_WAIT 5
#define SCRIPT_HANGUP 6
#define SCRIPT_CLOSE 7

#define CMD_SEND 1
#define CMD_DELAY 2
#define CMD_WAIT 3
#define CMD_HANGUP 4
#define CMD_EMPTY 5
#define CMD_MODEM_DTR 6
#define CMD_BAD 10

#define STEP_NONE 0
#define STEP_TRANSMIT 3
#define STEP_FINISHED 10

#define SCRIPT_LINE_MAX 256
#define SCRIPT_PATH_MAX 79
#define DELAY_MAX_SECONDS 1820
#define TICKS_PER_DAY 0x1800B0L

extern char script_path[SCRIPT_PATH_MAX + 1];
extern FILE* script_file;
extern uint16 script_state;
extern int16 line_number;
extern uint8 end_of_file;
extern char keyword_buffer[12];
extern uint8 argument_buffer[256];
extern uint16 argument_length;
extern uint16 argument_index;
extern uint8 wait_pattern[256];
extern uint16 wait_length;
extern uint16 match_position;
extern uint8 wait_active;
extern int32 deadline;

int16 parse_script_line(const char* line, uint16 length);
int16 script_step(void);
void wait_matcher(uint8 c);
void script_message(const char* text);

// Back to the state at program start, closing a file left open.
void script_reset(void);

#endif
