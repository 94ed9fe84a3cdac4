/*
 * Filters trace events by category and prints the enabled ones to stderr. parse turns PC_TRACE
 * into a bit mask, which mask() caches for trace_on and tracef; trace_reload replaces the cached
 * value. trace_setting_fault parses the variable again by itself, only to find a word that parse
 * does not know.
 */
#include "trace.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "boot.h"

namespace pc {

namespace {

const char kTraceAllowed[] = "comma-separated stack, uart, int, bios, dos or all";

// Unknown words are skipped here (and stop the program at boot, see
// trace_setting_fault); *bad gets the first of them.
unsigned parse(const char* s, std::string* bad = nullptr) {
  if (s == nullptr) return 0;
  unsigned mask = 0;
  std::string v(s);
  std::size_t pos = 0;
  // For "int,dos", pos goes 0, 4, 8 and the mask becomes 4 | 16 = 20; pos = 8 is past the size of
  // 7 and ends the loop.
  while (pos <= v.size()) {
    std::size_t end = v.find(',', pos);
    if (end == std::string::npos) end = v.size();
    std::string w = v.substr(pos, end - pos);
    if (w == "stack") mask |= unsigned(Trace::Stack);
    else if (w == "uart") mask |= unsigned(Trace::Uart);
    else if (w == "int") mask |= unsigned(Trace::Int);
    else if (w == "bios") mask |= unsigned(Trace::Bios);
    else if (w == "dos") mask |= unsigned(Trace::Dos);
    else if (w == "all" || w == "1") mask = ~0u;
    else if (!w.empty() && bad != nullptr && bad->empty()) *bad = w;
    pos = end + 1;
  }
  return mask;
}

std::atomic<unsigned>& mask() {
  // Built on first use, so tracing also works during static initialisation, before main.
  static std::atomic<unsigned> m{parse(std::getenv("PC_TRACE"))};
  return m;
}

const char* name(Trace t) {
  switch (t) {
    case Trace::Stack: return "stack";
    case Trace::Uart: return "uart";
    case Trace::Int: return "int";
    case Trace::Bios: return "bios";
    case Trace::Dos: return "dos";
  }
  return "?";
}

}  // namespace

bool trace_on(Trace t) {
  return (mask().load(std::memory_order_relaxed) & unsigned(t)) != 0;
}

void trace_reload() { mask().store(parse(std::getenv("PC_TRACE"))); }

std::string trace_setting_fault() {
  const char* v = std::getenv("PC_TRACE");
  std::string bad;
  parse(v, &bad);
  // An unset variable also ends here, since parse leaves bad empty on null; v is therefore not
  // null below.
  if (bad.empty()) return "";
  return setting_fault("PC_TRACE", v, kTraceAllowed);
}

void tracef(Trace t, const char* fmt, ...) {
  if (!trace_on(t)) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  // Text beyond 511 characters is cut off.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  static std::mutex m;
  // Formatting is done in a local buffer, so the lock covers just the write and keeps lines from
  // different threads whole.
  std::lock_guard<std::mutex> g(m);
  std::fprintf(stderr, "[%s] %s\n", name(t), line);
}

}  // namespace pc
