// client: connects to a TCP service, sends one line, prints the answer.
//
//   client ADDRESS PORT [TEXT]
//
// ADDRESS is dotted (10.0.2.2 is this machine's 127.0.0.1 as the virtual
// LAN sees it) or a name the library resolves (SOCKET.CFG hosts, DNS).
// TEXT, "hello" if left out, goes out with a line feed; the answer is
// printed up to and including its first line feed, or until the service
// closes the connection. SOCKET.CFG is read from the current folder.
#include <socklib/socket.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One slice of 2400 bytes per socket; this program needs one.
char storage[2400];

const char* error_name(int16 e) {
  static const struct {
    int16 code;
    const char* name;
  } names[] = {
      {EFAULT, "EFAULT"},           {EINVAL, "EINVAL"},
      {EWOULDBLOCK, "EWOULDBLOCK"}, {ENOTSOCK, "ENOTSOCK"},
      {EDESTADDRREQ, "EDESTADDRREQ"}, {EMSGSIZE, "EMSGSIZE"},
      {ENOPROTOOPT, "ENOPROTOOPT"}, {ESOCKTNOSUPPORT, "ESOCKTNOSUPPORT"},
      {EOPNOTSUPP, "EOPNOTSUPP"},   {EAFNOSUPPORT, "EAFNOSUPPORT"},
      {EADDRINUSE, "EADDRINUSE"},   {ENETDOWN, "ENETDOWN"},
      {ECONNRESET, "ECONNRESET"},   {ENOBUFS, "ENOBUFS"},
      {EISCONN, "EISCONN"},         {ENOTCONN, "ENOTCONN"},
      {ETIMEDOUT, "ETIMEDOUT"},     {ECONFIGFILE, "ECONFIGFILE"},
      {ESMALLBLOCK, "ESMALLBLOCK"}, {ENOBLOCK, "ENOBLOCK"},
      {EALREADYOPEN, "EALREADYOPEN"}, {ENOSOCKREC, "ENOSOCKREC"},
      {ENOTOPEN, "ENOTOPEN"},
  };
  for (const auto& n : names)
    if (n.code == e) return n.name;
  return "unknown error";
}

int fail(const char* call) {
  std::fprintf(stderr, "client: %s: %s (%d)\n", call, error_name(global_socket_error),
               global_socket_error);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: client ADDRESS PORT [TEXT]\n");
    return 2;
  }
  char* end = nullptr;
  long port = std::strtol(argv[2], &end, 10);
  if (*argv[2] == '\0' || *end != '\0' || port < 1 || port > 65535) {
    std::fprintf(stderr, "client: bad port %s\n", argv[2]);
    return 2;
  }
  const char* text = argc > 3 ? argv[3] : "hello";
  if (std::strlen(text) > 1000) {
    std::fprintf(stderr, "client: text longer than 1000 bytes\n");
    return 2;
  }

  if (open_sock_lib(storage, sizeof storage) < 0) return fail("open_sock_lib");

  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(uint16(port));
  // A dotted address is taken as it is, a name looked up.
  hostent* h = gethostbyname(argv[1]);
  if (h == nullptr) {
    std::fprintf(stderr, "client: unknown host %s\n", argv[1]);
    close_sock_lib();
    return 1;
  }
  std::memcpy(&peer.sin_addr, h->h_addr, 4);

  int status = 0;
  SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    status = fail("socket");
  } else if (connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer) < 0) {
    status = fail("connect");
  } else {
    char line[1024];
    int16 n = int16(std::snprintf(line, sizeof line, "%s\n", text));
    if (send(s, line, n, 0) != n) {
      status = fail("send");
    } else {
      // Blocking receives until the line is complete. A service that closes
      // after answering shows as ECONNRESET once its bytes are read.
      char answer[1024];
      for (bool done = false; !done;) {
        int16 got = recv(s, answer, sizeof answer, 0);
        if (got < 0) {
          if (global_socket_error != ECONNRESET) status = fail("recv");
          break;
        }
        std::fwrite(answer, 1, size_t(got), stdout);
        done = std::memchr(answer, '\n', size_t(got)) != nullptr;
      }
      std::fflush(stdout);
    }
  }
  if (s >= 0) closesocket(s);
  close_sock_lib();
  return status;
}
