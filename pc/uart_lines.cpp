/*
 * Connects emulated serial ports to the host: a setting string picks a pseudo-terminal, a TCP
 * connection, a TCP listener, a host device, a modem or nothing. The polled lines share one
 * scheme: the UART side works on two byte rings and the control state under m_, and wakes an I/O
 * thread through an eventfd. That thread rereads the state on each pass, polls its descriptor,
 * moves bytes between it and the rings, and calls the host with m_ released. The bank at the end
 * puts four UARTs on such lines and merges their interrupts onto IRQ 3 and 4.
 */
#include "uart_lines.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "threads.h"
#include "trace.h"

namespace pc {

// ---------------------------------------------------------------- ByteRing

std::size_t ByteRing::push(const byte* p, std::size_t n) {
  // Takes what fits and returns that count. In a ring of 8 with head_ 6 and count_ 3, the next
  // byte goes to (6 + 3) % 8 = 1.
  std::size_t k = std::min(n, room());
  for (std::size_t i = 0; i < k; ++i) buf_[(head_ + count_ + i) % buf_.size()] = p[i];
  count_ += k;
  return k;
}

bool ByteRing::pop(byte& b) {
  if (count_ == 0) return false;
  b = buf_[head_];
  head_ = (head_ + 1) % buf_.size();
  --count_;
  return true;
}

// Copies without removing, so a caller can try to send the bytes and then drop() just those that
// went out.
std::size_t ByteRing::peek(byte* out, std::size_t max) const {
  std::size_t k = std::min(max, count_);
  for (std::size_t i = 0; i < k; ++i) out[i] = buf_[(head_ + i) % buf_.size()];
  return k;
}

void ByteRing::drop(std::size_t n) {
  n = std::min(n, count_);
  head_ = (head_ + n) % buf_.size();
  count_ -= n;
}

// -------------------------------------------------------------- PolledLine

PolledLine::PolledLine(bool honours_rts) : honours_rts_(honours_rts) {
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    std::perror("pc: eventfd");
    std::abort();
  }
}

// A derived class must call stop() in its own destructor, since loop() is virtual and uses that
// class's descriptors. After that, the call here returns early.
PolledLine::~PolledLine() {
  stop();
  if (wake_ >= 0) close(wake_);
}

void PolledLine::attach(LineHost* host) {
  // Set before the thread starts, because loop() may report pins to the host straight away.
  host_ = host;
  io_ = start_thread([this] { loop(); });
}

// May be called again: once the thread is joined, a second call returns at the check. stop_ is set
// before the wake, so the woken loop sees it, and the join runs without m_, which stopping()
// needs.
void PolledLine::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    if (stop_ && !io_.joinable()) return;
    stop_ = true;
  }
  wake();
  if (io_.joinable()) io_.join();
}

bool PolledLine::stopping() {
  std::lock_guard<std::mutex> g(m_);
  return stop_;
}

void PolledLine::wake() {
  std::uint64_t one = 1;
  ssize_t r = write(wake_, &one, sizeof one);
  (void)r;  // a full counter still wakes the poller
}

// One read resets the counter, so several wakes fold into one pass. The loops drain after poll()
// and reread the shared state at the top of the next pass, so a change made in between is not
// missed.
void PolledLine::drain_wake() {
  std::uint64_t v;
  ssize_t r = read(wake_, &v, sizeof v);
  (void)r;
}

// Hands over the oldest received byte. On a line that honours RTS, a low RTS holds bytes back in
// the ring without losing them.
bool PolledLine::take(byte& b) {
  bool was_full;
  {
    std::lock_guard<std::mutex> g(m_);
    if (honours_rts_ && !rts_) return false;
    // The loops leave out POLLIN only while the ring is full, so only the take that frees the
    // first place has to wake the thread.
    was_full = rx_.room() == 0;
    if (!rx_.pop(b)) return false;
  }
  if (was_full) wake();  // the thread stopped reading; it may go on
  return true;
}

