// Linked into programs: the machine loads the resident stack before main,
// as a resident program is loaded before the application, when PC_STACK
// asks for it (by default at 0x61). A setting it cannot use stops the
// program before it starts.
#include "boot.h"
#include "machine.h"
#include "resident/settings.h"
#include "resident/stack.h"

namespace {

struct Autoload {
  Autoload() {
    pc::register_loader(
        "resident",
        [](pc::Machine& m) -> std::unique_ptr<pc::Component> {
          std::string fault;
          resident::Settings s = resident::Settings::from_env(&fault);
          if (!fault.empty()) pc::refuse_setting(fault);
          if (!s.load) return nullptr;
          return resident::Stack::load(m, s);
        },
        [] {
          std::string fault;
          resident::Settings::from_env(&fault);
          return fault;
        });
  }
};

// Registered ahead of the ordinary static initializers, so the machine's
// boot finds it however the program's objects are linked, and the stack's
// checks and messages come before main; after the COM ports (1000), so a
// serial link finds its UART, and the stack stops before the ports do.
Autoload autoload __attribute__((init_priority(1001)));

}  // namespace
