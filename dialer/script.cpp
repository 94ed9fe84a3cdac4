#include "script.h"

#include <cstring>

#include "dosio.h"
#include "serial.h"

char script_path[SCRIPT_PATH_MAX + 1];
FILE* script_file;
uint16 script_state = SCRIPT_OPEN;
int16 line_number;
uint8 end_of_file;
char keyword_buffer[12];
uint8 argument_buffer[256];
uint16 argument_length;
uint16 argument_index;
uint8 wait_pattern[256];
uint16 wait_length;
uint16 match_position;
uint8 wait_active;
int32 deadline;

// For each count k of matched bytes, the longest start of the pattern that
// also ends those k bytes: where the match stands after a byte breaks it, so
// a text that overlaps a false start is still seen.
static uint8 wait_fallback[256];

// The tick count last seen while a pause runs: a count smaller than it means
// midnight has passed, and the deadline moves back by one day with the clock.
static uint32 pause_ticks;

// Text-mode reading as DOS does it: CR characters are dropped and CTRL-Z
// ends the file. One character can be pushed back.
static int16 pushed_back;
static uint8 has_pushed_back;
static uint8 hit_ctrl_z;

static int16 script_getc(void) {
  if (has_pushed_back) {
    has_pushed_back = 0;
    return pushed_back;
  }
  if (hit_ctrl_z) return EOF;
  for (;;) {
    int c = fgetc(script_file);
    if (c == EOF) return EOF;
    if (c == '\r') continue;
    if (c == CTRL_Z) {
      hit_ctrl_z = 1;
      return EOF;
    }
    return int16(c);
  }
}

static void script_ungetc(int16 c) {
  pushed_back = c;
  has_pushed_back = 1;
}

static FILE* script_open(const char* path) {
  has_pushed_back = 0;
  hit_ctrl_z = 0;
  FILE* f = fopen(path, "rb");
  if (!f) return 0;
  // A directory opens here but reads nothing; DOS refuses to open it.
  int c = fgetc(f);
  if (c == EOF && ferror(f)) {
    fclose(f);
    return 0;
  }
  if (c != EOF) ungetc(c, f);
  return f;
}

void script_reset(void) {
  if (script_file) fclose(script_file);
  script_file = 0;
  script_path[0] = 0;
  script_state = SCRIPT_OPEN;
  line_number = 0;
  end_of_file = 0;
  memset(keyword_buffer, 0, sizeof keyword_buffer);
  memset(argument_buffer, 0, sizeof argument_buffer);
  argument_length = argument_index = 0;
  memset(wait_pattern, 0, sizeof wait_pattern);
  wait_length = match_position = 0;
  memset(wait_fallback, 0, sizeof wait_fallback);
  wait_active = 0;
  deadline = 0;
  pause_ticks = 0;
  has_pushed_back = 0;
  hit_ctrl_z = 0;
}

static char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

static int16 same_word(const char* a, const char* b) {
  while (*a && *b) {
    if (upper(*a) != upper(*b)) return 0;
    a++;
    b++;
  }
  return *a == 0 && *b == 0;
}

// Decimal text to a number: leading blanks skipped, an optional sign, the
// digits up to the first non-digit; 0 when there are none. Saturates far
// outside any range the script uses.
static int32 text_to_number(const uint8* text) {
  int32 n = 0;
  int16 negative = 0;
  while (*text == ' ' || *text == '\t') text++;
  if (*text == '-' || *text == '+') {
    negative = *text == '-';
    text++;
  }
  while (*text >= '0' && *text <= '9') {
    if (n < 100000000) n = n * 10 + (*text - '0');
    text++;
  }
  return negative ? -n : n;
}

static void store_argument(uint8 c) {
  if (argument_index < sizeof argument_buffer - 1) argument_buffer[argument_index++] = c;
  argument_length = argument_index;
}

static void store_pattern(uint8 c) {
  if (match_position < sizeof wait_pattern - 1) wait_pattern[match_position++] = c;
  wait_length = match_position;
}

