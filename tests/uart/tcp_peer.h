// Small TCP peers on 127.0.0.1 for the line and modem tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>

// Owns one socket, with fd_ at -1 when there is none. got_ keeps bytes received but not yet
// returned, so reads and the close check can follow each other without losing data.
class TcpStream {
 public:
  ~TcpStream() { reset(); }
  // Can be called repeatedly: the -1 stops a second close from hitting a descriptor number that
  // has since been reused. Bytes in got_ stay readable.
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool connected() const { return fd_ >= 0; }
  void write(const std::string& s) {
    // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE, which
    // would end the test process.
    ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
    (void)n;
  }
  std::string read_until(const std::string& want,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (got_.find(want) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !wait_readable(int(left.count()))) break;
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, std::size_t(n));
    }
    std::string r = got_;
    std::size_t at = got_.find(want);
    // Keeps what follows the match: with "abcdef" held and "bc" wanted, "abc" is returned and
    // "def" stays. Without a match everything is returned and the buffer is emptied.
    got_ = at == std::string::npos ? "" : got_.substr(at + want.size());
    return at == std::string::npos ? r : r.substr(0, at + want.size());
  }
  // True once the other side has closed (reads reach the end).
  bool closed_by_peer(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // Waiting in 50 ms slices lets the loop recheck its deadline.
      if (!wait_readable(50)) continue;
      char buf[512];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // An orderly close reads as 0 and a connection reset as -1; both count as closed.
      if (n <= 0) return true;
      got_.append(buf, std::size_t(n));
    }
    return false;
  }

 protected:
  bool wait_readable(int ms) {
    // poll ignores a negative descriptor, so without a connection this waits out the time and
    // returns false.
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
  }
  int fd_ = -1;
  std::string got_;
};

class TcpListener : public TcpStream {
 public:
  TcpListener() {
    lfd_ = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd_, 4);
    socklen_t len = sizeof a;
    getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~TcpListener() { close(lfd_); }
  int port() const { return port_; }
  bool accept(std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, int(limit.count())) != 1) return false;
    // A new call replaces the previous one and its leftover bytes. A time-out returns earlier and
    // leaves both in place.
    reset();
    got_.clear();
    fd_ = ::accept(lfd_, nullptr, nullptr);
    return fd_ >= 0;
  }

 private:
  int lfd_ = -1;
  int port_ = 0;
};

class TcpClient : public TcpStream {
 public:
  explicit TcpClient(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    // A failed connect leaves fd_ at -1, which connected() reports as false.
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) reset();
  }
};

// A loopback port nobody listens on (connecting to it is refused).
inline int refused_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Binding to port 0 obtains a free port number; the socket is closed without ever listening on
  // it.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}
