// Linked into programs: the machine loads the resident stack before main,
// as a resident program is loaded before the application, when PC_STACK
// asks for it (by default at 0x61). A setting it cannot use stops the
// program before it starts.
#include <cstdlib>

#include "boot.h"
#include "machine.h"
#include "resident/settings.h"
#include "resident/stack.h"

namespace {

// What the program closed gets a while to arrive, instead of being cut off
// with the process: at most until no byte of it has been acknowledged for
// two seconds.
void finish_at_exit() {
  if (auto* s = pc::machine().find<resident::Stack>()) s->finish_closed(std::chrono::seconds(2));
}

struct Autoload {
  Autoload() {
    pc::register_loader(
        "resident",
        [](pc::Machine& m) -> std::unique_ptr<pc::Component> {
          std::string fault;
          resident::Settings s = resident::Settings::from_env(&fault);
          if (!fault.empty()) pc::refuse_setting(fault);
          if (!s.load) return nullptr;
          auto stack = resident::Stack::load(m, s);
          // Registered after the machine's own shut-down, so it runs first,
          // while the line's interrupts are still delivered.
          if (stack) std::atexit(finish_at_exit);
          return stack;
        },
        [] {
          std::string fault;
          resident::Settings::from_env(&fault);
          return fault;
        },
        resident::Settings::names());
  }
};

// Registered ahead of the ordinary static initializers, so the machine's
// boot finds it however the program's objects are linked, and the stack's
// checks and messages come before main; after the COM ports (1000), so a
// serial link finds its UART, and the stack stops before the ports do.
Autoload autoload __attribute__((init_priority(1001)));

}  // namespace
