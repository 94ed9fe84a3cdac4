// A COM port as the stack's serial links (SLIP, PPP) see it: bytes out,
// bytes in from the port's own interrupt, and the modem's carrier. The
// stack drives the emulated 8250 itself, as a serial-line driver of the
// time did (serial_port.cpp); tests put a fake in its place. Used only
// under the PC's CPU lock.
#pragma once

#include <cstddef>
#include <cstdint>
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

struct SerialSetting {
  int com = 1;  // 1..4
  unsigned baud = 115200;
};

// Programs the port's 8250 and takes its interrupt; nullptr and a reason
// when the port is not there or cannot be used.
std::unique_ptr<SerialPort> open_serial_port(pc::Machine& machine, const SerialSetting& s,
                                             SerialPortHost& host, std::string* error);

}  // namespace resident
