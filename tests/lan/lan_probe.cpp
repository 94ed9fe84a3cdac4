// A program on the socket library for the shared-LAN tests: one call each
// run, its outcome on stdout (needs SOCKET.CFG in the current folder).
//   lan_probe tcp ADDR PORT TEXT [S]   connect, send TEXT and a line feed, print the line back;
//                                      with S: S seconds later the same again, same connection
//   lan_probe send ADDR PORT KIB       connect and send KIB KiB (byte i: i * 131 + (i >> 11) * 7 + (i >> 19)), then close
//   lan_probe echo ADDR PORT KIB       connect, send KIB KiB as send does, 1 KiB at a time, each read back and checked
//   lan_probe udp-send ADDR PORT TEXT  one datagram from port 5000
//   lan_probe udp-recv PORT            print the first datagram that comes to PORT
//   lan_probe udp-size PORT            print the size of the first datagram to PORT, and
//                                      whether its byte i is 'a' + i % 26
//   lan_probe ping ADDR                pinghostbyaddr
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "socket.h"

static uint8 storage[4 * 2400];
static char buf[1100];
static char big[8192];

static sockaddr_in address(const char* ip, const char* port) {
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16(std::strtoul(port, nullptr, 10)));
  a.sin_addr.S_addr = inet_addr(ip);
  return a;
}

static int failed(const char* call) {
  std::printf("lan_probe: %s: %d\n", call, global_socket_error);
  close_sock_lib();
  return 1;
}

static uint8 stream_byte(uint32 i) { return uint8(i * 131u + (i >> 11) * 7u + (i >> 19)); }

static int echo(sockaddr_in to, uint32 kib) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), 16) == -1) return failed("connect");
  static char back[1024];
  for (uint32 at = 0; at < (kib << 10); at += 1024) {
    for (uint16 n = 0; n < 1024; ++n) buf[n] = char(stream_byte(at + n));
    for (uint16 sent = 0; sent < 1024;) {
      int16 w = send(s, buf + sent, int16(1024 - sent), 0);
      if (w <= 0) return failed("send");
      sent = uint16(sent + w);
    }
    for (uint16 got = 0; got < 1024;) {
      int16 r = recv(s, back + got, int16(1024 - got), 0);
      if (r <= 0) return failed("recv");
      got = uint16(got + r);
    }
    for (uint16 n = 0; n < 1024; ++n)
      if (back[n] != buf[n]) {
        std::printf("echo: byte %lu differs\n", (unsigned long)(at + n));
        close_sock_lib();
        return 1;
      }
  }
  std::printf("echoed %lu intact\n", (unsigned long)(kib << 10));
  closesocket(s);
  close_sock_lib();
  return 0;
}

static int tcp(sockaddr_in to, const char* text, uint32 kib, int again_after_s = -1) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), 16) == -1) return failed("connect");
  linger l = {1, 30};
  setsockopt(s, SOL_SOCKET, SO_LINGER, &l, int16(sizeof l));
  for (; text != nullptr; again_after_s = -1) {
    std::snprintf(buf, sizeof buf, "%s\n", text);
    if (send(s, buf, int16(std::strlen(buf)), 0) <= 0) return failed("send");
    uint16 got = 0;
    while (uint16(got + 1) < uint16(sizeof buf) && (got == 0 || buf[got - 1] != '\n')) {
      int16 n = recv(s, buf + got, int16(sizeof buf - 1 - got), 0);
      if (n <= 0) return failed("recv");
      got = uint16(got + n);
    }
    buf[got] = 0;
    std::printf("answer: %s", buf);
    std::fflush(stdout);
    if (again_after_s < 0) break;
    std::this_thread::sleep_for(std::chrono::seconds(again_after_s));
  }
  if (text == nullptr) {

    uint32 total = kib << 10, sent = 0;
    while (sent < total) {
      uint16 n = 0;
      for (; n < 1024 && sent + n < total; ++n) {
        uint32 i = sent + n;  // the test checks every offset
        buf[n] = char(stream_byte(i));
      }
      int16 w = send(s, buf, int16(n), 0);
      if (w <= 0) return failed("send");
      sent += uint32(w);
      if (uint16(w) < n) std::memmove(buf, buf + w, n - uint16(w));
    }
    std::printf("sent %lu\n", (unsigned long)sent);
  }
  closesocket(s);
  close_sock_lib();
  return 0;
}

