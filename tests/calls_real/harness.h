// The host side of the real-stack tests, behind an interface free of host
// networking types (the kit's socket.h and the host's <sys/socket.h> cannot
// meet in one file): loading the resident stack with the virtual LAN
// confined to loopback, and peers on 127.0.0.1.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace harness {

struct TcpForward {
  std::uint16_t host_port;
  std::uint16_t guest_port;
};

// PC_ISOLATE=1 and the given host forwards (127.0.0.1:host -> guest).
bool load_stack(const std::vector<TcpForward>& forwards);
void unload_stack();

// A port on 127.0.0.1 that nobody listens on at the moment.
std::uint16_t free_port();

// A TCP listener on 127.0.0.1 that echoes every connection.
class Echo {
 public:
  Echo();
  ~Echo();
  std::uint16_t port() const;
  int accepted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP listener on 127.0.0.1 that keeps what each connection sent until
// the peer closed.
class Sink {
 public:
  Sink();
  ~Sink();
  std::uint16_t port() const;
  // The bytes of the first finished connection, waiting up to timeout_ms.
  bool wait_finished(std::string* data, int timeout_ms);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A TCP client of ours on the host.
class Client {
 public:
  explicit Client(std::uint16_t port);  // connects to 127.0.0.1:port
  ~Client();
  bool connected() const;
  bool send(const std::string& data);
  std::string recv_upto(std::size_t n, int timeout_ms = 10000);
  // True once the peer has closed (read returns 0) within timeout_ms.
  bool closed_by_peer(int timeout_ms);

 private:
  int fd_ = -1;
};

// A UDP socket on 127.0.0.1.
class Udp {
 public:
  Udp();
  ~Udp();
  std::uint16_t port() const;
  bool recv(std::string* data, std::uint16_t* from_port, int timeout_ms = 5000);
  void send(const std::string& data, std::uint16_t to_port);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace harness
