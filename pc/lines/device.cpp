// PC_COMn=/dev/...: a host serial device.
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backends.h"
#include "lines/modem_link.h"

namespace pc {

namespace {

// A host serial device: speed and framing from the UART, DTR and RTS out
// through the modem-control ioctls, CTS/DSR/RI/DCD read back into MSR.
//
// DTR and RTS stay as found until the program first writes MCR: the UART
// starts at power-on (MCR 0), and following that at once would drop the
// call a dialer left up before the program has had a chance to keep it.
//
// HUPCL is off while the line is open: otherwise the kernel drops DTR when
// the program ends, and a modem's call dies with the dialer that brought it
// up. At close it is put back as found, unless the program left DTR raised:
// setting it then would drop DTR on the close itself, so it stays off, as
// `stty -hupcl` leaves a line whose call should outlive its programs. A
// program that never wrote MCR leaves the device as it found it.
class DeviceLine : public PolledLine {
 public:
  DeviceLine(int fd, std::string path, bool hupcl_found, std::unique_ptr<ModemPins> pins,
             std::unique_ptr<modem_link::Use> use)
      : PolledLine(false),
        fd_(fd),
        path_(std::move(path)),
        hupcl_found_(hupcl_found),
        pins_(std::move(pins)),
        use_(std::move(use)) {}
  ~DeviceLine() override {
    stop();
    bool dtr = false;
    control(&dtr, nullptr, nullptr);
    termios t{};
    if (hupcl_found_ && !dtr && tcgetattr(fd_, &t) == 0) {
      t.c_cflag |= HUPCL;
      tcsetattr(fd_, TCSANOW, &t);
    }
    close(fd_);
  }
  std::string describe() const override { return "device " + path_; }

 private:
  void loop() override {
    LineParams applied{};
    applied.baud = 0;
    bool last_dtr = false, last_rts = false, applied_control = false;
    bool modem_lines = true;
    bool termios_failed = false;
    bool gone = false;  // said once until it answers again
    while (!stopping()) {
      LineParams p = params();
      if (!(p == applied)) {
        if (!apply_termios(fd_, p) && !termios_failed) {
          say("%s: cannot set speed and framing: %s", path_.c_str(), std::strerror(errno));
          termios_failed = true;
        }
        applied = p;
      }
      bool dtr, rts;
      bool told = control(&dtr, &rts, nullptr);
      if (modem_lines && told && (!applied_control || dtr != last_dtr || rts != last_rts)) {
        pins_->set(fd_, TIOCM_DTR, dtr);
        pins_->set(fd_, TIOCM_RTS, rts);
        last_dtr = dtr;
        last_rts = rts;
        applied_control = true;
      }
      int status = 0;
      // A device that stopped answering (gone, at its end) has no carrier.
      byte pins = gone ? 0 : kMsrCts | kMsrDsr | kMsrDcd;
      if (!gone && modem_lines && pins_->get(fd_, &status)) {
        pins = 0;
        if (status & TIOCM_CTS) pins |= kMsrCts;
        if (status & TIOCM_DSR) pins |= kMsrDsr;
        if (status & TIOCM_RI) pins |= kMsrRi;
        if (status & TIOCM_CD) pins |= kMsrDcd;
      } else if (!gone) {
        modem_lines = false;  // a tty without modem lines (a pty slave)
      }
      report_pins(pins);

      pollfd fds[2] = {{wake_fd(), POLLIN, 0}, {fd_, 0, 0}};
      // The status pins have no event to wait on: look again every 100 ms.
      int timeout = modem_lines ? 100 : -1;
      if (rx_due(&timeout) && rx_room() > 0) fds[1].events |= POLLIN;
      if (tx_pending()) fds[1].events |= POLLOUT;
      if (poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents) drain_wake();
      if (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) {
        if (!read_into_rx(fd_) || (fds[1].revents & POLLHUP)) {
          // The other end went away (a pty whose master closed): do not spin.
          if (!gone) say("%s: the device stopped answering", path_.c_str());
          if (!gone) report_pins(0);
          gone = true;
          tx_clear();  // nothing hears it: the UART must not wait for it
          pollfd w = {wake_fd(), POLLIN, 0};
          poll(&w, 1, 100);
        } else {
          gone = false;
        }
      }
      if (fds[1].revents & POLLOUT) write_from_tx(fd_);
    }
  }

  int fd_;
  std::string path_;
  bool hupcl_found_;
  std::unique_ptr<ModemPins> pins_;
  std::unique_ptr<modem_link::Use> use_;  // a modem's terminal: ours until closed
};

}  // namespace

bool ModemPins::get(int fd, int* bits) { return ioctl(fd, TIOCMGET, bits) == 0; }

void ModemPins::set(int fd, int bits, bool on) { ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &bits); }

std::unique_ptr<Line> open_device(const std::string& path, std::string* error,
                                  std::unique_ptr<ModemPins> pins) {
  // A `modem PATH` link: only while its modem runs, and one program at a time.
  auto use = std::make_unique<modem_link::Use>();
  if (!use->take(path, error)) return nullptr;
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = path + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!use->confirm(fd, error)) {
    close(fd);
    return nullptr;
  }
  if (!isatty(fd)) {
    *error = path + " is not a serial device";
    close(fd);
    return nullptr;
  }
  termios t{};
  bool hupcl = tcgetattr(fd, &t) == 0 && (t.c_cflag & HUPCL);
  if (hupcl) {
    t.c_cflag &= ~tcflag_t(HUPCL);
    tcsetattr(fd, TCSANOW, &t);
  }
  if (!pins) pins = std::make_unique<ModemPins>();
  return std::make_unique<DeviceLine>(fd, path, hupcl, std::move(pins), std::move(use));
}

}  // namespace pc
