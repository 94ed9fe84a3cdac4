/*
 * Routes each port access to the device whose range holds the port, then reports it to an optional
 * monitor. m_ guards the range list and monitor_m_ the callback; neither is held while a device
 * handles the access, so a device may itself use ports.
 */
#include "ports.h"

#include <algorithm>

#include "machine.h"

namespace pc {

void Ports::attach(word first, word count, PortDevice* dev) {
  std::lock_guard<std::mutex> g(m_);
  ranges_.push_back(Range{first, count, dev});
}

void Ports::detach(PortDevice* dev) {
  std::lock_guard<std::mutex> g(m_);
  ranges_.erase(std::remove_if(ranges_.begin(), ranges_.end(),
                               [&](const Range& r) { return r.dev == dev; }),
                ranges_.end());
}

PortDevice* Ports::find(word port) {
  std::lock_guard<std::mutex> g(m_);
  for (const Range& r : ranges_) {
    // The end is exclusive: first 0x20 with count 2 covers 0x20 and 0x21. Where ranges overlap,
    // the one attached first wins.
    if (port >= r.first && port < r.first + r.count) return r.dev;
  }
  return nullptr;
}

byte Ports::in(word port) {
  PortDevice* d = find(port);
  byte v = d ? d->in(port) : byte(0xFF);
  if (monitored_.load(std::memory_order_acquire)) report(port, false, v);
  return v;
}

void Ports::out(word port, byte value) {
  if (PortDevice* d = find(port)) d->out(port, value);
  if (monitored_.load(std::memory_order_acquire)) report(port, true, value);
}

void Ports::set_monitor(Monitor m) {
  std::lock_guard<std::mutex> g(monitor_m_);
  monitor_ = std::move(m);
  // The flag lets accesses skip monitor_m_ while no monitor is set.
  monitored_.store(bool(monitor_), std::memory_order_release);
}

void Ports::report(word port, bool write, byte value) {
  std::lock_guard<std::mutex> g(monitor_m_);
  // Tested again because the monitor may have been cleared since the flag was read. It runs under
  // monitor_m_, so it must not access ports or replace itself.
  if (monitor_) monitor_(port, write, value);
}

byte inp(word port) { return machine().ports().in(port); }
void outp(word port, byte value) { machine().ports().out(port, value); }

}  // namespace pc
