// Linked into every program: the PC is up before main runs.
#include "boot.h"

namespace {
const bool g_started = (pc::boot(), true);
}  // namespace
