// What a UART's serial pins are connected to. A line moves bytes at the
// UART's request (take/put) and reports the modem-status pins. The UART calls
// a line with its own lock held, so a line never calls back into its host
// while holding a lock of its own, and never blocks in these calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "data.h"

namespace pc {

struct LineParams {
  unsigned baud = 9600;
  int data_bits = 8;   // 5..8
  char parity = 'N';   // N, O, E, M (mark), S (space)
  int stop_bits = 1;   // 1 or 2 (1.5 with 5 data bits reads as 2)
  friend bool operator==(const LineParams&, const LineParams&) = default;
};

// Modem-status pins as the MSR's upper nibble holds them.
constexpr byte kMsrCts = 0x10;
constexpr byte kMsrDsr = 0x20;
constexpr byte kMsrRi = 0x40;
constexpr byte kMsrDcd = 0x80;

class LineHost {
 public:
  virtual ~LineHost() = default;
  // Bytes are waiting to be taken (called when the line's buffer stops
  // being empty, and whenever a take might succeed again).
  virtual void line_ready() = 0;
  // put() has room again after room() last answered 0.
  virtual void line_writable() = 0;
  // The modem-status pins now read `pins` (kMsr* bits).
  virtual void line_status(byte pins) = 0;
  // "COM1".."COM4", for messages and traces.
  virtual const char* port_name() const = 0;
};

class Line {
 public:
  virtual ~Line() = default;
  // Connects the line to its UART and starts its I/O. Called once.
  virtual void attach(LineHost* host) { host_ = host; }
  // The next byte the far end sends, if one is there.
  virtual bool take(byte& b) {
    (void)b;
    return false;
  }
  // Whether take() has more bytes waiting now: the far end is streaming.
  // A line that cannot tell says false.
  virtual bool more() { return false; }
  // A byte that has left the UART's shift register. Callers ask room()
  // first: a line never has to drop what it was given.
  virtual void put(byte b) { (void)b; }
  // How many more bytes put() takes now. A line that answers 0 calls its
  // host's line_writable() once it has room again; meanwhile the UART holds
  // the byte in its shift register, as a real one waits on a slow line.
  virtual std::size_t room() { return SIZE_MAX; }
  virtual void set_params(const LineParams& p) { (void)p; }
  // The DTR and RTS outputs of the modem control register, told first when
  // the program first writes the register (until then the line keeps its
  // pins as it found them), then at every change.
  virtual void set_control(bool dtr, bool rts) {
    (void)dtr;
    (void)rts;
  }
  virtual void set_break(bool on) { (void)on; }
  // What the line is, for traces ("none", "pty /dev/pts/3", ...).
  virtual std::string describe() const { return "none"; }

 protected:
  LineHost* host_ = nullptr;
};

}  // namespace pc
