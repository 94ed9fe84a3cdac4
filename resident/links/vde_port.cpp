#include "vde_port.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace resident::links {

namespace {

// What the switch reads on its control socket when a port is asked for.
// Native byte order: the switch is on this machine.
constexpr std::uint32_t kMagic = 0xfeedface;
constexpr std::uint32_t kVersion = 3;
constexpr std::uint32_t kNewPort = 0;  // the request: a new port, any free one
constexpr std::size_t kDescriptionMax = 127;

// Sent as raw bytes, so the layout is the message format: 12 bytes of numbers, 110 of address,
// then the text from offset 122.
struct Request {
  std::uint32_t magic;
  std::uint32_t version;
  std::uint32_t request;
  sockaddr_un reply_to;  // where the switch sends our frames from
  char description[kDescriptionMax + 1];
};
static_assert(sizeof(sockaddr_un) == 110 && offsetof(Request, reply_to) == 12 &&
              offsetof(Request, description) == 122);  // no padding inside

// False when no room is left for the closing zero, which the memset supplies: of 108 bytes, a path
// may fill 107.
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
  // "003.1" gives 3. "1234567.1" gives -1: reading stops after six digits, which keeps n from
  // overflowing, and the next character is no dot.
  return digits > 0 && base[digits] == '.' ? n : -1;
}

// Closes its descriptor on each early return of open(); release() hands it on once nothing more
// can fail.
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

// The socket's frames, drained by a thread of their own into a ring of
// frame slots. The thread writes only slots past the waiting ones and the
// owner reads only waiting ones; the counts change under the lock. `ready`
// (an eventfd) is readable while a frame waits or the thread has stopped
// on an error, signalled once until the owner finds the ring empty.
class VdePort::Inbox {
 public:
  static constexpr std::uint32_t kSkip = 0xFFFFFFFFu;  // an empty datagram
  static constexpr std::uint32_t kLong = 0xFFFFFFFEu;  // cut by the slot: dropped
  static constexpr std::size_t kBatch = 64;             // frames per recvmmsg
  static constexpr std::size_t kSlot = VdePort::kMaxFrame + 1;  // a byte more shows a longer one
  static constexpr std::chrono::microseconds kLookAgain{50};

  Inbox(int data, std::size_t frames, std::atomic<std::uint64_t>& full)
      : data_(data), size_(std::max<std::size_t>(frames, kBatch)), full_(full),
        slots_(new std::uint8_t[size_ * kSlot]), lens_(size_) {}
  ~Inbox() {
    {
      std::lock_guard<std::mutex> g(m_);
      stop_ = true;
    }
    room_.notify_one();
    if (stop_fd_ >= 0) {
      std::uint64_t one = 1;
      (void)!::write(stop_fd_, &one, sizeof one);
    }
    if (thread_.joinable()) thread_.join();
    for (int f : {ready_, stop_fd_})
      if (f >= 0) ::close(f);
  }
  Inbox(const Inbox&) = delete;
  Inbox& operator=(const Inbox&) = delete;

  bool start() {
    ready_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ready_ < 0 || stop_fd_ < 0) return false;
    // The thread takes no signal: they are for the owner's threads.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return true;
  }
  int ready_fd() const { return ready_; }

  // The first waiting frame: its length (or kSkip, kLong) and slot; 0 when
  // none waits, and then *error is the thread's errno if it stopped on one.
  std::uint32_t head(std::uint8_t** frame, int* error) {
    std::lock_guard<std::mutex> g(m_);
    if (count_ == 0) {
      if (signalled_) {
        std::uint64_t v;
        (void)!::read(ready_, &v, sizeof v);
        signalled_ = false;
      }
      *error = error_;
      if (error_ != 0) signal_locked();  // stays readable: the owner is told
      return 0;
    }
    *frame = slots_.get() + head_ * kSlot;
    return lens_[head_];
  }
  void pop() {
    bool was_full;
    {
      std::lock_guard<std::mutex> g(m_);
      if (count_ == 0) return;
      was_full = count_ == size_;
      head_ = (head_ + 1) % size_;
      --count_;
    }
    if (was_full) room_.notify_one();
  }

 private:
  void signal_locked() {
    if (signalled_) return;
    signalled_ = true;
    std::uint64_t one = 1;
    (void)!::write(ready_, &one, sizeof one);
  }

  void run() {
    mmsghdr msgs[kBatch];
    iovec iov[kBatch];
    std::chrono::steady_clock::time_point busy_until{};
    for (;;) {
      std::size_t tail, room;
      {
        std::unique_lock<std::mutex> g(m_);
        if (count_ == size_ && !stop_) full_.fetch_add(1, std::memory_order_relaxed);
        room_.wait(g, [this] { return stop_ || count_ < size_; });
        if (stop_) return;
        tail = (head_ + count_) % size_;
        room = std::min({size_ - count_, size_ - tail, kBatch});
      }
      // While frames flow it looks again at once for a short while: the
      // socket holds ten, and a wake-up per ten is slower than the switch.
      pollfd p[2] = {{data_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      bool spinning = std::chrono::steady_clock::now() < busy_until;
      if (!spinning) {
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          fail(errno);
          return;
        }
        if (p[1].revents != 0) return;
      }
      for (std::size_t i = 0; i < room; ++i) {
        iov[i] = {slots_.get() + (tail + i) * kSlot, kSlot};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
      }
      int n = ::recvmmsg(data_, msgs, unsigned(room), MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        // a socket that polls ready with nothing to read would spin here
        bool only_data = spinning || (p[0].revents & ~POLLIN) == 0;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && only_data) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ECONNRESET;
        fail(errno);
        return;
      }
      for (int i = 0; i < n; ++i) {
        std::uint32_t len = msgs[i].msg_len;
        if ((msgs[i].msg_hdr.msg_flags & MSG_TRUNC) != 0 || len > VdePort::kMaxFrame) len = kLong;
        else if (len == 0) len = kSkip;
        lens_[tail + std::size_t(i)] = len;
      }
      if (n > 0) busy_until = std::chrono::steady_clock::now() + kLookAgain;
      std::lock_guard<std::mutex> g(m_);
      count_ += std::size_t(n);
      if (n > 0) signal_locked();
    }
  }
  void fail(int e) {
    std::lock_guard<std::mutex> g(m_);
    error_ = e;
    signal_locked();
  }

  const int data_;
  const std::size_t size_;
  std::atomic<std::uint64_t>& full_;
  std::unique_ptr<std::uint8_t[]> slots_;  // not cleared: pages are touched as frames come
  std::vector<std::uint32_t> lens_;
  int ready_ = -1, stop_fd_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable room_;
  std::size_t head_ = 0, count_ = 0;
  bool signalled_ = false, stop_ = false;
  int error_ = 0;
};

