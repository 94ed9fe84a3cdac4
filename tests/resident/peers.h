// Host-side peers for the stack's tests, all on 127.0.0.1: the virtual
// LAN reaches them through the host alias 10.0.2.2, and they reach the
// stack through host forwards.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rt {

inline sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

inline uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

// Whether a listener that does not ask for SO_REUSEADDR could bind the
// port now. Debian's slirp binds its redirects so: a port whose last
// connection lingers in TIME_WAIT is taken for it, though a probe with
// SO_REUSEADDR would find it free.
inline bool port_is_free(uint16_t p, int type = SOCK_STREAM) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = loopback(p);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// A port nobody uses at the moment, for host forwards. It is taken below
// the kernel's ephemeral range, so no other socket is given it meanwhile.
inline uint16_t free_port(int type = SOCK_STREAM) {
  static unsigned next = 20000 + unsigned(getpid()) * 37 % 10000;
  for (int tries = 0; tries < 1000; ++tries) {
    uint16_t p = uint16_t(next++);
    if (next >= 30000) next = 20000;
    if (port_is_free(p, type)) return p;
  }
  return 0;
}

inline bool readable(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeout_ms) == 1;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    reset();
    fd_ = o.fd_;
    o.fd_ = -1;
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

inline Fd tcp_connect(uint16_t port) {
  Fd fd(socket(AF_INET, SOCK_STREAM, 0));
  sockaddr_in a = loopback(port);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Fd();
  return fd;
}

inline bool send_all(int fd, const std::string& s) {
  std::size_t done = 0;
  while (done < s.size()) {
    ssize_t n = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += std::size_t(n);
  }
  return true;
}

// Reads until n bytes, end of stream, error or time-out; returns what came.
inline std::string recv_upto(int fd, std::size_t n, int timeout_ms = 10000) {
  std::string s;
  char buf[65536];
  while (s.size() < n) {
    if (!readable(fd, timeout_ms)) break;
    ssize_t k = ::recv(fd, buf, std::min(sizeof buf, n - s.size()), 0);
    if (k <= 0) break;
    s.append(buf, std::size_t(k));
  }
  return s;
}

// A listener on 127.0.0.1 that runs `serve` on each connection it accepts,
// one thread per connection.
class TcpServer {
 public:
  template <typename F>
  explicit TcpServer(F serve) : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    int one = 1;
    setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = loopback(0);
    bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 8);
    port_ = bound_port(fd_.get());
    thread_ = std::thread([this, serve] {
      std::vector<std::thread> conns;
      while (!stop_.load()) {
        if (!readable(fd_.get(), 50)) continue;
        int c = accept(fd_.get(), nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        conns.emplace_back([c, serve] {
          serve(c);
          close(c);
        });
      }
      for (auto& t : conns) t.join();
    });
  }
  ~TcpServer() {
    stop_.store(true);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_.load(); }

 private:
  Fd fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Echoes every byte until the peer closes its side, then closes.
inline void echo(int fd) {
  char buf[65536];
  for (;;) {
    if (!readable(fd, 15000)) return;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    if (!send_all(fd, std::string(buf, std::size_t(n)))) return;
  }
}

class UdpSocket {
 public:
  // On 127.0.0.1 at a free port, or at `addr`:`port` (a peer that must
  // sit where another program looks for it).
  UdpSocket(const char* addr = "127.0.0.1", uint16_t port = 0)
      : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a = loopback(port);
    inet_pton(AF_INET, addr, &a.sin_addr);
    bound_ = bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    port_ = bound_port(fd_.get());
  }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  bool recv(std::string* data, sockaddr_in* from, int timeout_ms = 5000) {
    if (!readable(fd_.get(), timeout_ms)) return false;
    char buf[65536];
    socklen_t n = sizeof *from;
    ssize_t k = recvfrom(fd_.get(), buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &n);
    if (k < 0) return false;
    data->assign(buf, std::size_t(k));
    return true;
  }
  void send(const std::string& data, const sockaddr_in& to) {
    sendto(fd_.get(), data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
           sizeof to);
  }

 private:
  Fd fd_;
  uint16_t port_ = 0;
  bool bound_ = false;
};

// A DNS server of our own: A records from a table, NXDOMAIN for the rest,
// or silence.
class DnsResponder {
 public:
  explicit DnsResponder(std::map<std::string, std::vector<std::string>> names, bool silent = false)
      : names_(std::move(names)), silent_(silent) {
    thread_ = std::thread([this] { run(); });
  }
  // At addr:port (bound() says whether it got there).
  DnsResponder(std::map<std::string, std::vector<std::string>> names, const char* addr,
               uint16_t port)
      : names_(std::move(names)), silent_(false), sock_(addr, port) {
    thread_ = std::thread([this] { run(); });
  }
  bool bound() const { return sock_.bound(); }
  ~DnsResponder() {
    stop_.store(true);
    thread_.join();
  }
  uint16_t port() const { return sock_.port(); }
  int queries() const { return queries_.load(); }

 private:
  void run() {
    while (!stop_.load()) {
      std::string q;
      sockaddr_in from{};
      if (!sock_.recv(&q, &from, 50)) continue;
      ++queries_;
      if (silent_ || q.size() < 17) continue;
      // the question's name, label by label
      std::string name;
      std::size_t i = 12;
      while (i < q.size() && q[i] != 0) {
        std::size_t len = std::uint8_t(q[i]);
        if (!name.empty()) name += '.';
        name += q.substr(i + 1, len);
        i += len + 1;
      }
      std::size_t qend = i + 5;  // zero byte, type, class
      if (qend > q.size()) continue;
      std::string r = q.substr(0, qend);
      auto it = names_.find(name);
      r[2] = char(0x81);  // response, recursion desired
      r[3] = char(it == names_.end() ? 0x83 : 0x80);  // NXDOMAIN or no error
      r[6] = 0;
      r[7] = char(it == names_.end() ? 0 : it->second.size());
      r[8] = r[9] = r[10] = r[11] = 0;
      if (it != names_.end()) {
        for (const std::string& a : it->second) {
          in_addr x{};
          inet_pton(AF_INET, a.c_str(), &x);
          const char rr[] = {char(0xC0), 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
          r.append(rr, sizeof rr);
          r.append(reinterpret_cast<const char*>(&x), 4);
        }
      }
      sock_.send(r, from);
    }
  }

  std::map<std::string, std::vector<std::string>> names_;
  bool silent_;
  UdpSocket sock_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::thread thread_;
};

}  // namespace rt