static void prepare_wait_pattern(void) {
  uint16 j = 0;
  wait_fallback[0] = 0;
  wait_fallback[1] = 0;
  for (uint16 i = 1; i < wait_length; i++) {
    while (j > 0 && wait_pattern[i] != wait_pattern[j]) j = wait_fallback[j];
    if (wait_pattern[i] == wait_pattern[j]) j++;
    wait_fallback[i + 1] = uint8(j);
  }
}

int16 parse_script_line(const char* line, uint16 length) {
  if (length == 0) return CMD_EMPTY;
  uint16 i = 0;
  while (i < length && line[i] == ' ') i++;
  memset(keyword_buffer, 0, sizeof keyword_buffer);
  uint16 k = 0;
  while (i < length && line[i] != ' ' && k < 11) keyword_buffer[k++] = line[i++];

  int16 code = CMD_BAD;
  if (same_word(keyword_buffer, "SEND")) code = CMD_SEND;
  else if (same_word(keyword_buffer, "DELAY")) code = CMD_DELAY;
  else if (same_word(keyword_buffer, "WAIT")) code = CMD_WAIT;
  else if (same_word(keyword_buffer, "HANGUP")) code = CMD_HANGUP;
  else if (same_word(keyword_buffer, "MODEM_DTR")) code = CMD_MODEM_DTR;
  if (keyword_buffer[0] == 0) code = CMD_BAD;

  while (i < length && line[i] == ' ') i++;
  argument_length = argument_index = 0;
  wait_length = match_position = 0;
  memset(argument_buffer, 0, sizeof argument_buffer);
  memset(wait_pattern, 0, sizeof wait_pattern);

  if (i < length && line[i] == '"') {
    i++;
    while (i < length && line[i] != '"') {
      uint8 c = uint8(line[i++]);
      if (c == '\\') {
        uint8 e = i < length ? uint8(line[i]) : 0;
        if (e == 'r') {
          c = 13;
          i++;
        } else if (e == 'n') {
          c = 10;
          i++;
        } else if (e == '\\') {
          c = '\\';
          i++;
        } else if (e >= '0' && e <= '9') {
          // Three octal digits, each by its low three bits; digits past the
          // end of the line read as 0.
          uint8 d1 = e, d2 = 0, d3 = 0;
          i++;
          if (i < length) d2 = uint8(line[i++]);
          if (i < length) d3 = uint8(line[i++]);
          c = uint8((d1 & 7) * 64 + (d2 & 7) * 8 + (d3 & 7));
        } else {
          c = 0;
          if (i < length) i++;
        }
      }
      if (code == CMD_SEND) store_argument(c);
      else if (code == CMD_WAIT) store_pattern(c);
    }
  } else {
    // WAIT OK waits for the word, as SEND OK sends it.
    while (i < length && line[i] != ' ') {
      store_argument(uint8(line[i]));
      if (code == CMD_WAIT) store_pattern(uint8(line[i]));
      i++;
    }
  }
  if (code == CMD_WAIT) {
    prepare_wait_pattern();
    match_position = 0;
  }
  return code;
}

void script_message(const char* text) {
  char number[8];
  snprintf(number, sizeof number, "%d", line_number);
  print_colored("\n\rLine ", ATTR_RED);
  print_colored(number, ATTR_RED);
  print_colored(": ", ATTR_RED);
  print_colored(text, ATTR_RED);
  print_colored("\n\r", ATTR_RED);
}

// The WAIT ends as soon as the received bytes end with the text.
void wait_matcher(uint8 c) {
  if (wait_length == 0) {  // nothing to wait for
    wait_active = 0;
    return;
  }
  uint16 k = match_position < wait_length ? match_position : 0;
  while (k > 0 && wait_pattern[k] != c) k = wait_fallback[k];
  if (wait_pattern[k] == c) k++;
  match_position = k;
  if (match_position == wait_length) {
    memset(wait_pattern, 0, sizeof wait_pattern);
    wait_length = 0;
    match_position = 0;
    wait_active = 0;
  }
}

