// Linked into a program that does not load the stack (MODEMRUN): every
// program checks every PC_ setting it is given, so a PC_STACK or PC_FORWARD
// it cannot use stops it as it would stop a program on the stack.
#include "machine.h"
#include "resident/settings.h"

namespace {

struct Check {
  Check() {
    pc::register_loader(
        "resident settings",
        [](pc::Machine&) -> std::unique_ptr<pc::Component> { return nullptr; },
        [] {
          std::string fault;
          resident::Settings::from_env(&fault);
          return fault;
        },
        resident::Settings::names());
  }
};

Check check __attribute__((init_priority(1000)));

}  // namespace
