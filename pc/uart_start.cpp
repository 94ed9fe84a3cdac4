// Builds the four COM ports from the PC_ settings when the machine starts.
#include "boot.h"
#include "machine.h"
#include "uart_lines.h"

namespace {

// Registered ahead of the ordinary static initializers, so the machine's own
// (pc_start's boot) finds it however the program's objects are linked, and
// its messages are said before main. Boot checks the ports' settings in
// every program, with the ports or without.
struct Registration {
  Registration() {
    pc::register_loader(
        "uart",
        [](pc::Machine& m) -> std::unique_ptr<pc::Component> {
          std::string fault;
          pc::UartBank::Settings s = pc::UartBank::from_environment(&fault);
          if (!fault.empty()) pc::refuse_setting(fault);
          auto bank = std::make_unique<pc::UartBank>(m, s);
          pc::Pic* pic = &m.pic();
          bank->set_irq_sink([pic](int irq, bool high) {
            if (high) pic->raise_irq(irq);
            else pic->lower_irq(irq);
          });
          return bank;
        });
  }
};

Registration registration __attribute__((init_priority(1000)));

}  // namespace