void PolledLine::put(byte b) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(m_);
    // With bytes already queued the loop is asking for POLLOUT, so only the first byte into an
    // empty ring needs a wake.
    was_empty = tx_.empty();
    if (tx_.push(&b, 1) == 0) {
      tracef(Trace::Uart, "%s line output full, byte dropped", port());
      return;
    }
  }
  if (was_empty) wake();
}

void PolledLine::set_params(const LineParams& p) {
  {
    std::lock_guard<std::mutex> g(m_);
    params_ = p;
  }
  wake();
}

void PolledLine::set_control(bool dtr, bool rts) {
  {
    std::lock_guard<std::mutex> g(m_);
    // Counting drops shows the thread a pulse it slept through: high, low, high before its next
    // pass reads as plain high, but dtr_drops_ is one larger.
    if (dtr_ && !dtr) ++dtr_drops_;
    dtr_ = dtr;
    rts_ = rts;
  }
  wake();
}

void PolledLine::control(bool* dtr, bool* rts, unsigned* dtr_drops) {
  std::lock_guard<std::mutex> g(m_);
  if (dtr) *dtr = dtr_;
  if (rts) *rts = rts_;
  if (dtr_drops) *dtr_drops = dtr_drops_;
}

LineParams PolledLine::params() {
  std::lock_guard<std::mutex> g(m_);
  return params_;
}

// The host is called after m_ is released: the UART calls take() with its own lock held and take()
// then locks m_, so calling the UART under m_ could deadlock. line_ready() goes out only when the
// ring was empty. The push cannot fall short for read_into_rx(), which reads no more than the free
// room, as take() can only add to that room meanwhile.
void PolledLine::deliver(const byte* p, std::size_t n) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(m_);
    was_empty = rx_.empty();
    rx_.push(p, n);
  }
  if (was_empty && n > 0 && host_) host_->line_ready();
}

std::size_t PolledLine::rx_room() {
  std::lock_guard<std::mutex> g(m_);
  return rx_.room();
}

bool PolledLine::tx_pending() {
  std::lock_guard<std::mutex> g(m_);
  return !tx_.empty();
}

void PolledLine::tx_clear() {
  std::lock_guard<std::mutex> g(m_);
  tx_.clear();
}

