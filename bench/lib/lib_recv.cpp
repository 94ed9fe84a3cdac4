// A program on the socket library that receives MIB mebibytes with blocking
// recv into a buffer of CALL bytes (default 1024, at most 32767) from a peer
// on the host (10.0.2.2:PORT, `bench_host source`), checks every byte
// against the source's pattern, then closes.
//   lib_recv MIB PORT [CALL]   (needs SOCKET.CFG in the current folder)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket.h"

static uint8 storage[4 * 2400];
static uint8 buffer[32767];
static uint8 pattern[32767 + 251];

int main(int argc, char** argv) {
  uint32 call = argc == 4 ? uint32(std::strtoul(argv[3], nullptr, 10)) : 1024;
  if ((argc != 3 && argc != 4) || call == 0 || call > sizeof buffer) {
    std::printf("usage: lib_recv MIB PORT [CALL]\n");
    return 2;
  }
  uint32 total = uint32(std::strtoul(argv[1], nullptr, 10)) << 20;
  uint16 port = uint16(std::strtoul(argv[2], nullptr, 10));
  if (open_sock_lib(storage, sizeof storage) == -1) {
    std::printf("lib_recv: open_sock_lib: %d\n", global_socket_error);
    return 1;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from = {};
  from.sin_family = AF_INET;
  from.sin_port = htons(port);
  from.sin_addr.S_addr = inet_addr("10.0.2.2");
  if (connect(s, reinterpret_cast<sockaddr*>(&from), 16) == -1) {
    std::printf("lib_recv: connect: %d\n", global_socket_error);
    close_sock_lib();
    return 1;
  }
  // The source's pattern: byte i is i mod 251.
  for (uint32 i = 0; i < sizeof pattern; i++) pattern[i] = uint8(i % 251);
  uint32 got = 0;
  int rc = 0;
  while (got < total) {
    int16 n = recv(s, buffer, int16(call), 0);
    if (n <= 0) {
      std::printf("lib_recv: recv after %lu bytes: %d\n", (unsigned long)got, global_socket_error);
      rc = 1;
      break;
    }
    if (std::memcmp(buffer, pattern + got % 251, uint32(n)) != 0) {
      std::printf("lib_recv: the bytes after %lu came wrong\n", (unsigned long)got);
      rc = 1;
      break;
    }
    got += uint32(n);
  }
  closesocket(s);
  close_sock_lib();
  return rc;
}
