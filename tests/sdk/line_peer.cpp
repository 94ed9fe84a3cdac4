// A line service on 127.0.0.1 for the installed client: prints its port,
// then serves COUNT connections one after another (default 1): reads one
// line and answers "got: LINE\n". Gives up after 60 s without a caller.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t n = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
    std::perror("line_peer");
    return 1;
  }
  std::printf("%u\n", unsigned(ntohs(a.sin_port)));
  std::fflush(stdout);
  for (int i = 0; i < count; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 60000) != 1) {
      std::fprintf(stderr, "line_peer: no caller\n");
      return 1;
    }
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) return 1;
    std::string line;
    char ch;
    while (line.size() < 4096) {
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 20000) != 1 || read(c, &ch, 1) != 1 || ch == '\n') break;
      line += ch;
    }
    std::string answer = "got: " + line + "\n";
    if (write(c, answer.data(), answer.size()) < 0) return 1;
    close(c);
  }
  close(fd);
  return 0;
}
