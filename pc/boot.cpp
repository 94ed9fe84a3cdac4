#include "boot.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "bios.h"
#include "console.h"
#include "dos.h"
#include "machine.h"
#include "trace.h"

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

std::string check_settings() {
  std::string fault = trace_setting_fault();
  if (fault.empty()) fault = check_loader_settings();
  return fault;
}

void boot() {
  if (g_booted.exchange(true)) return;
  // Before anything starts: a bad setting ends the program here, with the
  // terminal untouched and nothing on the screen.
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

  // The resident stack (PC_STACK, PC_FORWARD, PC_ISOLATE, PC_DNS_PORT,
  // PC_PCAP) reads its own settings in its loader. A loader registered by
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
  std::fflush(stdout);
  m.pic().stop();
  m.shutdown();
  restore_terminal();
}

}  // namespace pc
