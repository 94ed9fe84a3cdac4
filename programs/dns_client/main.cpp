// dns_client: resolves the host name given on the command line and prints
// its address: a dotted address directly, a SOCKET.CFG host from the cache,
// any other name through the resident stack's DNS service.
#include <cstdio>
#include <cstring>

#include "socket.h"

static uint8 storage[10000];  // the library's working memory: 4 sockets

static void print_fatal(void) {
  switch (global_socket_error) {
    case ENETDOWN:
      printf("\r\nFATAL: Can't initialize TCP protocol stack.\a\r\n");
      break;
    case ECONFIGFILE:
      printf("\r\nFATAL: Error in SOCKET.CFG.\a\r\n");
      break;
    case ESMALLBLOCK:
    case ENOBLOCK:
    case EALREADYOPEN:
      printf("\r\nFATAL: Internal memory problem.\a\r\n");
      break;
    default:
      printf("\r\nFATAL: Unknown error???\a\r\n");
      break;
  }
}

int main(int argc, char** argv) {
  char name[30];
  SOCKET s;
  sockaddr_in local_addr = {};
  int16 local_len = 16;

  setvbuf(stdout, nullptr, _IONBF, 0);  // messages appear as they are built

  global_socket_error = 0;
  printf("\r\nDNS Client ");
  printf("\r\n  resolves one host name through the resident stack");

  if (argc < 2 || argv[1][0] == 0) {
    printf("\r\nFATAL: Host name missing.\a\r\n");
    return 1;
  }
  if (std::strlen(argv[1]) >= 30) {
    printf("\r\nFATAL: Host name too long.\a\r\n");
    return 1;
  }
  std::strcpy(name, argv[1]);

  int16 count = open_sock_lib(storage, sizeof storage);
  if (count == -1) {
    print_fatal();
    return 1;
  }
  printf("\r\n\nMaximum sockets available: %d\r\n", count);

  s = socket(AF_INET, SOCK_STREAM, 0);
  if (s == -1) printf("\r\nError TCP socket");

  local_addr.sin_family = AF_INET;
  local_addr.sin_addr.S_addr = 0;
  local_addr.sin_port = htons(7);
  if (bind(s, reinterpret_cast<sockaddr*>(&local_addr), 16) == -1) printf("\r\nError TCP bind");

  getsockname(s, reinterpret_cast<sockaddr*>(&local_addr), &local_len);
  printf("\n\rLocal IP: %s\n\r", inet_ntoa(local_addr.sin_addr));
  closesocket(s);

  printf("\r\nDNS Client: Resolving name: %s", name);
  hostent* host = gethostbyname(name);
  if (host == nullptr) {
    printf("\r\nFATAL: Unknown hostname.\a\r\n");
  } else {
    in_addr addr;
    std::memcpy(&addr, host->h_addr_list[0], 4);
    printf("\r\nDNS Client: IP = %s \r\n", inet_ntoa(addr));
  }
  close_sock_lib();
  return 0;
}
