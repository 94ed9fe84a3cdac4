// Linked into programs: the machine loads the resident stack before main,
// as a resident program is loaded before the application, when PC_STACK
// asks for it (by default at 0x61).
#include "machine.h"
#include "settings.h"
#include "stack.h"

namespace {

struct Autoload {
  Autoload() {
    pc::register_loader("resident", [](pc::Machine& m) -> std::unique_ptr<pc::Component> {
      resident::Settings s = resident::Settings::from_env();
      if (!s.load) return nullptr;
      return resident::Stack::load(m, s);
    });
  }
};

Autoload autoload;

}  // namespace
