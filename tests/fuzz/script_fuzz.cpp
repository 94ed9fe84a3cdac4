// A dial script, as the file's bytes, through MODEMRUN's script interpreter,
// run the way its terminal loop runs it: one received byte to the WAIT
// matcher, one script step, what the step sends into the transmit queue.
// The line plays a modem that echoes what it is sent and answers every AT
// command line (CONNECT 9600 for a dial, OK otherwise), through the driver's
// receive queue, so WAITs meet real answers. The clock races through pauses
// and starts just before midnight, so the first pause crosses it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "code.h"
#include "cpu.h"
#include "modemrun.h"
#include "script.h"
#include "serial.h"

namespace {

std::uint32_t g_ticks;

void setup_machine() {
  static const bool done = [] {
    // The screen: the dialer's writes go nowhere; the colour found is grey.
    pc::set_vector(0x10, pc::make_entry([](pc::Regs& r) {
      if (r.ah() == 0x08) r.ax = 0x0720;
    }));
    pc::set_vector(0x1A, pc::make_entry([](pc::Regs& r) {
      if (r.ah() != 0) return;
      r.cx = word(g_ticks >> 16);
      r.dx = word(g_ticks);
      r.set_al(0);
    }));
    return true;
  }();
  (void)done;
}

// The far end: echoes, and answers each line that starts with AT.
class ModemLine {
 public:
  void take(uint8 b) {
    rx_queue_put(b);
    if (b != '\r') {
      if (line_.size() < 80) line_ += char(b);
      return;
    }
    bool at = line_.size() >= 2 && (line_[0] | 0x20) == 'a' && (line_[1] | 0x20) == 't';
    bool dial = at && line_.size() >= 3 && (line_[2] | 0x20) == 'd';
    line_.clear();
    if (at) answer(dial ? "\r\nCONNECT 9600\r\n" : "\r\nOK\r\n");
  }

 private:
  static void answer(const char* s) {
    for (; *s; ++s) rx_queue_put(uint8(*s));
  }
  std::string line_;
};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "script fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setup_machine();
  modemrun_reset();
  // The file as DOS would hand it over; an empty script is an empty file.
  static char empty[1];
  FILE* f = size > 0 ? fmemopen(const_cast<std::uint8_t*>(data), size, "rb")
                     : fmemopen(empty, 0, "rb");
  if (f == nullptr) f = fopen("/dev/null", "rb");
  check(f != nullptr, "no file for the script");
  script_mode = 1;
  keyboard_mode = 0;
  script_file = f;
  script_state = SCRIPT_READ;
  line_number = 0;
  end_of_file = 0;
  g_ticks = TICKS_PER_DAY - 40;

  ModemLine line;
  // Far more steps than any script of this size needs; running out means the
  // interpreter stopped making progress.
  const std::size_t limit = 64 * (size + 64);
  for (std::size_t steps = 0;; ++steps) {
    check(steps < limit, "the script makes no progress");
    int16 c = rx_queue_get();
    if (c > 0 && wait_active) wait_matcher(uint8(c));
    int16 r = script_step();
    check(argument_length < sizeof argument_buffer, "argument past its buffer");
    check(wait_length < sizeof wait_pattern, "pattern past its buffer");
    if (r == STEP_TRANSMIT) {
      for (uint16 i = 0; i < argument_length; i++) tx_queue_put(argument_buffer[i]);
    } else if (r == STEP_FINISHED) {
      break;
    }
    // What the transmitter sends reaches the line at once.
    for (int16 b; (b = tx_queue_get()) >= 0;) line.take(uint8(b));

    if (script_state == SCRIPT_DELAY || script_state == SCRIPT_HANGUP) {
      std::int32_t left = deadline - std::int32_t(g_ticks);
      g_ticks += left > 2 ? std::uint32_t(left / 2) : 1u;
      if (g_ticks >= TICKS_PER_DAY) g_ticks -= TICKS_PER_DAY;
    } else if (script_state == SCRIPT_WAIT && rx_queue.count == 0) {
      break;  // the modem has said all it will: this WAIT lasts for ever
    }
  }
  script_reset();
  return 0;
}
