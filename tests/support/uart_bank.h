// A bank of four 16550s on the test machine, with a BIOS for the default
// IRQ handlers (each ends its interrupt) and the bank's interrupt lines
// wired to the 8259, as the start-up object wires them in a program.
#pragma once

#include <array>
#include <memory>
#include <string_view>

#include "bios.h"
#include "machine.h"
#include "uart_lines.h"

// A null line is a port with nothing plugged in.
inline std::unique_ptr<pc::UartBank> wired_uart_bank(std::array<std::unique_ptr<pc::Line>, 4> lines,
                                                     bool fifo = false) {
  pc::Machine& m = pc::machine();
  if (pc::bios() == nullptr) m.add(std::make_unique<pc::Bios>([](std::string_view) {}, false));
  for (auto& l : lines)
    if (!l) l = std::make_unique<pc::Line>();
  auto bank = std::make_unique<pc::UartBank>(m, std::move(lines), pc::UartChip::U16550, fifo);
  pc::Pic* pic = &m.pic();
  bank->set_irq_sink([pic](int irq, bool high) {
    if (high) pic->raise_irq(irq);
    else pic->lower_irq(irq);
  });
  return bank;
}