// Returns false at end of file or on a real error, which the socket loops treat as a hang-up;
// EAGAIN and EINTR just mean trying again later.
bool PolledLine::read_into_rx(int fd) {
  byte buf[4096];
  std::size_t room = std::min(rx_room(), sizeof buf);
  // A read of zero bytes would return 0 and look like end of file.
  if (room == 0) return true;
  ssize_t n = read(fd, buf, room);
  if (n > 0) {
    deliver(buf, std::size_t(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  return false;
}

// Writes without holding m_, so put() is not kept waiting by the system call. Meanwhile put() only
// appends, and removal is left to the I/O thread, so the first n bytes in the ring are still the
// ones that were sent. A partial write leaves the rest for the next POLLOUT.
bool PolledLine::write_from_tx(int fd) {
  byte buf[4096];
  std::size_t k;
  {
    std::lock_guard<std::mutex> g(m_);
    k = tx_.peek(buf, sizeof buf);
  }
  if (k == 0) return true;
  ssize_t n = send(fd, buf, k, MSG_NOSIGNAL);
  // A pty or tty descriptor fails send() with ENOTSOCK and goes through write() instead. On
  // sockets, MSG_NOSIGNAL turns the SIGPIPE of a closed connection into an error return.
  if (n < 0 && errno == ENOTSOCK) n = write(fd, buf, k);
  if (n > 0) {
    std::lock_guard<std::mutex> g(m_);
    tx_.drop(std::size_t(n));
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

void PolledLine::report_pins(byte pins) {
  if (host_) host_->line_status(pins);
}

// ----------------------------------------------------------------- termios

namespace {

speed_t speed_code(unsigned baud) {
  static const struct {
    unsigned baud;
    speed_t code;
  } table[] = {{50, B50},       {75, B75},       {110, B110},     {134, B134},
               {150, B150},     {200, B200},     {300, B300},     {600, B600},
               {1200, B1200},   {1800, B1800},   {2400, B2400},   {4800, B4800},
               {9600, B9600},   {19200, B19200}, {38400, B38400}, {57600, B57600},
               {115200, B115200}};
  // The table must stay in rising order, because the last entry not above baud wins: 14400 gives
  // B9600. A rate under 50 stays at B50.
  speed_t code = B50;
  for (const auto& e : table) {
    if (e.baud <= baud) code = e.code;  // the nearest standard speed below
  }
  return code;
}

void set_nonblocking(int fd) {
  int fl = fcntl(fd, F_GETFL);
  fcntl(fd, F_SETFL, fl | O_NONBLOCK);
}

}  // namespace

// Starts from the current settings, makes them raw so bytes pass unaltered, then lays the UART's
// framing on top. Returns false if the settings cannot be read or set.
bool apply_termios(int fd, const LineParams& p) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CMSPAR);
  static const tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
  // The clamp keeps the index inside sizes; 7 data bits give index 2, CS7.
  t.c_cflag |= sizes[std::clamp(p.data_bits, 5, 8) - 5];
  switch (p.parity) {
    case 'O': t.c_cflag |= PARENB | PARODD; break;
    case 'E': t.c_cflag |= PARENB; break;
    // CMSPAR makes the parity bit constant: with PARODD it is mark, without it space.
    case 'M': t.c_cflag |= PARENB | PARODD | CMSPAR; break;
    case 'S': t.c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (p.stop_bits == 2) t.c_cflag |= CSTOPB;
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed_code(p.baud));
  cfsetospeed(&t, speed_code(p.baud));
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

namespace {

// ------------------------------------------------------------------- pty

// A pseudo-terminal for another program. We keep the slave side open
// ourselves, so the master never reports a hang-up while no one is attached
// and the other program may come and go.
class PtyLine : public PolledLine {
 public:
  PtyLine(int master, int slave, std::string path)
      : PolledLine(true), master_(master), slave_(slave), path_(std::move(path)) {}
  // The thread must be joined before the descriptors close, or it could poll a number that has
  // been reused.
  ~PtyLine() override {
    stop();
    close(master_);
    close(slave_);
  }
  void attach(LineHost* host) override {
    std::fprintf(stderr, "pc: %s is the pseudo-terminal %s\n", host->port_name(),
                 path_.c_str());
    PolledLine::attach(host);
  }
  std::string describe() const override { return "pty " + path_; }

 private:
  void loop() override {
    report_pins(kMsrCts | kMsrDsr | kMsrDcd);
    LineParams applied{};
    // A baud of 0 differs from the default 9600, so the first pass sets the termios even when the
    // parameters are still the defaults.
    applied.baud = 0;
    while (!stopping()) {
      LineParams p = params();
      if (!(p == applied)) {
        apply_termios(slave_, p);
        applied = p;
      }
      pollfd fds[2] = {{wake_fd(), POLLIN, 0}, {master_, 0, 0}};
      // With a full ring POLLIN is left out; otherwise poll() would return at once, again and
      // again, for data that cannot be taken. POLLOUT is likewise asked for only when there are
      // bytes to send.
      if (rx_room() > 0) fds[1].events |= POLLIN;
      if (tx_pending()) fds[1].events |= POLLOUT;
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) drain_wake();
      if (fds[1].revents & POLLIN) read_into_rx(master_);
      if (fds[1].revents & POLLOUT) write_from_tx(master_);
    }
  }

  int master_, slave_;
  std::string path_;
};

std::unique_ptr<Line> open_pty(std::string* error) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    *error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return nullptr;
  }
  char name[128];
  if (ptsname_r(master, name, sizeof name) != 0) {
    *error = "cannot name the pseudo-terminal";
    close(master);
    return nullptr;
  }
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    close(master);
    return nullptr;
  }
  LineParams p;
  apply_termios(slave, p);
  set_nonblocking(master);
  return std::make_unique<PtyLine>(master, slave, name);
}

// -------------------------------------------------------- tcp and listen

// Splits HOST:PORT at the last colon ([v6]:port allowed). False if malformed.
bool split_host_port(const std::string& s, std::string* host, std::string* port) {
  // "[::1]:23" gives host ::1 and port 23: the last colon is at index 5 and the brackets are
  // stripped. An empty host or port fails. The outputs are written before the port number is
  // checked, so use them only on true.
  std::size_t c = s.rfind(':');
  if (c == std::string::npos || c == 0 || c + 1 >= s.size()) return false;
  *host = s.substr(0, c);
  *port = s.substr(c + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  char* end = nullptr;
  long n = std::strtol(port->c_str(), &end, 10);
  return *end == '\0' && n > 0 && n < 65536;
}

// A TCP peer on the other end of the cable. DTR is the connection: raising
// it connects (again), dropping it closes. Carrier and DSR follow it.
class TcpLine : public PolledLine {
 public:
  TcpLine(std::string host, std::string port)
      : PolledLine(true), host_name_(std::move(host)), port_(std::move(port)) {}
  ~TcpLine() override {
    stop();
    if (sock_ >= 0) close(sock_);
  }
  std::string describe() const override { return "tcp " + host_name_ + ":" + port_; }

 private:
  void loop() override {
    report_pins(0);
    bool was_dtr = false;
    unsigned seen_drops = 0;
    while (!stopping()) {
      bool dtr;
      unsigned drops;
      control(&dtr, nullptr, &drops);
      // A counted drop closes the connection even if DTR is high again by now; clearing was_dtr
      // then lets the next test see a rise and connect anew.
      if (drops != seen_drops) {
        seen_drops = drops;
        hang_up("DTR dropped");
        was_dtr = false;
      }
      // Connects on the rise only, so after a failed connect or a close by the peer the line stays
      // down until the program drops and raises DTR.
      if (dtr && !was_dtr && sock_ < 0) start_connect();
      was_dtr = dtr;
      if (sock_ < 0) tx_clear();  // nobody there to hear it

      // poll() skips a negative descriptor, so without a socket only the wake event counts.
      pollfd fds[2] = {{wake_fd(), POLLIN, 0}, {sock_, 0, 0}};
      if (sock_ >= 0) {
        if (connecting_) {
          fds[1].events = POLLOUT;
        } else {
          if (rx_room() > 0) fds[1].events |= POLLIN;
          if (tx_pending()) fds[1].events |= POLLOUT;
        }
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) drain_wake();
      if (sock_ < 0) continue;
      if (connecting_) {
        if (fds[1].revents) finish_connect();
        continue;
      }
      // POLLHUP and POLLERR go through the read as well, so bytes that came before a close are
      // delivered before read() returns 0.
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_into_rx(sock_)) {
        hang_up("closed by the peer");
        continue;
      }
      if ((fds[1].revents & POLLOUT) && !write_from_tx(sock_)) hang_up("write failed");
    }
  }

  void start_connect() {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (getaddrinfo(host_name_.c_str(), port_.c_str(), &hints, &res) != 0 || !res) {
      tracef(Trace::Uart, "%s tcp: cannot resolve %s", port(), host_name_.c_str());
      return;
    }
    sock_ = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (sock_ >= 0) {
      // EINPROGRESS is the usual answer and leaves connecting_ set; the loop then waits for
      // writability and finish_connect() reads the outcome. A connect that succeeds at once goes
      // straight to connected(). Only the first address from getaddrinfo() is tried.
      int r = connect(sock_, res->ai_addr, res->ai_addrlen);
      connecting_ = r != 0;
      if (r != 0 && errno != EINPROGRESS) {
        tracef(Trace::Uart, "%s tcp: connect: %s", port(), std::strerror(errno));
        close(sock_);
        sock_ = -1;
      } else if (r == 0) {
        connected();
      }
    }
    freeaddrinfo(res);
  }

  void finish_connect() {
    int err = 0;
    socklen_t len = sizeof err;
    getsockopt(sock_, SOL_SOCKET, SO_ERROR, &err, &len);
    connecting_ = false;
    if (err != 0) {
      tracef(Trace::Uart, "%s tcp: connect %s:%s: %s", port(), host_name_.c_str(),
             port_.c_str(), std::strerror(err));
      close(sock_);
      sock_ = -1;
      return;
    }
    connected();
  }

  void connected() {
    int one = 1;
    setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tracef(Trace::Uart, "%s tcp: connected to %s:%s", port(), host_name_.c_str(),
           port_.c_str());
    report_pins(kMsrCts | kMsrDsr | kMsrDcd);
  }

  void hang_up(const char* why) {
    if (sock_ < 0) return;
    tracef(Trace::Uart, "%s tcp: %s", port(), why);
    close(sock_);
    sock_ = -1;
    connecting_ = false;
    // Unsent bytes go with the connection, so the next one does not start with them.
    tx_clear();
    report_pins(0);
  }

  std::string host_name_, port_;
  int sock_ = -1;
  bool connecting_ = false;
};

// Waits for one TCP peer at a time on a local port; a second caller while
// one is connected is turned away. Dropping DTR closes the connection.
class ListenLine : public PolledLine {
 public:
  ListenLine(int listener, std::string where)
      : PolledLine(true), listener_(listener), where_(std::move(where)) {}
  ~ListenLine() override {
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
    unsigned seen_drops = 0;
    while (!stopping()) {
      unsigned drops;
      control(nullptr, nullptr, &drops);
      // Only a drop since the last pass hangs up. The DTR level itself is not looked at, so a
      // caller is accepted even while DTR is low.
      if (drops != seen_drops) {
        seen_drops = drops;
        hang_up("DTR dropped");
      }
      if (peer_ < 0) tx_clear();
      pollfd fds[3] = {{wake_fd(), POLLIN, 0}, {listener_, POLLIN, 0}, {peer_, 0, 0}};
      if (peer_ >= 0) {
        if (rx_room() > 0) fds[2].events |= POLLIN;
        if (tx_pending()) fds[2].events |= POLLOUT;
      }
      if (poll(fds, 3, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) drain_wake();
      if (fds[1].revents & POLLIN) accept_one();
      if (peer_ < 0) continue;
      // A peer accepted in this pass was polled as -1, so its revents are 0 and its first data
      // waits for the next pass.
      if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) && !read_into_rx(peer_)) {
        hang_up("closed by the peer");
        continue;
      }
      if ((fds[2].revents & POLLOUT) && !write_from_tx(peer_)) hang_up("write failed");
    }
  }

  void accept_one() {
    int s = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return;
    // A caller is accepted even when the line is busy, since one left in the queue would keep the
    // listener readable and make poll() return at once every time.
    if (peer_ >= 0) {
      close(s);  // the line is busy
      tracef(Trace::Uart, "%s listen: second caller turned away", port());
      return;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    peer_ = s;
    tracef(Trace::Uart, "%s listen: peer connected", port());
    report_pins(kMsrCts | kMsrDsr | kMsrDcd);
  }

  void hang_up(const char* why) {
    if (peer_ < 0) return;
    tracef(Trace::Uart, "%s listen: %s", port(), why);
    close(peer_);
    peer_ = -1;
    tx_clear();
    report_pins(0);
  }

  int listener_;
  int peer_ = -1;
  std::string where_;
};

std::unique_ptr<Line> open_listen(const std::string& where, std::string* error) {
  // A bare port listens on the loopback address only; naming ADDR is how a peer on another machine
  // can get in.
  std::string host = "127.0.0.1", portstr = where;
  if (where.find(':') != std::string::npos && !split_host_port(where, &host, &portstr)) {
    *error = "listen wants [ADDR:]PORT";
    return nullptr;
  }
  char* end = nullptr;
  long port = std::strtol(portstr.c_str(), &end, 10);
  // An empty string parses as 0 with *end at the terminator, hence the separate test.
  if (portstr.empty() || *end != '\0' || port < 0 || port > 65535) {
    *error = "listen wants [ADDR:]PORT";
    return nullptr;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), portstr.c_str(), &hints, &res) != 0 || !res) {
    *error = "listen: " + host + " is not a numeric address";
    return nullptr;
  }
  int s = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  if (s >= 0) setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (s < 0 || bind(s, res->ai_addr, res->ai_addrlen) != 0 || listen(s, 4) != 0) {
    *error = "listen " + host + ":" + portstr + ": " + std::strerror(errno);
    if (s >= 0) close(s);
    freeaddrinfo(res);
    return nullptr;
  }
  freeaddrinfo(res);
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Read back from the socket because port 0 lets the kernel choose; the message from attach()
  // then shows the real port.
  getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
  char addr[INET6_ADDRSTRLEN] = "?";
  unsigned bound = 0;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, addr, sizeof addr);
    bound = ntohs(a->sin_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, addr, sizeof addr);
    bound = ntohs(a->sin6_port);
  }
  return std::make_unique<ListenLine>(s, std::string(addr) + ":" + std::to_string(bound));
}

