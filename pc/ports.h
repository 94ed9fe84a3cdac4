// The I/O port space. Devices attach to a range of ports; an unclaimed port
// reads 0xFF and ignores writes, as on an empty ISA bus. A device guards its
// own state: ports are reached from the foreground and from interrupt time.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "data.h"

namespace pc {

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  virtual byte in(word port) = 0;
  virtual void out(word port, byte value) = 0;
};

class Ports {
 public:
  void attach(word first, word count, PortDevice* dev);
  void detach(PortDevice* dev);
  byte in(word port);
  void out(word port, byte value);

  // Sees every access after it is done (tests record register sequences).
  using Monitor = std::function<void(word port, bool write, byte value)>;
  void set_monitor(Monitor m);

 private:
  struct Range {
    word first;
    word count;
    PortDevice* dev;
  };
  PortDevice* find(word port);
  void report(word port, bool write, byte value);
  std::mutex m_;
  std::vector<Range> ranges_;
  std::atomic<bool> monitored_{false};
  std::mutex monitor_m_;
  Monitor monitor_;
};

byte inp(word port);
void outp(word port, byte value);

}  // namespace pc