// Where a pause goes when it is over: the next line, or the end when the
// last line of the file (one without a line end) was the one pausing.
static uint16 after_pause(void) { return end_of_file ? SCRIPT_CLOSE : SCRIPT_READ; }

// The tick count during a pause, following the clock across midnight.
static int32 pause_clock(void) {
  uint32 now = bios_ticks();
  if (now < pause_ticks) deadline -= TICKS_PER_DAY;
  pause_ticks = now;
  return int32(now);
}

static void start_pause(int32 ticks) {
  pause_ticks = bios_ticks();
  deadline = int32(pause_ticks) + ticks;
}

static void read_line(char* line, uint16* count) {
  *count = 0;
  while (*count < SCRIPT_LINE_MAX) {
    int16 c = script_getc();
    if (c == EOF) {
      end_of_file = 1;
      break;
    }
    if (c == '\n' || c == '\r') {
      do {
        c = script_getc();
      } while (c == '\n' || c == '\r');
      script_ungetc(c);
      break;
    }
    line[(*count)++] = char(c);
  }
  line[*count] = 0;
}

int16 script_step(void) {
  switch (script_state) {
    case SCRIPT_OPEN:
      script_file = script_open(script_path);
      if (!script_file) {
        print_colored("\n\rCan't open script file.\n\r", ATTR_RED);
        return STEP_FINISHED;
      }
      end_of_file = 0;
      script_state = SCRIPT_READ;
      return STEP_NONE;

    case SCRIPT_READ: {
      char line[SCRIPT_LINE_MAX + 1];
      uint16 count;
      line_number++;
      read_line(line, &count);
      switch (parse_script_line(line, count)) {
        case CMD_SEND:
          script_state = SCRIPT_SENDING;
          break;
        case CMD_DELAY: {
          int32 n = text_to_number(argument_buffer);
          if (n > DELAY_MAX_SECONDS) n = DELAY_MAX_SECONDS;
          if (n < -DELAY_MAX_SECONDS) n = -DELAY_MAX_SECONDS;
          start_pause(n * 18);
          script_state = SCRIPT_DELAY;
          break;
        }
        case CMD_WAIT:
          // An empty text has arrived already.
          match_position = 0;
          if (wait_length == 0) break;
          wait_active = 1;
          script_state = SCRIPT_WAIT;
          break;
        case CMD_HANGUP:
          set_modem_control(MCR_DTR_OFF);
          start_pause(18);
          script_state = SCRIPT_HANGUP;
          break;
        case CMD_MODEM_DTR:
          if ((text_to_number(argument_buffer) & 0xFFFF) == 0) set_modem_control(MCR_DTR_OFF);
          else set_modem_control(MCR_ALL_ON);
          break;
        case CMD_BAD:
          script_message("Bad command");
          break;
        default:
          break;
      }
      // A last line ended by the end of the file runs in full: its pause
      // (or send) takes place and the script ends after it.
      if (end_of_file && script_state == SCRIPT_READ) script_state = SCRIPT_CLOSE;
      return script_state == SCRIPT_SENDING ? STEP_TRANSMIT : STEP_NONE;
    }

    case SCRIPT_SENDING:
      if (tx_queue_count() == 0) script_state = after_pause();
      return STEP_NONE;

    case SCRIPT_DELAY: {
      int32 now = pause_clock();
      if (now >= deadline) {
        deadline = 0;
        script_state = after_pause();
      }
      return STEP_NONE;
    }

    case SCRIPT_WAIT:
      if (!wait_active) script_state = after_pause();
      return STEP_NONE;

    case SCRIPT_HANGUP: {
      int32 now = pause_clock();
      if (now >= deadline) {
        deadline = 0;
        set_modem_control(MCR_ALL_ON);
        script_state = after_pause();
      }
      return STEP_NONE;
    }

    case SCRIPT_CLOSE:
    default:
      if (script_file) fclose(script_file);
      script_file = 0;
      return STEP_FINISHED;
  }
}
