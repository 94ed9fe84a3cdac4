#include "vde_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstddef>
#include <cstring>

namespace resident::links {

namespace {

// What the switch reads on its control socket when a port is asked for.
// Native byte order: the switch is on this machine.
constexpr std::uint32_t kMagic = 0xfeedface;
constexpr std::uint32_t kVersion = 3;
constexpr std::uint32_t kNewPort = 0;  // the request: a new port, any free one
constexpr std::size_t kDescriptionMax = 127;

struct Request {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t request;
  sockaddr_un reply_to;  // where the switch sends our frames from
  char description[kDescriptionMax + 1];
};
static_assert(sizeof(sockaddr_un) == 110 && offsetof(Request, reply_to) == 12 &&
              offsetof(Request, description) == 122);  // no padding inside

bool fill_path(sockaddr_un* a, const std::string& path) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  if (path.size() >= sizeof a->sun_path) return false;
  std::memcpy(a->sun_path, path.data(), path.size());
  return true;
}

std::string errno_text(int e) { return std::strerror(e); }

// The switch names a port's socket "NNN.x" after its number.
int port_number(const char* path) {
  const char* base = std::strrchr(path, '/');
  base = base ? base + 1 : path;
  int n = 0, digits = 0;
  for (; base[digits] >= '0' && base[digits] <= '9' && digits < 6; ++digits)
    n = n * 10 + (base[digits] - '0');
  return digits > 0 && base[digits] == '.' ? n : -1;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }

 private:
  int fd_;
};

// Our datagram socket's name exists only until the switch has connected to
// it; it goes on every path.
class BoundName {
 public:
  explicit BoundName(std::string path) : path_(std::move(path)) {}
  ~BoundName() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  BoundName(const BoundName&) = delete;
  BoundName& operator=(const BoundName&) = delete;

 private:
  std::string path_;
};

}  // namespace

std::unique_ptr<VdePort> VdePort::open(const std::string& dir, const std::string& description,
                                       std::string* error, int timeout_ms) {
  const std::string where = "the VDE switch at " + dir;
  sockaddr_un ctl{};
  if (dir.empty() || !fill_path(&ctl, dir + "/ctl")) {
    *error = "VDE switch folder name empty or too long (at most " +
             std::to_string(sizeof ctl.sun_path - 5) + " characters): " + dir;
    return nullptr;
  }
  Fd control(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (control.get() < 0) {
    *error = "VDE port: socket: " + errno_text(errno);
    return nullptr;
  }
  if (::connect(control.get(), reinterpret_cast<sockaddr*>(&ctl), sizeof ctl) != 0) {
    int e = errno;
    *error = "no VDE switch at " + dir + " (" + dir + "/ctl: " + errno_text(e) + ")";
    return nullptr;
  }

  // The switch connects a socket of its own to this name: it must be a
  // path, not an abstract name, since a switch in another network
  // namespace cannot reach those.
  Fd data(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (data.get() < 0) {
    *error = "VDE port: socket: " + errno_text(errno);
    return nullptr;
  }
  Request req{};
  req.magic = kMagic;
  req.version = kVersion;
  req.request = kNewPort;
  const std::string own = dir + "/.socklib-" + std::to_string(::getpid()) + "-" +
                          std::to_string(control.get());
  if (!fill_path(&req.reply_to, own)) {
    *error = "VDE switch folder name too long: " + dir;
    return nullptr;
  }
  ::unlink(own.c_str());  // left by a process of our pid that died; never a live one
  if (::bind(data.get(), reinterpret_cast<sockaddr*>(&req.reply_to), sizeof req.reply_to) != 0) {
    *error = "VDE port: cannot make its socket in " + dir + ": " + errno_text(errno);
    return nullptr;
  }
  BoundName bound(own);
  std::size_t dlen = std::min(description.size(), kDescriptionMax);
  std::memcpy(req.description, description.data(), dlen);
  const std::size_t req_len = offsetof(Request, description) + dlen;

  const auto* out = reinterpret_cast<const char*>(&req);
  for (std::size_t done = 0; done < req_len;) {
    ssize_t n = ::send(control.get(), out + done, req_len - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = where + " closed its control socket: " + errno_text(errno);
      return nullptr;
    }
    done += std::size_t(n);
  }

  // The reply is the address of the switch's socket for our port. A full
  // switch leaves the request unanswered, hence the time-out.
  sockaddr_un port{};
  auto* in = reinterpret_cast<char*>(&port);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (std::size_t got = 0; got < sizeof port;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    pollfd p{control.get(), POLLIN, 0};
    int r = left > 0 ? ::poll(&p, 1, int(left)) : 0;
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      *error = where + " gave no port within " + std::to_string(timeout_ms) +
               " ms (are all its ports in use?)";
      return nullptr;
    }
    ssize_t n = r > 0 ? ::recv(control.get(), in + got, sizeof port - got, 0) : -1;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = where + " refused the port request" +
               (n < 0 ? ": " + errno_text(errno) : std::string(" (closed the connection)"));
      return nullptr;
    }
    got += std::size_t(n);
  }
  port.sun_path[sizeof port.sun_path - 1] = 0;
  if (port.sun_family != AF_UNIX || port.sun_path[0] == 0 ||
      ::connect(data.get(), reinterpret_cast<sockaddr*>(&port), sizeof port) != 0) {
    *error = where + " gave a port that cannot be reached" +
             (port.sun_path[0] ? std::string(" (") + port.sun_path + ": " + errno_text(errno) + ")"
                               : std::string());
    return nullptr;
  }

  Fd poll_fd(::epoll_create1(EPOLL_CLOEXEC));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = data.get();
  bool ok = poll_fd.get() >= 0 && ::epoll_ctl(poll_fd.get(), EPOLL_CTL_ADD, data.get(), &ev) == 0;
  ev.data.fd = control.get();
  ok = ok && ::epoll_ctl(poll_fd.get(), EPOLL_CTL_ADD, control.get(), &ev) == 0;
  if (!ok) {
    *error = "VDE port: epoll: " + errno_text(errno);
    return nullptr;
  }

  std::unique_ptr<VdePort> p(new VdePort());
  p->dir_ = dir;
  p->number_ = port_number(port.sun_path);
  p->control_ = control.release();
  p->data_ = data.release();
  p->poll_fd_ = poll_fd.release();
  return p;
}

