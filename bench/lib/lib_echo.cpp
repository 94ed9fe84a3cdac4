// A program on the socket library that echoes MIB mebibytes through an
// echo server on the LAN (ADDR:7), at most WINDOW KiB unanswered, checks
// every byte that comes back and prints the rate, and the stalls: gaps of
// over 200 ms with nothing back. With SECONDS it stops sending then (or at
// MIB, whichever comes first).
//   lib_echo ADDR MIB [WINDOW [SECONDS]]    (needs SOCKET.CFG in the current folder)
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket.h"

static uint8 storage[4 * 2400];
static char out[1024], back[4096];

static uint8 stream_byte(uint32 i) { return uint8(i * 131u + (i >> 11) * 7u + (i >> 19)); }

static double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

static int failed(const char* call, uint32 at) {
  std::printf("lib_echo: %s at byte %lu: %d\n", call, (unsigned long)at, global_socket_error);
  close_sock_lib();
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) {
    std::printf("usage: lib_echo ADDR MIB [WINDOW [SECONDS]]\n");
    return 2;
  }
  uint32 total = uint32(std::strtoul(argv[2], nullptr, 10)) << 20;
  uint32 window = (argc >= 4 ? uint32(std::strtoul(argv[3], nullptr, 10)) : 32u) << 10;
  double seconds = argc == 5 ? std::strtod(argv[4], nullptr) : 0;
  if (open_sock_lib(storage, sizeof storage) == -1) return failed("open_sock_lib", 0);
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(7);
  to.sin_addr.S_addr = inet_addr(argv[1]);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), 16) == -1) return failed("connect", 0);
  double start = now(), last = start, worst = 0;
  uint32 sent = 0, got = 0;
  int stalls = 0;
  while (got < total) {
    if (seconds > 0 && sent < total && now() - start >= seconds) total = sent;
    if (sent < total && sent - got < window) {
      uint16 n = 0;
      for (; n < sizeof out && sent + n < total; ++n) out[n] = char(stream_byte(sent + n));
      int16 w = send(s, out, int16(n), 0);
      if (w <= 0) return failed("send", sent);
      sent += uint32(w);
      continue;
    }
    int16 r = recv(s, back, int16(sizeof back), 0);
    if (r <= 0) return failed("recv", got);
    for (int16 i = 0; i < r; ++i)
      if (uint8(back[i]) != stream_byte(got + uint32(i))) return failed("a byte that differs", got + uint32(i));
    got += uint32(r);
    double t = now();
    if (t - last > 0.2) ++stalls;
    if (t - last > worst) worst = t - last;
    last = t;
  }
  double secs = now() - start;
  closesocket(s);
  close_sock_lib();
  std::printf("bytes=%lu mibps=%.1f stalls=%d worst_ms=%.0f\n", (unsigned long)got,
              double(got) / 1048576.0 / secs, stalls, worst * 1000);
  return 0;
}
