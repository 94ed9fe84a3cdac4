// Builds the four COM ports from the PC_ settings when the machine starts.
#include "machine.h"
#include "uart_lines.h"

namespace {

const bool registered = [] {
  pc::register_loader("uart", [](pc::Machine& m) -> std::unique_ptr<pc::Component> {
    auto bank = std::make_unique<pc::UartBank>(m, pc::UartBank::from_environment());
    return bank;
  });
  return true;
}();

}  // namespace
