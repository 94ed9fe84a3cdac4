// The four COM ports on the port space.
#include <cstdio>
#include <cstdlib>

#include "boot.h"
#include "lines/backends.h"
#include "uart_lines.h"

namespace pc {

namespace {
// Builds the four UARTs with their lines, puts them on the port space and merges their interrupt
// outputs into IRQ 3 and 4. Settings go from the environment through from_environment() and
// lines_from() into the constructor. After that, each UART reports its output to level(), which
// passes changes of the shared line to the sink. The mutex m_ guards levels_ and sink_, because
// reports can come from several threads.
const word kBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
const int kIrqs[4] = {4, 3, 4, 3};
}  // namespace

UartBank::UartBank(Machine& m, std::array<std::unique_ptr<Line>, 4> lines, UartChip chip,
                   bool fifo_at_reset, UartSpeed speed)
    : machine_(m) {
  for (int i = 0; i < 4; ++i) {
    Uart::Config c;
    c.name = "COM" + std::to_string(i + 1);
    c.base = kBases[i];
    c.irq = kIrqs[i];
    c.chip = chip;
    c.fifo_at_reset = fifo_at_reset;
    c.speed = speed;
    uarts_[i] = std::make_unique<Uart>(c, std::move(lines[i]));
    uarts_[i]->set_irq_sink([this, i](bool high) { level(i, high); });
    // Eight ports cover register offsets 0 to 7, so COM1 answers at 0x3F8 to 0x3FF.
    machine_.ports().attach(kBases[i], 8, uarts_[i].get());
  }
}

static std::array<std::unique_ptr<Line>, 4> lines_from(const UartBank::Settings& s) {
  std::array<std::unique_ptr<Line>, 4> lines;
  // True once no listen address is left to hand out. With an address set and COM1 on "none",
  // COM2's modem gets it and COM3 and COM4 get "".
  bool listening = s.modem_listen.empty();
  for (int i = 0; i < 4; ++i) {
    std::string error;
    if (s.lines[i] == "modem") {
      lines[i] = make_modem(parse_modem_book(std::getenv("PC_MODEM_BOOK")),
                            listening ? "" : s.modem_listen, &error, s.modem_telnet);
      listening = true;
    } else {
      lines[i] = make_line(s.lines[i], &error);
    }
    if (!error.empty()) std::fprintf(stderr, "pc: COM%d %s\n", i + 1, error.c_str());
  }
  return lines;
}

UartBank::UartBank(Machine& m, const Settings& s)
    : UartBank(m, lines_from(s), s.chip, s.fifo_at_reset, s.speed) {}

// The UARTs go explicitly while m_ and levels_ still exist, since level() uses both and members
// declared after uarts_ would be destroyed first. They are reset outside the lock because a UART
// thread may be waiting for it in level().
UartBank::~UartBank() {
  for (auto& u : uarts_) machine_.ports().detach(u.get());
  {
    std::lock_guard<std::mutex> g(m_);
    sink_ = nullptr;
  }
  for (auto& u : uarts_) u.reset();
}

// A new sink hears at once of lines already high, but not of low ones. It runs with m_ held, so it
// must not call back into this function.
void UartBank::set_irq_sink(std::function<void(int, bool)> sink) {
  std::lock_guard<std::mutex> g(m_);
  sink_ = std::move(sink);
  for (int irq : {3, 4}) {
    bool high = false;
    for (int i = 0; i < 4; ++i)
      if (kIrqs[i] == irq && levels_[i]) high = true;
    if (high && sink_) sink_(irq, true);
  }
}

void UartBank::level(int index, bool high) {
  std::lock_guard<std::mutex> g(m_);
  int irq = kIrqs[index];
  auto line_level = [&] {
    for (int i = 0; i < 4; ++i)
      if (kIrqs[i] == irq && levels_[i]) return true;
    return false;
  };
  // Comparing the merged level hides overlaps: if COM1 rises, COM3 rises, COM1 falls and COM3
  // falls, the sink hears only the first and last change of IRQ 4.
  bool before = line_level();
  levels_[index] = high;
  bool after = line_level();
  if (before != after && sink_) sink_(irq, after);
}

UartBank::Settings UartBank::from_environment(std::string* fault) {
  Settings s;
  auto refuse = [fault](const char* name, const char* value, const std::string& allowed) {
    // An empty *fault means none so far, so the caller must pass in an empty string.
    if (fault != nullptr && fault->empty()) *fault = setting_fault(name, value, allowed);
  };
  for (int i = 0; i < 4; ++i) {
    std::string name = "PC_COM" + std::to_string(i + 1);
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) continue;
    std::string allowed = line_setting_fault(v);
    if (allowed.empty()) s.lines[i] = v;
    else refuse(name.c_str(), v, allowed);
  }
  if (const char* v = std::getenv("PC_UART")) {
    std::string c(v);
    if (c == "8250") s.chip = UartChip::U8250;
    else if (c == "16450") s.chip = UartChip::U16450;
    else if (c == "16550") s.chip = UartChip::U16550;
    else refuse("PC_UART", v, "8250, 16450 or 16550");
  }
  if (const char* v = std::getenv("PC_UART_FIFO")) {
    std::string f(v);
    if (f == "0" || f == "1") s.fifo_at_reset = f == "1";
    else refuse("PC_UART_FIFO", v, "0 or 1");
  }
  if (const char* v = std::getenv("PC_UART_SPEED")) {
    std::string f(v);
    if (f == "baud" || f == "host") s.speed = f == "host" ? UartSpeed::Host : UartSpeed::Baud;
    else refuse("PC_UART_SPEED", v, "baud or host");
  }
  // Parsed here only to check it; lines_from() reads the variable again when it builds a modem.
  if (const char* v = std::getenv("PC_MODEM_BOOK")) {
    std::string why;
    parse_modem_book(v, &why);
    if (!why.empty()) refuse("PC_MODEM_BOOK", v, "NUMBER=HOST:PORT or NUMBER=exec:COMMAND entries, comma-separated; " + why);
  }
  if (const char* v = std::getenv("PC_MODEM_LISTEN")) {
    std::string host, port;
    if (split_listen_address(v, &host, &port)) s.modem_listen = v;
    else refuse("PC_MODEM_LISTEN", v, "[ADDR:]PORT with a numeric ADDR and a port 0..65535");
  }
  if (const char* v = std::getenv("PC_MODEM_TELNET")) {
    std::string f(v);
    if (f == "0" || f == "1") s.modem_telnet = f == "1";
    else refuse("PC_MODEM_TELNET", v, "0 or 1");
  }
  return s;
}

}  // namespace pc
