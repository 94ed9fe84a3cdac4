/*
 * Runs the host side of the tests: it loads the resident stack and wraps plain host sockets as
 * peers for it. load_stack keeps the stack in a single pointer that unload_stack resets, so there
 * is one at a time. Echo and Sink hide a server behind a pointer, while Client and Udp own a
 * descriptor and close it when destroyed.
 */
#include "harness.h"

#include <cstdlib>

#include "machine.h"
#include "peers.h"
#include "resident/stack.h"

namespace harness {

namespace {
std::unique_ptr<resident::Stack> g_stack;
}

bool load_stack(const std::vector<TcpForward>& forwards) {
  setenv("PC_ISOLATE", "1", 1);
  resident::Settings s = resident::Settings::from_env();
  s.isolate = true;
  // Forwards read from the environment are dropped, so only the caller's are in force.
  s.forwards.clear();
  for (const TcpForward& f : forwards)
    s.forwards.push_back(resident::Forward{false, 0x7F000001, f.host_port, f.guest_port});
  g_stack = resident::Stack::load(pc::machine(), s);
  return g_stack != nullptr;
}

void unload_stack() { g_stack.reset(); }

std::uint16_t free_port() { return rt::free_port(); }

struct Echo::Impl {
  rt::TcpServer server{rt::echo};
};
Echo::Echo() : impl_(std::make_unique<Impl>()) {}
// Defined here because the header only declares Impl, and deleting it needs the full type.
Echo::~Echo() = default;
std::uint16_t Echo::port() const { return impl_->server.port(); }
int Echo::accepted() const { return impl_->server.accepted(); }

struct Sink::Impl {
  std::mutex m;
  std::vector<std::string> finished;
  // Declared last so that it is destroyed first, while the mutex and list its handler uses still
  // exist.
  rt::TcpServer server{[this](int fd) {
    std::string got;
    char b[65536];
    for (;;) {
      // Silence for 15 seconds ends the connection as well, and what came so far is still
      // recorded.
      if (!rt::readable(fd, 15000)) break;
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      got.append(b, std::size_t(n));
    }
    std::lock_guard<std::mutex> g(m);
    finished.push_back(got);
  }};
};
Sink::Sink() : impl_(std::make_unique<Impl>()) {}
Sink::~Sink() = default;
std::uint16_t Sink::port() const { return impl_->server.port(); }
bool Sink::wait_finished(std::string* data, int timeout_ms) {
  // Looks every 10 ms. The entry is not removed, so a later call returns the same data.
  for (int waited = 0; waited <= timeout_ms; waited += 10) {
    {
      std::lock_guard<std::mutex> g(impl_->m);
      if (!impl_->finished.empty()) {
        *data = impl_->finished.front();
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

Client::Client(std::uint16_t port) {
  rt::Fd fd = rt::tcp_connect(port);
  fd_ = fd.get() >= 0 ? dup(fd.get()) : -1;  // rt::Fd closes its own
}
Client::~Client() {
  if (fd_ >= 0) close(fd_);
}
bool Client::connected() const { return fd_ >= 0; }
bool Client::send(const std::string& data) { return fd_ >= 0 && rt::send_all(fd_, data); }
std::string Client::recv_upto(std::size_t n, int timeout_ms) {
  return fd_ >= 0 ? rt::recv_upto(fd_, n, timeout_ms) : std::string();
}
bool Client::closed_by_peer(int timeout_ms) {
  if (fd_ < 0 || !rt::readable(fd_, timeout_ms)) return false;
  char b;
  // Peeking leaves waiting data unread; such data makes the answer false.
  return ::recv(fd_, &b, 1, MSG_PEEK) == 0;
}

Udp::Udp() : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
  // Port 0 lets the system choose, so the real port is read back after the bind.
  sockaddr_in a = rt::loopback(0);
  bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  port_ = rt::bound_port(fd_);
}
Udp::~Udp() {
  if (fd_ >= 0) close(fd_);
}
std::uint16_t Udp::port() const { return port_; }
bool Udp::recv(std::string* data, std::uint16_t* from_port, int timeout_ms) {
  if (!rt::readable(fd_, timeout_ms)) return false;
  char b[65536];
  sockaddr_in from{};
  socklen_t n = sizeof from;
  ssize_t k = recvfrom(fd_, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &n);
  if (k < 0) return false;
  data->assign(b, std::size_t(k));
  *from_port = ntohs(from.sin_port);
  return true;
}
void Udp::send(const std::string& data, std::uint16_t to_port) {
  sockaddr_in to = rt::loopback(to_port);
  sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

}  // namespace harness