VdePort::~VdePort() {
  for (int f : {poll_fd_, data_, control_})
    if (f >= 0) ::close(f);
}

std::string VdePort::describe() const {
  return "vde2 switch " + dir_ + (number_ >= 0 ? " port " + std::to_string(number_) : "");
}

void VdePort::lose(const std::string& why) {
  if (gone_) return;
  gone_ = true;
  error_ = why;
  // An ended control stream stays readable: take it out of the poll set so
  // the owner is told once instead of being woken for ever.
  ::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, control_, nullptr);
}

bool VdePort::control_alive() {
  char buf[256];
  for (;;) {
    ssize_t n = ::recv(control_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;  // the switch says nothing we need here
    if (n == 0) {
      lose("the VDE switch at " + dir_ + " has ended");
      return false;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    lose("lost the VDE switch at " + dir_ + ": " + errno_text(errno));
    return false;
  }
}

VdePort::Result VdePort::send(const std::uint8_t* frame, std::size_t len) {
  if (gone_) return Result::gone;
  if (len < kMinFrame || len > kMaxFrame) return Result::rejected;
  for (;;) {
    ssize_t n = ::send(data_, frame, len, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return Result::ok;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return Result::busy;
    int e = errno;
    if (control_alive()) lose("lost the VDE switch's port at " + dir_ + ": " + errno_text(e));
    return Result::gone;
  }
}

VdePort::Result VdePort::send_queued(const std::uint8_t* frame, std::size_t len) {
  if (gone_) return Result::gone;
  if (len < kMinFrame || len > kMaxFrame) return Result::rejected;
  if (queue_.empty()) {
    Result r = send(frame, len);
    if (r != Result::busy) return r;
  }
  if (queue_.size() >= kQueueLimit) {
    ++dropped_busy_;
    return Result::busy;
  }
  queue_.emplace_back(frame, frame + len);
  return Result::ok;
}

bool VdePort::flush() {
  while (!queue_.empty()) {
    const auto& f = queue_.front();
    Result r = send(f.data(), f.size());
    if (r == Result::busy) return true;
    if (r == Result::gone) {
      queue_.clear();
      return false;
    }
    queue_.pop_front();
  }
  return !gone_;
}

long VdePort::receive(std::uint8_t* buf, std::size_t cap) {
  if (gone_) return -1;
  for (;;) {
    ssize_t n = ::recv(data_, buf, cap, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0 && std::size_t(n) > cap) {
      ++dropped_long_;
      continue;
    }
    if (n > 0) return long(n);
    if (n == 0) continue;  // an empty datagram is no frame
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return control_alive() ? 0 : -1;
    int e = errno;
    if (control_alive()) lose("lost the VDE switch's port at " + dir_ + ": " + errno_text(e));
    return -1;
  }
}

}  // namespace resident::links
