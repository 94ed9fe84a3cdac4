/*
 * Turns the command line into port and script settings, then runs the terminal until CTRL-Z, a
 * break or the end of the script stops it. The first bad option ends the program before the port
 * is opened. The loop works by polling: a turn takes at most one received byte, then lets the
 * script make one step or sends one typed key. While the loop runs, a break only sets a flag that
 * the loop reads, so the way out leads through port_close and the return of the old break vector.
 */
#include "modemrun.h"

#include <atomic>
#include <cstring>

#include "dosio.h"
#include "script.h"
#include "serial.h"

char option_value[100];
uint8 script_mode = 0;
uint8 keyboard_mode = 1;
uint8 hangup_requested = 0;
uint8 startup_attribute = 0x07;

// Set by the break handler (CTRL-C, CTRL-Break, SIGTERM); the terminal loop
// ends the program through port_close when it sees it.
static uint8 break_requested;
static far_void saved_break_vector;

#define OPTION_VALUE_MAX 99

static const char* const baud_texts[6] = {"1200", "2400", "4800", "9600", "19200", "38400"};

// The same starting texts stand where display_texts is defined, so a changed default has to be
// changed in both places.
void modemrun_reset(void) {
  static const char initial[5][10] = {"COM1", "9600", "8", "N", "1"};
  memcpy(display_texts, initial, sizeof display_texts);
  memset(option_value, 0, sizeof option_value);
  script_mode = 0;
  keyboard_mode = 1;
  hangup_requested = 0;
  startup_attribute = 0x07;
  std::atomic_ref<uint8>(break_requested).store(0);
  serial_reset();
  script_reset();
}

static char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Both texts must end together: "960" against "9600" agrees for three characters, then fails
// because one text goes on.
static int16 same_text(const char* a, const char* b) {
  while (*a && *b) {
    if (upper(*a) != upper(*b)) return 0;
    a++;
    b++;
  }
  return *a == 0 && *b == 0;
}

// Entered through INT 23h at any moment, so it does no clean-up itself and leaves that to the
// normal path after terminal_loop.
static void break_handler(void) {
  std::atomic_ref<uint8>(break_requested).store(1);
  clear_carry();  // carry clear: the program goes on
}

// Cyan marks the defaults, as the last line tells the user, so the colours here have to follow the
// starting settings.
static void print_usage(void) {
  print_colored("\n\rUsage: MODEMRUN [/c:x] [/b:baud] [/d:data] [/p:parity] [/s:stop] [/f:file]",
                ATTR_WHITE);
  print_colored("\n\r", ATTR_WHITE);
  print_colored("\n\r       where:       x  is  ", ATTR_WHITE);
  print_colored("1", ATTR_CYAN);
  print_colored(", 2, 3, or 4", ATTR_WHITE);
  print_colored("\n\r                 baud  is  1200, 2400, 4800, ", ATTR_WHITE);
  print_colored("9600", ATTR_CYAN);
  print_colored(", 19200, or 38400", ATTR_WHITE);
  print_colored("\n\r                 data  is  7 or ", ATTR_WHITE);
  print_colored("8", ATTR_CYAN);
  print_colored("\n\r               parity  is  ", ATTR_WHITE);
  print_colored("N", ATTR_CYAN);
  print_colored(", O, or E", ATTR_WHITE);
  print_colored("\n\r                 stop  is  ", ATTR_WHITE);
  print_colored("1", ATTR_CYAN);
  print_colored(" or 2", ATTR_WHITE);
  print_colored("\n\r                 file  is  script filename", ATTR_WHITE);
  print_colored("\n\r\a", ATTR_WHITE);
  print_colored("\n\r                           (indicates default value)", ATTR_CYAN);
  print_colored("\n\r", startup_attribute);
}

// A refused option: its message in red, then the line end in the colour
// DOS had, and the program ends with status 0.
static int refuse(const char* message) {
  print_colored(message, ATTR_RED);
  print_colored("\n\r", startup_attribute);
  // 0 is not OPTION_DONE (-1), so examine_arguments stops at this option and the later ones are
  // not looked at.
  return 0;
}

