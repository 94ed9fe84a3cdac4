// PC_TRACE=stack: one decoded line per request, event and notable LAN
// happening, on stderr.
#pragma once

#include "trace.h"

namespace resident {

inline bool tracing() { return pc::trace_on(pc::Trace::Stack); }

#define tracef(...)                                                      \
  do {                                                                   \
    if (::resident::tracing()) ::pc::tracef(::pc::Trace::Stack, __VA_ARGS__); \
  } while (0)

}  // namespace resident
