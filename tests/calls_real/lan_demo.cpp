// A program on socket.h alone: TCP out to a host peer and back, a datagram
// each way, then one TCP connection taken in on port 7.
//   lan_demo ECHO_PORT UDP_PORT [out]
// ("out": the outgoing half only, no connection taken in)
// ECHO_PORT is an echo server and UDP_PORT a datagram peer that answers,
// both reached through the host alias 10.0.2.2.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "socket.h"

namespace {

unsigned char memory[12 * 2400];

// Returns main's exit code. Call it before any other library call, which could overwrite the
// error.
int failed(const char* step) {
  std::printf("FAILED %s: error %d\n", step, global_socket_error);
  return 1;
}

sockaddr_in address(unsigned char a, unsigned char b, unsigned char c, unsigned char d,
                    uint16 port) {
  sockaddr_in in;
  std::memset(&in, 0, sizeof in);
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_b1 = a;
  in.sin_addr.s_b2 = b;
  in.sin_addr.s_b3 = c;
  in.sin_addr.s_b4 = d;
  return in;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && !(argc == 4 && std::strcmp(argv[3], "out") == 0)) {
    std::printf("usage: lan_demo ECHO_PORT UDP_PORT [out]\n");
    return 2;
  }
  bool out_only = argc == 4;
  uint16 echo_port = uint16(std::atoi(argv[1]));
  uint16 udp_port = uint16(std::atoi(argv[2]));
  // The result must be at least 1; 0 counts as a failure too.
  if (open_sock_lib(memory, sizeof memory) < 1) return failed("open_sock_lib");

  // TCP out
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to = address(10, 0, 2, 2, echo_port);
  if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return failed("connect");
  const char hello[] = "hello, host";
  if (send(s, hello, int16(std::strlen(hello)), 0) != int16(std::strlen(hello))) return failed("send");
  char back[64];
  int16 got = 0;
  // A stream may return the echo in pieces, so this reads on until all 11 bytes are back. One byte
  // of the buffer is kept for the closing zero.
  while (got < int16(std::strlen(hello))) {
    int16 n = recv(s, back + got, int16(sizeof back - 1 - got), 0);
    if (n < 0) return failed("recv");
    got = int16(got + n);
  }
  back[got] = 0;
  std::printf("tcp out: %s\n", back);
  closesocket(s);

  // UDP
  SOCKET u = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in me = address(0, 0, 0, 0, 5000);
  // Needed before sendto, which refuses an unbound socket with EINVAL.
  if (bind(u, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) return failed("bind udp");
  sockaddr_in peer = address(10, 0, 2, 2, udp_port);
  if (sendto(u, "ping", 4, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 4)
    return failed("sendto");
  sockaddr_in from;
  // Must hold the size of the address on entry, as recvfrom rejects a length that is too short.
  int16 fromlen = sizeof from;
  char dgram[64];
  int16 n = recvfrom(u, dgram, sizeof dgram - 1, 0, reinterpret_cast<sockaddr*>(&from), &fromlen);
  if (n < 0) return failed("recvfrom");
  dgram[n] = 0;
  std::printf("udp: %s from %s port %u\n", dgram, inet_ntoa(from.sin_addr), unsigned(ntohs(from.sin_port)));
  closesocket(u);
  if (out_only) {
    close_sock_lib();
    return 0;
  }

  // TCP in
  SOCKET l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in port7 = address(0, 0, 0, 0, 7);
  if (bind(l, reinterpret_cast<sockaddr*>(&port7), sizeof port7) != 0) return failed("bind");
  if (listen(l, 1) != 0) return failed("listen");
  std::printf("listening on 7\n");
  // Output to a pipe is buffered, so without the flush a program waiting for this line might not
  // see it before accept blocks.
  std::fflush(stdout);
  sockaddr_in client;
  int16 clientlen = sizeof client;
  SOCKET a = accept(l, reinterpret_cast<sockaddr*>(&client), &clientlen);
  if (a < 0) return failed("accept");
  char line[64];
  got = 0;
  // A line may arrive in several pieces. The test for got == 0 comes first so that line[-1] is
  // never read.
  while (got == 0 || line[got - 1] != '\n') {
    n = recv(a, line + got, int16(sizeof line - 1 - got), 0);
    if (n < 0) return failed("recv in");
    got = int16(got + n);
  }
  // Turns lower case into upper case, 'a' (97) into 'A' (65), so the client can tell the answer
  // from a plain echo.
  for (int16 i = 0; i < got; i++)
    if (line[i] >= 'a' && line[i] <= 'z') line[i] = char(line[i] - 32);
  if (send(a, line, got, 0) != got) return failed("send in");
  // The newline had to be sent back with the rest; only now is it replaced by a zero for printing.
  line[got - 1] = 0;
  std::printf("tcp in: %s\n", line);
  closesocket(a);
  closesocket(l);
  close_sock_lib();
  return 0;
}
