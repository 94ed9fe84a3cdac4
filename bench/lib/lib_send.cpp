// A program on the socket library that sends MIB mebibytes with blocking
// send in calls of CALL bytes (default 4096, at most 32767) to a peer on the
// host (10.0.2.2:PORT, the host's 127.0.0.1), then closes with a linger so
// the tail leaves before the program ends. The bytes follow bench_host's
// pattern (byte i is i mod 251), so the sink can check every one.
//   lib_send MIB PORT [CALL]   (needs SOCKET.CFG in the current folder;
//                               MIB may be KIBk, 256k, for a slow line)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket.h"

static uint8 storage[4 * 2400];
constexpr uint32 kPeriod = 251;
static uint8 chunk[32767 + kPeriod];

int main(int argc, char** argv) {
  uint32 call = argc == 4 ? uint32(std::strtoul(argv[3], nullptr, 10)) : 4096;
  if ((argc != 3 && argc != 4) || call == 0 || call > 32767) {
    std::printf("usage: lib_send MIB PORT [CALL]\n");
    return 2;
  }
  char* unit = nullptr;
  uint32 total = uint32(std::strtoul(argv[1], &unit, 10));
  total = *unit == 'k' ? total << 10 : total << 20;
  uint16 port = uint16(std::strtoul(argv[2], nullptr, 10));
  if (open_sock_lib(storage, sizeof storage) == -1) {
    std::printf("lib_send: open_sock_lib: %d\n", global_socket_error);
    return 1;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.S_addr = inet_addr("10.0.2.2");
  if (connect(s, reinterpret_cast<sockaddr*>(&to), 16) == -1) {
    std::printf("lib_send: connect: %d\n", global_socket_error);
    close_sock_lib();
    return 1;
  }
  linger l = {1, 30};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &l, int16(sizeof l));
  for (uint32 i = 0; i < sizeof chunk; ++i) chunk[i] = uint8(i % kPeriod);
  uint32 sent = 0;
  while (sent < total) {
    uint32 left = total - sent < call ? total - sent : call;
    int16 n = send(s, chunk + sent % kPeriod, int16(left), 0);
    if (n <= 0) {
      std::printf("lib_send: send after %lu bytes: %d\n", (unsigned long)sent,
                  global_socket_error);
      break;
    }
    sent += uint32(n);
  }
  closesocket(s);
  close_sock_lib();
  return sent >= total ? 0 : 1;
}