// --------------------------------------------------------------- device

// A host serial device: speed and framing from the UART, DTR and RTS out
// through the modem-control ioctls, CTS/DSR/RI/DCD read back into MSR.
class DeviceLine : public PolledLine {
 public:
  // The false means received bytes are not held back while RTS is low, as RTS is passed on to the
  // device itself.
  DeviceLine(int fd, std::string path) : PolledLine(false), fd_(fd), path_(std::move(path)) {}
  ~DeviceLine() override {
    stop();
    close(fd_);
  }
  std::string describe() const override { return "device " + path_; }

 private:
  void loop() override {
    LineParams applied{};
    applied.baud = 0;
    bool last_dtr = false, last_rts = false, first = true;
    bool modem_lines = true;
    while (!stopping()) {
      LineParams p = params();
      if (!(p == applied)) {
        if (!apply_termios(fd_, p))
          tracef(Trace::Uart, "%s %s: termios: %s", port(), path_.c_str(), std::strerror(errno));
        applied = p;
      }
      bool dtr, rts;
      control(&dtr, &rts, nullptr);
      if (modem_lines && (first || dtr != last_dtr || rts != last_rts)) {
        int bits = TIOCM_DTR;
        ioctl(fd_, dtr ? TIOCMBIS : TIOCMBIC, &bits);
        bits = TIOCM_RTS;
        ioctl(fd_, rts ? TIOCMBIS : TIOCMBIC, &bits);
        last_dtr = dtr;
        last_rts = rts;
      }
      int status = 0;
      // These pins stand when the tty has no modem lines, so a program waiting for CTS, DSR or
      // carrier can go on.
      byte pins = kMsrCts | kMsrDsr | kMsrDcd;
      if (modem_lines && ioctl(fd_, TIOCMGET, &status) == 0) {
        pins = 0;
        if (status & TIOCM_CTS) pins |= kMsrCts;
        if (status & TIOCM_DSR) pins |= kMsrDsr;
        if (status & TIOCM_RI) pins |= kMsrRi;
        if (status & TIOCM_CD) pins |= kMsrDcd;
      } else {
        // The flag is not set back, so after one failed TIOCMGET the loop stops using the modem
        // ioctls and polls without the 100 ms limit.
        modem_lines = false;  // a tty without modem lines (a pty slave)
      }
      report_pins(pins);
      first = false;

      pollfd fds[2] = {{wake_fd(), POLLIN, 0}, {fd_, 0, 0}};
      if (rx_room() > 0) fds[1].events |= POLLIN;
      if (tx_pending()) fds[1].events |= POLLOUT;
      // The status pins have no event to wait on: look again every 100 ms.
      if (poll(fds, 2, modem_lines ? 100 : -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) drain_wake();
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!read_into_rx(fd_) || (fds[1].revents & POLLHUP)) {
          // The other end went away (a pty whose master closed): do not spin.
          pollfd w = {wake_fd(), POLLIN, 0};
          // The pause watches the wake descriptor, so stop() or a changed setting ends it early;
          // the wake is left undrained for the next poll().
          poll(&w, 1, 100);
        }
      }
      if (fds[1].revents & POLLOUT) write_from_tx(fd_);
    }
  }

  int fd_;
  std::string path_;
};

