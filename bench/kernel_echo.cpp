// The kernel's own TCP echo at echo_server's granularity: one client at a
// time, read and written back 1 KiB at a time, on 127.0.0.1. The yardstick
// ./kit bench measures the kit's paths against.
//   kernel_echo PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kernel_echo PORT\n");
    return 2;
  }
  int lfd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(std::uint16_t(std::atoi(argv[1])));
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 16) != 0) {
    std::perror("kernel_echo: listen");
    return 1;
  }
  std::printf("listening\n");
  std::fflush(stdout);
  for (;;) {
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char b[1024];
    for (;;) {
      ssize_t n = recv(c, b, sizeof b, 0);
      if (n <= 0) break;
      ssize_t done = 0;
      while (done < n) {
        ssize_t k = send(c, b + done, std::size_t(n - done), MSG_NOSIGNAL);
        if (k <= 0) break;
        done += k;
      }
      if (done < n) break;
    }
    close(c);
  }
}