std::unique_ptr<VdePort> VdePort::open(const std::string& dir, const std::string& description,
                                       std::string* error, int timeout_ms,
                                       std::size_t inbox_frames) {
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

  std::unique_ptr<VdePort> p(new VdePort());
  p->dir_ = dir;
  p->number_ = port_number(port.sun_path);
  p->control_ = control.release();
  p->data_ = data.release();
  p->inbox_ = std::make_unique<Inbox>(p->data_, inbox_frames, p->inbox_full_);
  p->poll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  bool ok = p->poll_fd_ >= 0 && p->inbox_->start();
  ev.data.fd = p->inbox_->ready_fd();
  ok = ok && ::epoll_ctl(p->poll_fd_, EPOLL_CTL_ADD, ev.data.fd, &ev) == 0;
  ev.data.fd = p->control_;
  ok = ok && ::epoll_ctl(p->poll_fd_, EPOLL_CTL_ADD, p->control_, &ev) == 0;
  if (!ok) {
    *error = "VDE port: " + errno_text(errno);
    return nullptr;
  }
  return p;
}

VdePort::~VdePort() {
  inbox_.reset();  // its thread reads data_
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
  if (inbox_) ::epoll_ctl(poll_fd_, EPOLL_CTL_DEL, inbox_->ready_fd(), nullptr);
}

// Reads and discards until the stream is empty (true) or has ended (false, with lose() done).
// Stopping at the first bytes could miss an end behind them and would leave the poll set readable.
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
    // The control stream is asked first, since the switch's end explains more than a socket error;
    // control_alive() then records that itself. `e` is saved because the call changes errno.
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
  return enqueue(frame, len);
}

VdePort::Result VdePort::enqueue(const std::uint8_t* frame, std::size_t len) {
  if (gone_) return Result::gone;
  if (len < kMinFrame || len > kMaxFrame) return Result::rejected;
  if (queue_.size() >= kQueueLimit) {
    ++dropped_busy_;
    return Result::busy;
  }
  queue_.emplace_back(frame, frame + len);
  // a batch is handed over at once: the kept queue only grows while the
  // switch is busy
  if (queue_.size() % kSendBatch == 0 && !flush()) return Result::gone;
  return Result::ok;
}

bool VdePort::flush() {
  constexpr std::size_t kBatch = kSendBatch;
  mmsghdr msgs[kBatch];
  iovec iov[kBatch];
  while (!queue_.empty() && !gone_) {
    std::size_t k = std::min(kBatch, queue_.size());
    for (std::size_t i = 0; i < k; ++i) {
      iov[i] = {queue_[i].data(), queue_[i].size()};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    int n = ::sendmmsg(data_, msgs, unsigned(k), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS) return true;
      int e = errno;
      if (control_alive()) lose("lost the VDE switch's port at " + dir_ + ": " + errno_text(e));
      break;
    }
    queue_.erase(queue_.begin(), queue_.begin() + n);
    if (std::size_t(n) < k) return true;  // busy again
  }
  if (gone_) queue_.clear();
  return !gone_;
}

long VdePort::next(std::uint8_t** frame) {
  if (gone_) return -1;
  for (;;) {
    int error = 0;
    std::uint32_t len = inbox_->head(frame, &error);
    if (len == Inbox::kSkip || len == Inbox::kLong) {
      if (len == Inbox::kLong) ++dropped_long_;
      inbox_->pop();
      continue;
    }
    if (len > 0) return long(len);
    if (error != 0) {
      if (control_alive()) lose("lost the VDE switch's port at " + dir_ + ": " + errno_text(error));
      return -1;
    }
    return control_alive() ? 0 : -1;
  }
}

void VdePort::pop() { inbox_->pop(); }

long VdePort::receive(std::uint8_t* buf, std::size_t cap) {
  for (;;) {
    std::uint8_t* f = nullptr;
    long n = next(&f);
    if (n <= 0) return n;
    if (std::size_t(n) > cap) {
      ++dropped_long_;
      pop();
      continue;
    }
    std::memcpy(buf, f, std::size_t(n));
    pop();
    return n;
  }
}

}  // namespace resident::links
