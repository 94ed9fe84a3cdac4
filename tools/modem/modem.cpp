// modem PATH: the PC's built-in Hayes modem as a process of its own. It sits
// on a pseudo-terminal whose other side is linked at PATH, so programs reach
// it as a serial device (PC_COMn=PATH) and its call outlives each of them:
// MODEMRUN dials and ends, the next program uses the call. The call ends
// with ATH (after the +++ escape), with the far end, or with the modem
// (SIGTERM, SIGINT, SIGHUP). With PC_MODEM_LISTEN, a TCP connection there
// is a call coming in, answered with ATA or S0.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "boot.h"
#include "lines/backends.h"
#include "lines/modem_link.h"
#include "trace.h"
#include "uart_lines.h"
#include "tool_args.h"

namespace {

// A descriptor closed with its owner.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The pseudo-terminal and its link at PATH, claimed for as long as the
// modem runs (PATH.lock) and removed again when it goes.
class LinkedPty {
 public:
  bool open(const std::string& path, std::string* error) {
    claim_ = pc::modem_link::Claim::take(path, error);
    if (!claim_) return false;
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    char name[128];
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0 ||
        ptsname_r(master_, name, sizeof name) != 0) {
      *error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
      return false;
    }
    name_ = name;
    // Held open ourselves, so the terminal stays while programs come and go.
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    // Only its owner may type into it: devpts often hands it out as 620,
    // group tty.
    if (slave_ < 0 || fchmod(slave_, 0600) != 0) {
      *error = name_ + ": " + std::strerror(errno);
      return false;
    }
    // Raw until a program sets it: no echo back into the call meanwhile.
    pc::apply_termios(slave_, pc::LineParams{});
    return claim_->publish(name_, error);
  }
  ~LinkedPty() {
    claim_.reset();  // PATH goes before the terminal does
    if (slave_ >= 0) close(slave_);
    if (master_ >= 0) close(master_);
  }
  int master() const { return master_; }
  const std::string& name() const { return name_; }

 private:
  std::unique_ptr<pc::modem_link::Claim> claim_;
  int master_ = -1, slave_ = -1;
  std::string name_;
};

// What the modem tells its host: bytes ready, or room again after it was
// full (a poke at the main loop either way).
class Host : public pc::LineHost {
 public:
  Host(int wake, std::string name) : wake_(wake), name_(std::move(name)) {}
  void line_ready() override { poke(); }
  void line_writable() override { poke(); }
  void line_status(byte) override {}
  const char* port_name() const override { return name_.c_str(); }

 private:
  void poke() {
    std::uint64_t one = 1;
    ssize_t r = write(wake_, &one, sizeof one);
    (void)r;
  }
  int wake_;
  std::string name_;
};

// The speed a program set on its side, so CONNECT reports it as the built-in
// modem reports the UART's.
pc::LineParams params_of(int fd) {
  pc::LineParams p;
  termios t{};
  if (tcgetattr(fd, &t) != 0) return p;
  static const struct {
    speed_t code;
    unsigned baud;
  } speeds[] = {{B300, 300},     {B1200, 1200},   {B2400, 2400},   {B4800, 4800},
                {B9600, 9600},   {B19200, 19200}, {B38400, 38400}, {B57600, 57600},
                {B115200, 115200}};
  for (const auto& s : speeds)
    if (cfgetospeed(&t) == s.code) p.baud = s.baud;
  return p;
}

