// The resident TCP/IP stack: lwIP on a libslirp virtual LAN, behind one
// software interrupt in 0x60..0x6F whose handler carries "TCP V2.00".
//
// Loading installs the handler and starts the network thread; destroying
// the Stack unloads it (vector restored, every connection dropped, the LAN
// torn down). One stack per process at a time; it can be loaded again
// after it is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "machine.h"
#include "resident/settings.h"

namespace resident {

// What a test may put in place of the stack's own parts (parts.h, inside
// resident/): the link, the clock.
struct Parts;

class Stack : public pc::Component {
 public:
  // nullptr, with the reason on stderr, when a stack is already loaded,
  // the vector is out of range or taken, or the LAN cannot be built.
  static std::unique_ptr<Stack> load(pc::Machine& machine, const Settings& settings);
  static std::unique_ptr<Stack> load(pc::Machine& machine, const Settings& settings,
                                     const Parts& parts);
  ~Stack() override;
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;

  const char* name() const override { return "resident stack"; }
  // The program ends: a serial link is left as it is, for the next
  // program over the same call (an unload before that ends it).
  void ending() override;
  std::uint8_t vector() const;

  // The program is ending, and the stack with it (a resident stack on a PC
  // would stay): connections it closed still sending (a slow serial line
  // holds seconds of the engine's send buffer) are given until their data
  // is acknowledged, or until none of it has been for `quiet`. Called with
  // interrupts enabled, before the machine stops.
  void finish_closed(std::chrono::milliseconds quiet);

  class Impl;
  // parts.h: a test's clock moved; the loop looks at its deadlines again.
  friend void time_moved(Stack& s);

 private:
  Stack() = default;
  std::unique_ptr<Impl> impl_;
};

}  // namespace resident