std::unique_ptr<Line> open_device(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!isatty(fd)) {
    *error = path + " is not a serial device";
    close(fd);
    return nullptr;
  }
  return std::make_unique<DeviceLine>(fd, path);
}

// Splits at commas, then each entry at its first '=': "555-1234=host:23" gives number 5551234 and
// target host:23. Only the digits of the number are kept, and an entry whose number has none is
// dropped without a message. Duplicates stay, in order; a null string gives an empty book.
std::vector<std::pair<std::string, std::string>> parse_book(const char* s) {
  std::vector<std::pair<std::string, std::string>> book;
  if (!s) return book;
  std::string v(s);
  std::size_t pos = 0;
  while (pos < v.size()) {
    std::size_t end = v.find(',', pos);
    if (end == std::string::npos) end = v.size();
    std::string e = v.substr(pos, end - pos);
    std::size_t eq = e.find('=');
    if (eq != std::string::npos) {
      std::string number;
      for (char c : e.substr(0, eq))
        if (c >= '0' && c <= '9') number += c;
      if (!number.empty()) book.emplace_back(number, e.substr(eq + 1));
    } else if (!e.empty()) {
      std::fprintf(stderr, "pc: PC_MODEM_BOOK: '%s' is not NUMBER=HOST:PORT\n", e.c_str());
    }
    pos = end + 1;
  }
  return book;
}

}  // namespace

