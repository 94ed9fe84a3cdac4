// Builds the four COM ports from the PC_ settings when the machine starts.
#include "machine.h"
#include "uart_lines.h"

namespace {

const bool registered = [] {
  pc::register_loader("uart", [](pc::Machine& m) -> std::unique_ptr<pc::Component> {
    auto bank = std::make_unique<pc::UartBank>(m, pc::UartBank::from_environment());
    pc::Pic* pic = &m.pic();
    bank->set_irq_sink([pic](int irq, bool high) {
      if (high) pic->raise_irq(irq);
      else pic->lower_irq(irq);
    });
    return bank;
  });
  return true;
}();

}  // namespace