// One argument. Returns OPTION_DONE to go on, or the exit status.
static int examine_argument(const char* arg) {
  // The tests run in order, so arg[2] is read only when arg[1] is not the terminator. A lone "/"
  // and "/b9600", which has no colon, both get the usage text.
  if (arg[0] != '/' || arg[1] == 0 || arg[2] != ':') {
    print_usage();
    return 1;
  }
  const char* value = arg + 3;
  // 99 characters and the terminator exactly fill option_value, so the length is tested before the
  // copy.
  if (strlen(value) > OPTION_VALUE_MAX) return refuse("\n\rOption value too long\a");
  strcpy(option_value, value);

  switch (upper(arg[1])) {
    case 'C':
      if (!port_select(option_value[0])) return refuse("\n\rInvalid com port number\a");
      return OPTION_DONE;
    case 'B':
      for (int16 i = 0; i < 6; i++) {
        if (same_text(option_value, baud_texts[i])) {
          // The place in baud_texts is kept, not the rate: "9600" gives 3.
          baud_index = uint16(i);
          set_display_text(DISPLAY_BAUD, baud_texts[i]);
          return OPTION_DONE;
        }
      }
      return refuse("\n\rInvalid baud rate\a");
    case 'D':
      // The values for data (2 or 3), stop (0 or 4) and parity (0, 0x08 or 0x18) share no bits
      // with one another, so they can be combined without a clash.
      if (same_text(option_value, "7")) {
        data_bits = 2;
        set_display_text(DISPLAY_DATA, "7");
      } else if (same_text(option_value, "8")) {
        data_bits = 3;
        set_display_text(DISPLAY_DATA, "8");
      } else {
        return refuse("\n\rInvalid data length\a");
      }
      return OPTION_DONE;
    case 'P':
      if (same_text(option_value, "N")) {
        parity_bits = 0x00;
        set_display_text(DISPLAY_PARITY, "N");
      } else if (same_text(option_value, "E")) {
        parity_bits = 0x18;
        set_display_text(DISPLAY_PARITY, "E");
      } else if (same_text(option_value, "O")) {
        parity_bits = 0x08;
        set_display_text(DISPLAY_PARITY, "O");
      } else {
        return refuse("\n\rInvalid parity value\a");
      }
      return OPTION_DONE;
    case 'S':
      if (same_text(option_value, "1")) {
        stop_bits = 0;
        set_display_text(DISPLAY_STOP, "1");
      } else if (same_text(option_value, "2")) {
        stop_bits = 4;
        set_display_text(DISPLAY_STOP, "2");
      } else {
        return refuse("\n\rInvalid stop bit value\a");
      }
      return OPTION_DONE;
    case 'F':
      if (strlen(option_value) > SCRIPT_PATH_MAX) return refuse("\n\rScript file name too long\a");
      strcpy(script_path, option_value);
      script_mode = 1;
      // With the keyboard off, terminal_loop still reads keys in its script branch, but only to
      // look for CTRL-Z.
      keyboard_mode = 0;
      return OPTION_DONE;
    case 'H':
      // Only noted here. modemrun_main acts on it after all arguments are read, so in "/h: /c:2"
      // the later option still chooses the port.
      hangup_requested = 1;
      return OPTION_DONE;
    default:
      return refuse("\n\rInvalid argument.\a");
  }
}

// Goes from left to right, so "/b:1200 /b:2400" ends with 2400. With no arguments the defaults
// stand and the result is OPTION_DONE.
int examine_arguments(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    int status = examine_argument(argv[i]);
    if (status != OPTION_DONE) return status;
  }
  return OPTION_DONE;
}

// With no options given, the line reads "COM1  BAUD:9600  DATA:8  PARITY:N  STOP:1".
static void print_settings(void) {
  print_colored(display_texts[DISPLAY_PORT], ATTR_CYAN);
  print_colored("  ", ATTR_CYAN);
  print_colored("BAUD:", ATTR_WHITE);
  print_colored(display_texts[DISPLAY_BAUD], ATTR_CYAN);
  print_colored("  ", ATTR_WHITE);
  print_colored("DATA:", ATTR_WHITE);
  print_colored(display_texts[DISPLAY_DATA], ATTR_CYAN);
  print_colored("  ", ATTR_WHITE);
  print_colored("PARITY:", ATTR_WHITE);
  print_colored(display_texts[DISPLAY_PARITY], ATTR_CYAN);
  print_colored("  ", ATTR_WHITE);
  print_colored("STOP:", ATTR_WHITE);
  print_colored(display_texts[DISPLAY_STOP], ATTR_CYAN);
  print_colored("\n\r", ATTR_WHITE);
}