// Returns a line in every case: on failure *error holds the reason and a bare Line, which discards
// output and sends nothing, takes the place of the one asked for. error must not be null.
std::unique_ptr<Line> make_line(const std::string& setting, std::string* error) {
  std::unique_ptr<Line> line;
  error->clear();
  if (setting.empty() || setting == "none") {
    return std::make_unique<Line>();
  } else if (setting == "modem") {
    line = make_modem(parse_book(std::getenv("PC_MODEM_BOOK")));
  } else if (setting == "pty") {
    line = open_pty(error);
  } else if (setting.rfind("tcp:", 0) == 0) {
    std::string host, port;
    if (split_host_port(setting.substr(4), &host, &port)) {
      line = std::make_unique<TcpLine>(host, port);
    } else {
      *error = "tcp wants HOST:PORT";
    }
  } else if (setting.rfind("listen:", 0) == 0) {
    line = open_listen(setting.substr(7), error);
  } else if (setting[0] == '/') {
    line = open_device(setting, error);
  } else {
    *error = "'" + setting + "' is none, modem, pty, tcp:HOST:PORT, listen:[ADDR:]PORT or a device path";
  }
  if (!line) line = std::make_unique<Line>();
  return line;
}

// ---------------------------------------------------------------- UartBank

namespace {
const word kBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
const int kIrqs[4] = {4, 3, 4, 3};
}  // namespace

