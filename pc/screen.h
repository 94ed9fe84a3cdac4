// The screen's host side: what a program writes to stdout reaches the
// terminal merged, in one write, when the program next waits (the CPU would
// halt), when 4 KiB have gathered, at the next timer tick at the latest,
// before anything goes to stderr, and when the program ends, by exit or by
// a break or fatal signal. The bytes and
// their order are the same as when every message is written at once; only
// the writes are fewer. A program killed outright (SIGKILL) leaves what it
// had written before the last of those points.
#pragma once

#include <cstddef>

namespace pc::screen {

// At boot: stdout and stderr become streams of the screen's own (the
// program's setvbuf and printf work on them as before).
void install();
// Writes out what is held; from any thread.
void flush();
// The program is about to wait: the same, for the foreground.
inline void before_wait() { flush(); }
// The last flush: later writes go straight to the terminal.
void finish();
// From a signal handler that ends the process: writes what is held
// without locking (async-signal-safe).
void flush_from_signal();
// Bytes held now, for tests.
std::size_t held();

}  // namespace pc::screen
