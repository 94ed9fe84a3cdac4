// echo_server: serves one TCP client at a time on port 7, sending back every
// byte it receives, until the Escape key is pressed.
#include <cstdio>

#include "conio.h"
#include "socket.h"

static uint8 storage[10000];  // the library's working memory: 4 sockets
static uint16 quit_flag;
static uint16 nonblocking = 1;

// Polls the keyboard once; Escape sets the quit flag for good, any other
// key is swallowed. Never waits.
static uint16 escape_pressed(void) {
  if (kbhit()) {
    if (getch() == 27) quit_flag = 1;
  }
  return quit_flag;
}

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

// Unsigned decimal text of a 32-bit count, at most 10 digits.
static void ulong_to_ascii(uint32 number, char* text) {
  char digits[11];
  int16 n = 0;
  do {
    digits[n++] = char('0' + number % 10);
    number /= 10;
  } while (number != 0);
  int16 i = 0;
  while (n > 0) text[i++] = digits[--n];
  text[i] = 0;
}

// Queues all n bytes on the non-blocking connection. A non-blocking send
// takes all or nothing, so a full transmit queue (35) is waited out here
// while Escape is still polled; nothing received is dropped. Returns the
// bytes queued, or -1 when the connection failed.
static int16 send_all(SOCKET s, const uint8* buf, int16 n) {
  for (;;) {
    int16 sent = send(s, buf, n, 0);
    if (sent >= 0) return sent;
    if (global_socket_error != EWOULDBLOCK) return -1;
    if (escape_pressed()) return 0;
  }
}

int main() {
  SOCKET listen_socket;
  SOCKET conn_socket;
  sockaddr_in local_addr = {};
  sockaddr_in peer_addr = {};
  int16 local_len = 16;
  int16 peer_len = 16;
  static uint8 rx_buffer[1024];
  uint32 total;
  char total_text[11];

  setvbuf(stdout, nullptr, _IONBF, 0);  // messages appear as they are built

  printf("\r\nEcho Server");
  printf("\r\n  serves TCP port 7, one client at a time; Escape ends it");

  global_socket_error = 0;
  quit_flag = 0;

  int16 count = open_sock_lib(storage, sizeof storage);
  if (count == -1) {
    print_fatal();
    return 1;
  }
  printf("\r\n\nMaximum sockets available: %d", count);

  listen_socket = socket(AF_INET, SOCK_STREAM, 0);
  if (listen_socket == -1) printf("\r\nError TCP socket");

  local_addr.sin_family = AF_INET;
  local_addr.sin_addr.S_addr = 0;
  local_addr.sin_port = htons(7);
  if (bind(listen_socket, reinterpret_cast<sockaddr*>(&local_addr), 16) == -1)
    printf("\r\nError TCP bind");

  getsockname(listen_socket, reinterpret_cast<sockaddr*>(&local_addr), &local_len);
  printf("\n\rLocal IP: %s   Port: %u    Queue: 3\r\n", inet_ntoa(local_addr.sin_addr),
         unsigned(ntohs(local_addr.sin_port)));

  ioctlsocket(listen_socket, FIONBIO, reinterpret_cast<int16*>(&nonblocking));

  if (listen(listen_socket, 3) == -1) printf("\r\nError TCP listen");

  for (;;) {
    printf("\r\n\nEcho Server: Listening on port 7 ");
    for (;;) {
      if (escape_pressed()) goto shut_down;
      conn_socket = accept(listen_socket, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len);
      if (conn_socket != -1) break;
      if (global_socket_error == EWOULDBLOCK) continue;
      printf("\r\nError TCP accept");
      goto shut_down;
    }

    getpeername(conn_socket, reinterpret_cast<sockaddr*>(&peer_addr), &peer_len);
    printf("\n\rEcho Server: Connected with IP %s  Port %u", inet_ntoa(peer_addr.sin_addr),
           unsigned(ntohs(peer_addr.sin_port)));
    printf("\r\nEcho Server: Total bytes echoed is 0");
    total = 0;

    for (;;) {
      if (escape_pressed()) break;
      int16 n = recv(conn_socket, rx_buffer, 1024, 0);
      if (n < 0) {
        if (global_socket_error == EWOULDBLOCK) continue;
        printf("\r\nEcho Server: Peer disconnected\a");
        break;
      }
      int16 sent = send_all(conn_socket, rx_buffer, n);
      if (sent < 0) {
        printf("\r\nEcho Server: Peer disconnected\a");
        break;
      }
      total += uint32(sent);
      ulong_to_ascii(total, total_text);
      printf("\rEcho Server: Total bytes echoed is %s", total_text);
    }
    closesocket(conn_socket);
  }

shut_down:
  closesocket(listen_socket);
  printf("\r\n");
  close_sock_lib();
  return 0;
}
