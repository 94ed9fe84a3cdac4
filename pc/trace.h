// PC_TRACE: comma-separated categories (stack, uart, int, bios, dos, all),
// each event one decoded line on stderr.
#pragma once

#include <string>

namespace pc {

enum class Trace : unsigned { Stack = 1, Uart = 2, Int = 4, Bios = 8, Dos = 16 };

bool trace_on(Trace t);
void tracef(Trace t, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Re-reads PC_TRACE (tests change it).
void trace_reload();
// What is wrong with PC_TRACE, as setting_fault() says it, or "".
std::string trace_setting_fault();

}  // namespace pc
