// PC_COMn=listen:[ADDR:]PORT: one TCP caller at a time on a local port.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backends.h"
#include "trace.h"

namespace pc {

namespace {

// Waits for one TCP peer at a time on a local port; a second caller while
// one is connected is turned away. Dropping DTR closes the connection.
class ListenLine : public PolledLine {
 public:
  // Takes ownership of listener, which the destructor closes.
  ListenLine(int listener, std::string where)
      : PolledLine(true), listener_(listener), where_(std::move(where)) {}
  ~ListenLine() override {
    // Comes before the closes because loop() polls and reads these descriptors.
    stop();
    if (peer_ >= 0) close(peer_);
    close(listener_);
  }
  void attach(LineHost* host) override {
    std::fprintf(stderr, "pc: %s is listening on %s\n", host->port_name(), where_.c_str());
    PolledLine::attach(host);
  }
  std::string describe() const override { return "listen " + where_; }

 private:
  void loop() override {
    report_pins(0);
    // Drops are compared as a count rather than a level, so a DTR pulse that is over before this
    // pass still ends the call.
    unsigned seen_drops = 0;
    while (!stopping()) {
      unsigned drops;
      control(nullptr, nullptr, &drops);
      if (drops != seen_drops) {
        seen_drops = drops;
        hang_up("DTR dropped");
      }
      // With no caller, output is thrown away so that the next one does not receive stale bytes.
      if (peer_ < 0) tx_clear();
      // poll() ignores a negative descriptor, so the third slot is inert while peer_ is -1. The
      // array is rebuilt with zero revents on each pass, so an interrupted poll() leads to no
      // action below.
      pollfd fds[3] = {{wake_fd(), POLLIN, 0}, {listener_, POLLIN, 0}, {peer_, 0, 0}};
      if (peer_ >= 0) {
        if (rx_room() > 0) fds[2].events |= POLLIN;
        if (tx_pending()) fds[2].events |= POLLOUT;
        if (fds[2].events == 0) fds[2].fd = -1;  // a hang-up waits for room too
      }
      if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) drain_wake();
      if (fds[1].revents & POLLIN) accept_one();
      if (peer_ < 0) continue;
      // A hang-up goes through read_into_rx too, so the connection is closed when the read fails
      // rather than on the event alone. The continue matters: peer_ is -1 after hang_up and must
      // not reach the write below.
      if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !read_into_rx(peer_)) {
        hang_up("closed by the peer");
        continue;
      }
      if ((fds[2].revents & POLLOUT) && !write_from_tx(peer_)) hang_up("write failed");
    }
  }

  void accept_one() {
    // The listener is non-blocking, so a caller that vanished after poll() makes this fail instead
    // of stalling the loop.
    int s = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return;
    if (peer_ >= 0) {
      // Accepting and closing takes the caller off the queue; left there, it would keep the
      // listener readable and poll() would return at once every time.
      close(s);  // the line is busy
      tracef(Trace::Uart, "%s listen: second caller turned away", port());
      return;
    }
    int one = 1;
    // Sends small writes, such as single typed characters, without waiting to gather more.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peer_ = s;
    tracef(Trace::Uart, "%s listen: peer connected", port());
    report_pins(kMsrCts | kMsrDsr | kMsrDcd);
  }

  void hang_up(const char* why) {
    if (peer_ < 0) return;
    tracef(Trace::Uart, "%s listen: %s", port(), why);
    close(peer_);
    // Marks the line free for accept_one and keeps the destructor from closing the descriptor a
    // second time.
    peer_ = -1;
    tx_clear();
    report_pins(0);
  }

  int listener_;
  int peer_ = -1;
  std::string where_;
};

}  // namespace

bool split_listen_address(const std::string& where, std::string* host, std::string* port) {
  if (where.find(':') == std::string::npos) {
    *host = "127.0.0.1";
    return split_host_port(*host + ":" + where, host, port, 0);
  }
  if (!split_host_port(where, host, port, 0)) return false;
  byte a[16];
  // Host names are refused; 16 bytes hold either address family, and the parsed address itself is
  // not used.
  return inet_pton(AF_INET, host->c_str(), a) == 1 || inet_pton(AF_INET6, host->c_str(), a) == 1;
}

int open_listener(const std::string& where, std::string* bound, std::string* error) {
  std::string host, portstr;
  if (!split_listen_address(where, &host, &portstr)) {
    *error = "listen wants [ADDR:]PORT";
    return -1;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), portstr.c_str(), &hints, &res) != 0 || !res) {
    *error = "listen: " + host + " is not a numeric address";
    return -1;
  }
  int s = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (s >= 0) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s < 0 || bind(s, res->ai_addr, res->ai_addrlen) != 0 || listen(s, 4) != 0) {
    *error = "listen " + host + ":" + portstr + ": " + std::strerror(errno);
    if (s >= 0) close(s);
    freeaddrinfo(res);
    return -1;
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  char addr[INET6_ADDRSTRLEN] = "?";
  unsigned port_no = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, addr, sizeof addr);
    port_no = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, addr, sizeof addr);
    port_no = ntohs(a->sin6_port);
  }
  *bound = std::string(addr) + ":" + std::to_string(port_no);
  return s;
}

std::unique_ptr<Line> open_listen(const std::string& where, std::string* error) {
  std::string bound;
  int s = open_listener(where, &bound, error);
  if (s < 0) return nullptr;
  return std::make_unique<ListenLine>(s, bound);
}

}  // namespace pc