int run(const std::string& path) {
  // Settings it cannot use stop it before it starts, as they stop the PC.
  std::string why;
  const char* book_text = std::getenv("PC_MODEM_BOOK");
  auto book = pc::parse_modem_book(book_text, &why);
  std::string fault = pc::trace_setting_fault();
  if (fault.empty() && !why.empty())
    fault = pc::setting_fault(
        "PC_MODEM_BOOK", book_text,
        "NUMBER=HOST:PORT or NUMBER=exec:COMMAND entries, comma-separated; " + why);
  const char* listen = std::getenv("PC_MODEM_LISTEN");
  std::string listen_host, listen_port;
  if (fault.empty() && listen && !pc::split_listen_address(listen, &listen_host, &listen_port))
    fault = pc::setting_fault("PC_MODEM_LISTEN", listen,
                              "[ADDR:]PORT with a numeric ADDR and a port 0..65535");
  const char* telnet = std::getenv("PC_MODEM_TELNET");
  if (fault.empty() && telnet && std::string(telnet) != "0" && std::string(telnet) != "1")
    fault = pc::setting_fault("PC_MODEM_TELNET", telnet, "0 or 1");
  if (!fault.empty()) pc::refuse_setting(fault);

  // Ending signals arrive on a descriptor; the line's threads block them.
  sigset_t ending;
  sigemptyset(&ending);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, s);
  sigprocmask(SIG_BLOCK, &ending, nullptr);
  signal(SIGPIPE, SIG_IGN);
  Fd sigfd(signalfd(-1, &ending, SFD_CLOEXEC));
  Fd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));

  LinkedPty pty;
  std::string error;
  if (sigfd.get() < 0 || wake.get() < 0 || !pty.open(path, &error)) {
    std::fprintf(stderr, "modem: %s\n", error.empty() ? std::strerror(errno) : error.c_str());
    return 1;
  }
  Host host(wake.get(), path);
  std::unique_ptr<pc::Line> modem = pc::make_modem(std::move(book), listen ? listen : "", &error,
                                                   telnet && std::string(telnet) == "1");
  if (!error.empty()) {
    std::fprintf(stderr, "modem: %s\n", error.c_str());
    return 1;
  }
  modem->attach(&host);
  pc::LineParams params = params_of(pty.master());
  modem->set_params(params);
  modem->set_control(true, true);  // a terminal has no DTR to drop
  std::fprintf(stderr, "modem: %s is %s\n", path.c_str(), pty.name().c_str());

  byte out[4096];  // from the modem, not yet taken by the terminal
  std::size_t out_len = 0, out_pos = 0;
  bool more = true;  // the modem may hold bytes we have not asked for
  for (;;) {
    if (out_pos == out_len && more) {
      out_pos = out_len = 0;
      byte b;
      while (out_len < sizeof out && modem->take(b)) out[out_len++] = b;
      more = out_len == sizeof out;
    }
    if (out_pos < out_len) {
      ssize_t n = write(pty.master(), out + out_pos, out_len - out_pos);
      if (n > 0) out_pos += std::size_t(n);
      if (out_pos == out_len) continue;  // take the next batch at once
    }
    std::size_t room = modem->room();
    pollfd fds[3] = {{sigfd.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {pty.master(), 0, 0}};
    if (room > 0) fds[2].events |= POLLIN;
    if (out_pos < out_len) fds[2].events |= POLLOUT;
    // A full modem pokes `wake` once it has drained some.
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) {
      std::uint64_t v;
      ssize_t r = read(wake.get(), &v, sizeof v);
      (void)r;
      more = true;
    }
    if (fds[2].revents & POLLIN) {
      pc::LineParams now = params_of(pty.master());
      if (!(now == params)) {
        params = now;
        modem->set_params(params);
      }
      byte in[4096];
      ssize_t n = read(pty.master(), in, std::min(room, sizeof in));
      for (ssize_t i = 0; i < n; ++i) modem->put(in[i]);
    }
  }
  modem.reset();  // hangs up: the far end closed, a program of the book ended
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  static const char* usage =
      "usage: modem PATH\n"
      "       modem --help | --version\n"
      "  the built-in Hayes modem on a pseudo-terminal linked at PATH;\n"
      "  programs reach it with PC_COMn=PATH, dial numbers from PC_MODEM_BOOK\n"
      "  (NUMBER=HOST:PORT or NUMBER=exec:COMMAND) or ATDT HOST:PORT;\n"
      "  with PC_MODEM_LISTEN=[ADDR:]PORT a TCP caller there rings it;\n"
      "  PC_MODEM_TELNET=1 speaks telnet to the calls' network side.\n"
      "  One program at a time has its terminal; PATH.lock beside PATH says\n"
      "  whose it is. SIGTERM or CTRL-C ends it and removes both.\n";
  tools::Call call = tools::call_of(argc, argv, "modem", usage);
  if (call != tools::Call::Run) return tools::status(call);
  return run(argv[1]);
}
