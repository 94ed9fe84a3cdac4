// PC_COMn=tcp:HOST:PORT: a TCP peer on the other end of the cable.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backends.h"
#include "trace.h"

namespace pc {

// Splits at the last colon, so a bracketed IPv6 address keeps its own: "[::1]:23" gives "::1" and
// "23". min_port sets the lowest port accepted. On false, *host and *port may already have been
// overwritten.
bool split_host_port(const std::string& s, std::string* host, std::string* port,
                     long min_port) {
  std::size_t c = s.rfind(':');
  if (c == std::string::npos || c == 0 || c + 1 >= s.size()) return false;
  *host = s.substr(0, c);
  *port = s.substr(c + 1);
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']')
    *host = host->substr(1, host->size() - 2);
  // Five digits at most keep strtol from overflowing, and the digit check refuses the signs and
  // spaces it would accept. "70000" passes both and fails the range.
  if (host->empty() || port->size() > 5) return false;
  for (char d : *port)
    if (d < '0' || d > '9') return false;
  long n = std::strtol(port->c_str(), nullptr, 10);
  return n >= min_port && n < 65536;
}

TcpAddresses::~TcpAddresses() {
  if (list_ != nullptr) freeaddrinfo(list_);
}

// Starts afresh on each call, dropping the old list and its recorded errors, so one object serves
// repeated connections.
bool TcpAddresses::resolve(const std::string& host, const std::string& port) {
  if (list_ != nullptr) freeaddrinfo(list_);
  list_ = nullptr;
  next_ = nullptr;
  err_ = 0;
  refused_ = false;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &list_) != 0 || list_ == nullptr) {
    list_ = nullptr;
    return false;
  }
  next_ = list_;
  return true;
}

// Returns a socket the caller must close, or -1 when the addresses have run out; error() then
// tells the last failure. next_ moves past the address in use, so calling again after a late
// failure tries the following one.
int TcpAddresses::connect_next(bool* at_once) {
  *at_once = false;
  for (; next_ != nullptr; next_ = next_->ai_next) {
    int s = socket(next_->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) {
      failed(errno);
      continue;
    }
    int r = connect(s, next_->ai_addr, next_->ai_addrlen);
    // EINPROGRESS is the normal answer of a non-blocking connect; the outcome is known only when
    // the socket turns writable.
    if (r == 0 || errno == EINPROGRESS) {
      *at_once = r == 0;
      next_ = next_->ai_next;
      return s;
    }
    failed(errno);
    close(s);
  }
  return -1;
}

void TcpAddresses::failed(int err) {
  err_ = err;
  // Stays set until the next resolve(), even if a later address fails for another reason.
  if (err == ECONNREFUSED) refused_ = true;
}

namespace {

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
      // Handled before the connect test: a drop and rise since the last pass closes the old
      // connection, and clearing was_dtr lets the same pass dial again.
      if (drops != seen_drops) {
        seen_drops = drops;
        hang_up("DTR dropped");
        was_dtr = false;
      }
      // Only a rising DTR dials. After a failed attempt or a close by the peer, nothing is retried
      // until DTR has dropped and risen.
      if (dtr && !was_dtr && sock_ < 0) start_connect();
      was_dtr = dtr;
      if (sock_ < 0) tx_clear();  // nobody there to hear it

      // poll skips a negative descriptor, so without a connection only the wake event counts.
      pollfd fds[2] = {{wake_fd(), POLLIN, 0}, {sock_, 0, 0}};
      if (sock_ >= 0) {
        if (connecting_) {
          fds[1].events = POLLOUT;
        } else {
          if (rx_room() > 0) fds[1].events |= POLLIN;
          if (tx_pending()) fds[1].events |= POLLOUT;
          // poll reports hang-ups and errors even when no events are asked for, so a closed peer
          // would make this loop spin while the ring is full.
          if (fds[1].events == 0) fds[1].fd = -1;  // a hang-up waits for room too
        }
      }
      if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) drain_wake();
      if (sock_ < 0) continue;
      if (connecting_) {
        if (fds[1].revents) finish_connect();
        continue;
      }
      // A hang-up also goes through the read, so data the peer sent before closing is delivered
      // before the read returns 0.
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !read_into_rx(sock_)) {
        hang_up("closed by the peer");
        continue;
      }
      if ((fds[1].revents & POLLOUT) && !write_from_tx(sock_)) {
        say("tcp:%s:%s: %s", host_name_.c_str(), port_.c_str(), std::strerror(errno));
        hang_up("write failed");
      }
    }
  }

  void start_connect() {
    if (!addresses_.resolve(host_name_, port_)) {
      say("tcp:%s:%s: cannot resolve %s", host_name_.c_str(), port_.c_str(), host_name_.c_str());
      return;
    }
    connect_next();
  }

  // Also the retry path: finish_connect() comes back here for the next address, without resolving
  // again.
  void connect_next() {
    bool at_once = false;
    sock_ = addresses_.connect_next(&at_once);
    connecting_ = sock_ >= 0 && !at_once;
    if (sock_ < 0) {
      say("tcp:%s:%s: %s", host_name_.c_str(), port_.c_str(), std::strerror(addresses_.error()));
    } else if (at_once) {
      connected();
    }
  }

  void finish_connect() {
    int err = 0;
    socklen_t len = sizeof err;
    // SO_ERROR holds the result of the connect that was in progress; writability alone does not
    // mean success.
    getsockopt(sock_, SOL_SOCKET, SO_ERROR, &err, &len);
    connecting_ = false;
    if (err != 0) {
      close(sock_);
      sock_ = -1;
      addresses_.failed(err);
      connect_next();
      return;
    }
    connected();
  }

  void connected() {
    int one = 1;
    // Sends single typed characters at once instead of gathering them into larger segments.
    setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tracef(Trace::Uart, "%s tcp: connected to %s:%s", port(), host_name_.c_str(),
           port_.c_str());
    report_pins(kMsrCts | kMsrDsr | kMsrDcd);
  }

  // Does nothing without a connection. Unsent output is cleared so that it cannot reach the next
  // peer, and the pins fall to show the loss of carrier.
  void hang_up(const char* why) {
    if (sock_ < 0) return;
    tracef(Trace::Uart, "%s tcp: %s", port(), why);
    close(sock_);
    sock_ = -1;
    connecting_ = false;
    tx_clear();
    report_pins(0);
  }

  std::string host_name_, port_;
  TcpAddresses addresses_;
  // Used by the I/O thread alone; the destructor touches it only after stop() has joined that
  // thread.
  int sock_ = -1;
  bool connecting_ = false;
};

}  // namespace

std::unique_ptr<Line> open_tcp(const std::string& host, const std::string& port) {
  return std::make_unique<TcpLine>(host, port);
}

}  // namespace pc
