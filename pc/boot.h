// Machine start-up and shut-down for the programs. Programs link the
// `pc_start` object, whose static initializer calls boot() before main;
// tests do not, and build the pieces they need themselves.
//
// boot(): reads the PC_ settings, installs the BIOS (screen, ticks, default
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

namespace pc {

void boot();
void shutdown();
bool booted();

// A PC_ setting: its value, or `fallback` when unset or empty.
std::string setting(const char* name, const char* fallback = "");

}  // namespace pc
