// The built-in modem's AT command parser: the input is typed at the modem
// in command state (see modem_command_session); calls are answered without
// a network.
#include <cstdint>

#include "modem.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pc::modem_command_session(data, size);
  return 0;
}
