// A COM port as the stack's serial links (SLIP, PPP) see it: bytes out,
// bytes in from the port's own interrupt, and the modem's carrier. The
// stack drives the emulated 8250 itself, as a serial-line driver of the
// time did (serial_port.cpp); tests put a fake in its place. Used only
// under the PC's CPU lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pc {
class Machine;
}

namespace resident {

class SerialPortHost {
 public:
  virtual ~SerialPortHost() = default;
  // Bytes the port received, in order.
  virtual void bytes_from_port(const std::uint8_t* p, std::size_t n) = 0;
  // DCD changed: false when the call ended.
  virtual void carrier_changed(bool up) = 0;
  // The port took bytes out of a full queue: room() is above zero again.
  virtual void port_writable() = 0;
  // Whether the calls since the last time asked told the stack's clients
  // anything (an event), rather than only queueing work for the stack's
  // loop, whose own turn tells them. Asked at the end of each interrupt:
  // one that told nobody does not wake a halted program.
  virtual bool told_clients() { return true; }
};

class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // Queues up to n bytes for the line; returns how many it took.
  virtual std::size_t write(const std::uint8_t* p, std::size_t n) = 0;
  // Bytes write() would take now.
  virtual std::size_t room() const = 0;
  virtual bool carrier() const = 0;
  // Drops what is queued and not yet in the UART.
  virtual void drop_queue() {}
  // Everything written has left the UART.
  virtual bool drained() { return true; }
  // "COM1 at 115200 baud"
  virtual std::string describe() const = 0;
};

// What the far side of a call says before its first packet (a dial-up
// server's banner and its complaints, as text): the lines that report a
// failure go to stderr once each, the rest (the banner) nowhere.
class ProviderText {
 public:
  explicit ProviderText(std::string where) : where_(std::move(where)) {}
  void feed(const std::uint8_t* p, std::size_t n);
  // The first packet came: text is over.
  void done() {
    done_ = true;
    line_.clear();
  }
  bool active() const { return !done_; }

 private:
  void line_end();

  std::string where_;
  std::string line_;
  std::vector<std::string> said_;
  std::size_t seen_ = 0;
  bool done_ = false;
};

// What a serial link (SLIP, PPP) has framed and the line has not taken
// yet. Above kLimit a packet is dropped and counted, as the kernel's serial
// drivers count tx_dropped; the count goes to stderr when the link ends.
class SerialBacklog {
 public:
  // Room for four connections' full send buffers (lwIP's is 64 KiB each):
  // the line's pace, not a drop, is what holds the stack back. Memory is
  // taken only as the backlog fills.
  static constexpr std::size_t kLimit = 256 * 1024;

  // Whether n more bytes fit; if not, the packet they frame is counted
  // as dropped and the caller leaves it.
  bool fits(std::size_t n) {
    if (queued() + n <= kLimit) return true;
    ++tx_dropped_;
    return false;
  }
  // Where the caller appends what it framed.
  std::vector<std::uint8_t>& tail() { return bytes_; }
  std::size_t queued() const { return bytes_.size() - head_; }
  // Hands the port what it takes now.
  void pump(SerialPort& port);
  void clear() {
    bytes_.clear();
    head_ = 0;
  }
  std::uint64_t tx_dropped() const { return tx_dropped_; }
  // The stderr line for a link that ends having dropped packets here.
  void report(const std::string& link) const;

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t head_ = 0;  // what the port took, erased now and then
  std::uint64_t tx_dropped_ = 0;
};

struct SerialSetting {
  int com = 1;  // 1..4
  unsigned baud = 115200;
};

// Opens the port a serial link runs on: the emulated COM port (the
// factory's), or a test's.
using PortOpener =
    std::function<std::unique_ptr<SerialPort>(SerialPortHost& host, std::string* error)>;
namespace links {
using resident::PortOpener;
}

// Programs the port's 8250 and takes its interrupt; nullptr and a reason
// when the port is not there or cannot be used.
std::unique_ptr<SerialPort> open_serial_port(pc::Machine& machine, const SerialSetting& s,
                                             SerialPortHost& host, std::string* error);

}  // namespace resident
