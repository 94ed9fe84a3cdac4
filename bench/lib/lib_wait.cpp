// A program on the socket library blocked in one call, for idle CPU
// readings; it waits until it is ended (SIGTERM).
//   lib_wait accept            blocking accept on port 7
//   lib_wait recv PORT         blocking recv from 10.0.2.2:PORT
//   lib_wait lookup NAME       gethostbyname, again and again
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket.h"

static uint8 storage[4 * 2400];

int main(int argc, char** argv) {
  if (argc < 2) {
    std::printf("usage: lib_wait accept | recv PORT | lookup NAME\n");
    return 2;
  }
  if (open_sock_lib(storage, sizeof storage) == -1) {
    std::printf("lib_wait: open_sock_lib: %d\n", global_socket_error);
    return 1;
  }
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (std::strcmp(argv[1], "accept") == 0) {
    sockaddr_in here = {};
    here.sin_family = AF_INET;
    here.sin_port = htons(7);
    bind(s, reinterpret_cast<sockaddr*>(&here), 16);
    listen(s, 1);
    sockaddr_in peer = {};
    int16 len = 16;
    accept(s, reinterpret_cast<sockaddr*>(&peer), &len);
  } else if (std::strcmp(argv[1], "recv") == 0 && argc == 3) {
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16(std::strtoul(argv[2], nullptr, 10)));
    to.sin_addr.S_addr = inet_addr("10.0.2.2");
    if (connect(s, reinterpret_cast<sockaddr*>(&to), 16) == -1) {
      std::printf("lib_wait: connect: %d\n", global_socket_error);
      return 1;
    }
    static uint8 buf[1024];
    recv(s, buf, int16(sizeof buf), 0);
  } else if (std::strcmp(argv[1], "lookup") == 0 && argc == 3) {
    for (;;) gethostbyname(argv[2]);
  }
  close_sock_lib();
  return 0;
}
