// The real resident stack for the library's start-up test, loaded the way a
// test of the stack loads it: the virtual LAN confined to loopback. Built on
// the host side, apart from the library's headers.
#include <cstdlib>

#include "machine.h"
#include "resident/settings.h"
#include "resident/stack.h"

std::unique_ptr<pc::Component> load_resident_stack() {
  setenv("PC_ISOLATE", "1", 1);
  resident::Settings s = resident::Settings::from_env();
  s.forwards.clear();
  if (!s.isolate) return nullptr;
  return resident::Stack::load(pc::machine(), s);
}