// A datagram socket bound to PORT, said on stdout; -1 when it cannot be.
static SOCKET listening_udp(const char* port) {
  SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in own = address("0.0.0.0", port);
  if (bind(s, reinterpret_cast<sockaddr*>(&own), 16) == -1) return -1;
  std::printf("listening\n");
  std::fflush(stdout);
  return s;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    std::printf("usage: lan_probe tcp|send|echo|udp-send|udp-recv|ping ...\n");
    return 2;
  }
  if (open_sock_lib(storage, sizeof storage) == -1) return failed("open_sock_lib");
  const char* mode = argv[1];
  if (std::strcmp(mode, "tcp") == 0 && argc == 5) return tcp(address(argv[2], argv[3]), argv[4], 0);
  if (std::strcmp(mode, "tcp") == 0 && argc == 6)
    return tcp(address(argv[2], argv[3]), argv[4], 0, std::atoi(argv[5]));
  if (std::strcmp(mode, "echo") == 0 && argc == 5)
    return echo(address(argv[2], argv[3]), uint32(std::strtoul(argv[4], nullptr, 10)));
  if (std::strcmp(mode, "send") == 0 && argc == 5)
    return tcp(address(argv[2], argv[3]), nullptr, uint32(std::strtoul(argv[4], nullptr, 10)));
  if (std::strcmp(mode, "udp-send") == 0 && argc == 5) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in own = address("0.0.0.0", "5000");
    if (bind(s, reinterpret_cast<sockaddr*>(&own), 16) == -1) return failed("bind");
    sockaddr_in to = address(argv[2], argv[3]);
    if (sendto(s, argv[4], int16(std::strlen(argv[4])), 0, reinterpret_cast<sockaddr*>(&to), 16) ==
        -1)
      return failed("sendto");
    std::printf("sent\n");
  } else if (std::strcmp(mode, "udp-recv") == 0 && argc == 3) {
    SOCKET s = listening_udp(argv[2]);
    if (s == -1) return failed("bind");
    sockaddr_in from = {};
    int16 flen = 16;
    int16 n = recvfrom(s, buf, int16(sizeof buf - 1), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return failed("recvfrom");
    buf[n] = 0;
    std::printf("from %s: %s\n", inet_ntoa(from.sin_addr), buf);
  } else if (std::strcmp(mode, "udp-size") == 0 && argc == 3) {
    SOCKET s = listening_udp(argv[2]);
    if (s == -1) return failed("bind");
    sockaddr_in from = {};
    int16 flen = 16;
    int16 n = recvfrom(s, big, int16(sizeof big), 0, reinterpret_cast<sockaddr*>(&from), &flen);
    if (n < 0) return failed("recvfrom");
    bool pattern = true;
    for (int16 i = 0; i < n; ++i) pattern = pattern && big[i] == char('a' + i % 26);
    std::printf("from %s: %d bytes%s\n", inet_ntoa(from.sin_addr), n, pattern ? ", as sent" : "");
  } else if (std::strcmp(mode, "ping") == 0 && argc == 3) {
    sockaddr_in to = address(argv[2], "0");
    int16 r = pinghostbyaddr(reinterpret_cast<sockaddr*>(&to));
    std::printf("ping %s: %d (error %d)\n", argv[2], r, global_socket_error);
  } else {
    std::printf("lan_probe: bad arguments\n");
    close_sock_lib();
    return 2;
  }
  close_sock_lib();
  return 0;
}
