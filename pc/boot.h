// Machine start-up and shut-down for the programs. Programs link the
// `pc_start` object, whose static initializer calls boot() before main;
// tests do not, and build the pieces they need themselves.
//
// boot(): checks the PC_ settings (a bad one ends the program before it
// starts, see refuse_setting), installs the BIOS (screen, ticks, default
// IRQ handlers) and DOS (INT 21h, INT 23h, PSP and environment), starts the
// console keyboard and the timer, the serial lines, then runs the registered
// loaders (the resident stack). It registers shutdown() with atexit and
// turns SIGINT/SIGTERM/SIGHUP into a DOS break (console.h, dos.h).
//
// shutdown(): stops every interrupt source (the controller's delivery
// thread first, then the machine's components, newest first: loaded
// programs, serial lines, timer, console, DOS, BIOS) and restores the
// terminal. It runs once, from exit() (after main returns, or exit from
// INT 23h or function 4Ch), whichever thread or interrupt state it is
// called from; the Machine itself outlives it.
#pragma once

#include <string>
#include <vector>

namespace pc {

void boot();
void shutdown();
bool booted();

// A PC_ setting: its value, or `fallback` when unset or empty.
std::string setting(const char* name, const char* fallback = "");

// The one line that says what is wrong with a setting: "NAME=VALUE: must be
// ALLOWED", or "NAME is empty: must be ALLOWED".
std::string setting_fault(const char* name, const std::string& value, const std::string& allowed);
// A PC_ setting the machine cannot use: the fault on stderr, and the program
// ends with status 2 before it starts.
[[noreturn]] void refuse_setting(const std::string& fault);
// Every setting the booted machine reads (PC_TRACE, the serial ports' and
// the loaders' own): the first fault, or an empty text.
std::string check_settings();

// The names of every PC_ setting this program knows: the machine's own
// (a table in boot.cpp) and those each registered loader names with its
// check (machine.h), so a component's settings are known wherever it is
// linked and pc knows none of them.
std::vector<std::string> setting_names();
// The setting whose name is fewest edits from `name`.
std::string nearest_setting(const std::string& name);
// For each PC_ variable of `env` (NAME=value entries, null-terminated) that
// is no setting: one line naming it and the nearest setting.
std::vector<std::string> unknown_settings(char** env);

}  // namespace pc
