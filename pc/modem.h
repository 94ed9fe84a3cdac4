// The built-in modem's command interpreter on its own, for the fuzzer and
// tests: `n` bytes typed in command state, and what the modem answers. No
// thread runs and no call goes out: a well-formed dial (HOST:PORT, or
// 5551234 from a one-entry book) is answered at once, and the session goes
// back to command state with the call up, as after an escape. Each session
// starts from power-on.
#pragma once

#include <cstddef>
#include <string>

#include "data.h"

namespace pc {

std::string modem_command_session(const byte* p, std::size_t n);

}  // namespace pc