UartBank::UartBank(Machine& m, std::array<std::unique_ptr<Line>, 4> lines, UartChip chip,
                   bool fifo_at_reset)
    : machine_(m) {
  for (int i = 0; i < 4; ++i) {
    Uart::Config c;
    c.name = "COM" + std::to_string(i + 1);
    c.base = kBases[i];
    c.irq = kIrqs[i];
    c.chip = chip;
    c.fifo_at_reset = fifo_at_reset;
    uarts_[i] = std::make_unique<Uart>(c, std::move(lines[i]));
    uarts_[i]->set_irq_sink([this, i](bool high) { level(i, high); });
    machine_.ports().attach(kBases[i], 8, uarts_[i].get());
  }
}

// A setting that fails is reported and its port gets the bare line from make_line(), so one bad
// setting does not stop the other ports.
static std::array<std::unique_ptr<Line>, 4> lines_from(const UartBank::Settings& s) {
  std::array<std::unique_ptr<Line>, 4> lines;
  for (int i = 0; i < 4; ++i) {
    std::string error;
    lines[i] = make_line(s.lines[i], &error);
    if (!error.empty()) std::fprintf(stderr, "pc: PC_COM%d: %s\n", i + 1, error.c_str());
  }
  return lines;
}

UartBank::UartBank(Machine& m, const Settings& s)
    : UartBank(m, lines_from(s), s.chip, s.fifo_at_reset) {}

