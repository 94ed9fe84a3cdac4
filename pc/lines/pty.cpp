// PC_COMn=pty: a pseudo-terminal for another program to play the far end.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "backends.h"

namespace pc {

namespace {

// A pseudo-terminal for another program. We keep the slave side open
// ourselves, so the master never reports a hang-up while no one is attached
// and the other program may come and go.
class PtyLine : public PolledLine {
 public:
  PtyLine(int master, int slave, std::string path)
      : PolledLine(true), master_(master), slave_(slave), path_(std::move(path)) {}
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
    applied.baud = 0;
    while (!stopping()) {
      LineParams p = params();
      if (!(p == applied)) {
        apply_termios(slave_, p);
        applied = p;
      }
      pollfd fds[2] = {{wake_fd(), POLLIN, 0}, {master_, 0, 0}};
      int timeout = -1;
      if (rx_due(&timeout) && rx_room() > 0) fds[1].events |= POLLIN;
      if (tx_pending()) fds[1].events |= POLLOUT;
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents) drain_wake();
      if (fds[1].revents & POLLIN) read_into_rx(master_);
      if (fds[1].revents & POLLOUT) write_from_tx(master_);
    }
  }

  int master_, slave_;
  std::string path_;
};


}  // namespace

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

}  // namespace pc
