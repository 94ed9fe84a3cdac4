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
    if (port >= r.first && port < r.first + r.count) return r.dev;
  }
  return nullptr;
}

byte Ports::in(word port) {
  PortDevice* d = find(port);
  return d ? d->in(port) : byte(0xFF);
}

void Ports::out(word port, byte value) {
  if (PortDevice* d = find(port)) d->out(port, value);
}

byte inp(word port) { return machine().ports().in(port); }
void outp(word port, byte value) { machine().ports().out(port, value); }

}  // namespace pc
