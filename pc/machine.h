// The emulated PC: memory, the CPU, code and vectors, the port space, and
// the devices started from the PC_ settings. There is one machine per
// process; machine() builds the bare machine (memory, vector table) on first
// use, so static records may take far addresses before main.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "code.h"
#include "cpu.h"
#include "memory.h"
#include "pic.h"
#include "ports.h"

namespace pc {

// Something the machine starts and stops (timer, console, UART line,
// resident stack). Stopped in reverse order of starting.
class Component {
 public:
  virtual ~Component() = default;
  virtual const char* name() const = 0;
  // The program is ending (before its interrupts stop): a component may
  // settle what outlives it, such as a serial link left for the next
  // program over the same call.
  virtual void ending() {}
};

class Machine;

// How a program outside pc/ (the resident stack) is loaded at boot: the
// loader returns the component it started, or nullptr if its settings say
// it is not to be loaded. Registered from a static initializer.
using Loader = std::function<std::unique_ptr<Component>(Machine&)>;
// What is wrong with the loader's settings, as refuse_setting() says it
// (boot.h), or an empty text when they can be used. Run before anything is
// started, so a bad setting stops the program before its first output.
using SettingsCheck = std::function<std::string()>;
// `settings`: the names of the PC_ settings the check reads, so the machine
// knows them (boot.h's setting_names) without knowing their owner.
void register_loader(const char* name, Loader loader, SettingsCheck check = {},
                     std::vector<std::string> settings = {});
// Runs every registered check; the first fault, or an empty text.
std::string check_loader_settings();
// Every registered loader's setting names, in the order registered.
std::vector<std::string> loader_setting_names();

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  Memory& memory() { return memory_; }
  Cpu& cpu() { return cpu_; }
  Code& code() { return code_; }
  Ports& ports() { return ports_; }
  Pic& pic() { return *pic_; }

  // Adds a started component; the machine owns it until shutdown().
  Component* add(std::unique_ptr<Component> c);
  // Stops and drops one component (tests, unloading the stack).
  void remove(Component* c);
  template <typename T>
  T* find() {
    std::lock_guard<std::recursive_mutex> g(m_);
    for (auto& c : components_)
      if (auto* t = dynamic_cast<T*>(c.get())) return t;
    return nullptr;
  }

  // Runs every registered loader that has not run yet (the start-up object
  // calls it at boot, and DOS again at its next call, so a loader registered
  // by a static initializer that ran after the boot is still loaded; tests
  // call it when they want the full machine). A loader whose settings check
  // fails ends the program (refuse_setting).
  void run_loaders();
  bool loaders_pending() const;
  // Tells every component the program ends (ending()), newest first.
  void ending();
  // Stops every component, newest first. Safe to call more than once.
  void shutdown();

 private:
  Memory memory_;
  Cpu cpu_;
  Code code_;
  Ports ports_;
  mutable std::recursive_mutex m_;
  std::vector<std::unique_ptr<Component>> components_;
  std::size_t loaders_run_ = 0;  // guarded by m_
  std::unique_ptr<Pic> pic_;     // last: its thread stops first
};

Machine& machine();

}  // namespace pc
