// PC_TRACE: comma-separated categories (stack, uart, int, bios, dos, all),
// each event one decoded line on stderr.
#pragma once

namespace pc {

enum class Trace : unsigned { Stack = 1, Uart = 2, Int = 4, Bios = 8, Dos = 16 };

bool trace_on(Trace t);
void tracef(Trace t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Re-reads PC_TRACE (tests change it).
void trace_reload();

}  // namespace pc
