#include "boot.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "bios.h"
#include "console.h"
#include "screen.h"
#include "dos.h"
#include "machine.h"
#include "trace.h"
#include "uart_lines.h"

extern char** environ;

namespace pc {

namespace {
std::atomic<bool> g_booted{false};
std::atomic<bool> g_down{false};

void at_exit() { shutdown(); }
}  // namespace

std::string setting(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

bool booted() { return g_booted.load(); }

std::string setting_fault(const char* name, const std::string& value,
                          const std::string& allowed) {
  if (value.empty()) return std::string(name) + " is empty: must be " + allowed;
  return std::string(name) + "=" + value + ": must be " + allowed;
}

void refuse_setting(const std::string& fault) {
  std::fflush(stdout);
  std::fprintf(stderr, "pc: %s\n", fault.c_str());
  std::exit(2);
}

// The machine's own settings: the trace and the serial ports. A new one is
// one line here; a component outside pc names its own when it registers
// its loader.
std::vector<std::string> setting_names() {
  std::vector<std::string> names = {
      "PC_TRACE",                                     // trace.cpp
      "PC_COM1", "PC_COM2", "PC_COM3", "PC_COM4",     // uart_bank.cpp
      "PC_UART", "PC_UART_FIFO", "PC_UART_SPEED",     //
      "PC_MODEM_BOOK", "PC_MODEM_LISTEN",             //
      "PC_MODEM_TELNET",                              //
  };
  for (std::string& n : loader_setting_names()) names.push_back(std::move(n));
  return names;
}

namespace {

// Edits (a letter changed, added, dropped, or two neighbours swapped) from
// a to b.
std::size_t edits_apart(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t best = d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      best = std::min({best, d[i - 1][j] + 1, d[i][j - 1] + 1});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        best = std::min(best, d[i - 2][j - 2] + 1);
      d[i][j] = best;
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::string nearest_setting(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string best;
  std::size_t best_edits = std::string::npos;
  for (const std::string& known : setting_names()) {
    std::size_t e = edits_apart(upper, known);
    if (e < best_edits) {
      best = known;
      best_edits = e;
    }
  }
  return best;
}

std::vector<std::string> unknown_settings(char** env) {
  std::vector<std::string> lines;
  const std::vector<std::string> names = setting_names();
  for (char** e = env; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (entry.rfind("PC_", 0) != 0) continue;
    std::string name = entry.substr(0, entry.find('='));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    lines.push_back(name + " is no setting and is ignored; the nearest is " +
                    nearest_setting(name));
  }
  return lines;
}

std::string check_settings() {
  std::string fault = trace_setting_fault();
  // The serial ports' settings are the machine's own: checked in every
  // program, whether it has the ports or not.
  if (fault.empty()) UartBank::from_environment(&fault);
  if (fault.empty()) fault = check_loader_settings();
  return fault;
}

void boot() {
  if (g_booted.exchange(true)) return;
  screen::install();
  // Before anything starts: a bad setting ends the program here, with the
  // terminal untouched and nothing on the screen. A misspelt name is said
  // first; the program runs on without it.
  for (const std::string& line : unknown_settings(environ))
    std::fprintf(stderr, "pc: %s\n", line.c_str());
  std::string fault = check_settings();
  if (!fault.empty()) refuse_setting(fault);
  Machine& m = machine();
  trace_reload();  // PC_TRACE

  m.add(std::make_unique<Bios>());
  m.add(std::make_unique<Dos>());
  m.add(std::make_unique<Console>(0));
  m.add(std::make_unique<Timer>());

  // Serial lines: PC_COM1..PC_COM4 say what each COM port is connected to;
  // the UART models and their line backends are started here.

  install_break_signals();
  std::atexit(at_exit);

  // The resident stack reads its own settings in its loader. A loader registered by
  // a static initializer that runs after this one is started at the
  // program's first DOS call.
  m.run_loaders();
}

void shutdown() {
  if (g_down.exchange(true)) return;
  Machine& m = machine();
  Cpu& cpu = m.cpu();
  // exit() from inside a CLI section or a DOS call: give the CPU back, or
  // the device threads could never finish their last interrupt.
  if (!cpu.interrupts_enabled() && !cpu.in_interrupt()) cpu.sti();
  screen::finish();
  m.ending();
  m.pic().stop();
  m.shutdown();
  restore_terminal();
}

}  // namespace pc