UartBank::~UartBank() {
  // Detached first, so that the port space is not left with a pointer to a destroyed UART.
  for (auto& u : uarts_) machine_.ports().detach(u.get());
  {
    std::lock_guard<std::mutex> g(m_);
    sink_ = nullptr;
  }
  // Destroyed here rather than with the members, because the callbacks use m_, levels_ and sink_,
  // which must still exist if a UART calls level() on its way out.
  for (auto& u : uarts_) u.reset();
}

void UartBank::set_irq_sink(std::function<void(int, bool)> sink) {
  std::lock_guard<std::mutex> g(m_);
  sink_ = std::move(sink);
  // Lines already high are replayed to the new sink, which would otherwise not hear of them until
  // their next edge.
  for (int irq : {3, 4}) {
    bool high = false;
    for (int i = 0; i < 4; ++i)
      if (kIrqs[i] == irq && levels_[i]) high = true;
    if (high && sink_) sink_(irq, true);
  }
}

// COM2 and COM4 share IRQ 3: if COM2 is high and COM4 rises, line_level() is true before and after
// and the sink hears nothing; it hears low only when both are down. Holding m_ across the sink
// call keeps the calls in the order of the changes.
void UartBank::level(int index, bool high) {
  std::lock_guard<std::mutex> g(m_);
  int irq = kIrqs[index];
  auto line_level = [&] {
    for (int i = 0; i < 4; ++i)
      if (kIrqs[i] == irq && levels_[i]) return true;
    return false;
  };
  bool before = line_level();
  levels_[index] = high;
  bool after = line_level();
  if (before != after && sink_) sink_(irq, after);
}

// An unset variable leaves the default in Settings. The PC_COM values are taken as they are and
// judged later by make_line(); an unknown PC_UART is reported and the default chip stays; a
// PC_UART_FIFO that is set to something other than 1 means off.
UartBank::Settings UartBank::from_environment() {
  Settings s;
  for (int i = 0; i < 4; ++i) {
    std::string name = "PC_COM" + std::to_string(i + 1);
    if (const char* v = std::getenv(name.c_str())) s.lines[i] = v;
  }
  if (const char* v = std::getenv("PC_UART")) {
    std::string c(v);
    if (c == "8250") s.chip = UartChip::U8250;
    else if (c == "16450") s.chip = UartChip::U16450;
    else if (c == "16550" || c.empty()) s.chip = UartChip::U16550;
    else std::fprintf(stderr, "pc: PC_UART: '%s' is 8250, 16450 or 16550\n", v);
  }
  if (const char* v = std::getenv("PC_UART_FIFO")) s.fifo_at_reset = std::string(v) == "1";
  return s;
}

}  // namespace pc