static void terminal_loop(void) {
  uint8 finished = 0;
  while (!finished) {
    // Interrupts are off for the queue call, so a port interrupt cannot come in the middle of it.
    // They go on again before the slower screen output.
    disable_interrupts();
    int16 c = rx_queue_get();
    enable_interrupts();
    if (c > 0) {
      put_char_colored(uint8(c), ATTR_YELLOW);
      // Matching comes before script_step, so the byte that completes a WAIT lets the script leave
      // it in the same turn.
      if (script_mode && wait_active) wait_matcher(uint8(c));
    }
    if (std::atomic_ref<uint8>(break_requested).load()) {
      if (script_mode) script_message("Script Aborted");
      return;
    }
    if (script_mode) {
      // AH=07h waits when no key is there, which would stall reception and the script, so
      // readiness is asked first. A key other than CTRL-Z is read and dropped.
      if (dos_key_ready()) {
        if (dos_key_read() == CTRL_Z) {
          script_message("Script Aborted");
          return;
        }
      }
      int16 r = script_step();
      if (r == STEP_TRANSMIT) {
        disable_interrupts();
        // The text has to be queued before the next script_step, because that step takes an empty
        // queue to mean that the SEND is over.
        for (uint16 i = 0; i < argument_length; i++) tx_queue_put(argument_buffer[i]);
        enable_interrupts();
        start_transmitter();
      } else if (r == STEP_FINISHED) {
        // Also reached when the script file cannot be opened; line_number is then still 0.
        script_message("End of script");
        finished = 1;
      }
    }
    if (keyboard_mode) {
      // 0 stands for no key, so a key that reads as 0 is not sent.
      uint8 k = 0;
      if (dos_key_ready()) k = dos_key_read();
      if (k == CTRL_Z) return;
      if (k != 0) {
        disable_interrupts();
        tx_queue_put(k);
        enable_interrupts();
        start_transmitter();
      }
    }
  }
}

static void restore_break_vector(void) { dos_set_vector(0x23, saved_break_vector); }

int modemrun_main(int argc, char** argv) {
  // Has to come before the first output, which repaints cells; the closing line ends go back to
  // this colour.
  startup_attribute = bios_read_attribute();
  print_colored("\n\rMODEMRUN  serial line dialer and terminal\n\r", ATTR_WHITE);

  int status = examine_arguments(argc, argv);
  if (status != OPTION_DONE) return status;

  print_settings();

  if (hangup_requested) {
    // A hang-up run ends in this block, with no port_open, no terminal loop and the break vector
    // untouched.
    port_hangup_pulse();
    print_colored("\n\rModem DTR Hang-Up.\a", ATTR_RED);
    print_colored("\n\r", startup_attribute);
    return 0;
  }

  print_colored("Type CTRL-Z to exit.\n\r", ATTR_WHITE);
  if (script_mode) {
    print_colored("Running script: ", ATTR_WHITE);
    print_colored(script_path, ATTR_GREEN);
    print_colored("\n\r", ATTR_WHITE);
    // Only the starting state is set; the file itself is opened by the first script_step.
    script_state = SCRIPT_OPEN;
    line_number = 0;
  }

  // From here on a break ends the program through port_close, so the
  // port's vector and the interrupt mask are never left pointing at us.
  saved_break_vector = dos_get_vector(0x23);
  dos_set_vector(0x23, interrupt_entry(break_handler));

  port_open();
  terminal_loop();
  put_char_colored('\r', ATTR_YELLOW);
  put_char_colored('\n', ATTR_YELLOW);
  port_close();
  // The old vector comes back only after port_close, so a break during the closing still reaches
  // break_handler and cannot cut it short.
  restore_break_vector();
  print_colored("\n\r", startup_attribute);
  return 0;
}
