// The built-in Hayes modem: AT commands in command state, ATD dials a TCP
// connection (host:port, or a number from the phone book), data passes
// through while online, "+++" with guard time returns to command state, and
// DTR drop or the far end closing hangs up. A book number may name
// exec:COMMAND instead: the call is then that program on a pseudo-terminal.
// With a listening socket, a TCP connection to it is a call coming in: it
// rings (RING, and RI on the UART) until ATA or S0 answers it.
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cctype>
#include <cstring>

#include "modem.h"
#include "telnet.h"
#include "trace.h"
#include "backends.h"

namespace pc {

namespace {

using Clock = std::chrono::steady_clock;

// Ending: the far end has gone; what it sent before still goes to the UART,
// then the carrier drops and NO CARRIER follows the last byte.
enum class Mode { Command, Dialing, Online, OnlineCommand, Ending };

enum Result { kOk = 0, kConnect = 1, kRing = 2, kNoCarrier = 3, kError = 4, kBusy = 7 };

// The usual ring cadence: two seconds on, four off.
constexpr std::chrono::seconds kRingOn{2}, kRingCycle{6};

class Modem : public PolledLine {
 public:
  // listener: a listening socket whose callers ring the modem (the modem's
  // to close), or -1; `where` is its address, for the user.
  Modem(std::vector<std::pair<std::string, std::string>> book, int listener, std::string where,
        bool telnet)
      : PolledLine(true), book_(std::move(book)), listener_(listener), where_(std::move(where)),
        telnet_wanted_(telnet) {
    reset_profile();
  }
  ~Modem() override {
    stop();
    close_call();
    if (caller_ >= 0) close(caller_);
    if (listener_ >= 0) close(listener_);
  }
  std::string describe() const override { return "modem"; }
  void attach(LineHost* host) override {
    if (listener_ >= 0)
      std::fprintf(stderr, "pc: %s modem answers calls on %s\n", host->port_name(), where_.c_str());
    PolledLine::attach(host);
  }

  // Command state with no I/O thread and no network (modem_command_session),
  // from power-on: no call, the stored profile, nothing typed yet.
  std::string type_offline(const byte* p, std::size_t n) {
    network_ = false;
    set_control(true, true);  // RTS on, so take() hands the answers over
    hang_up("session start");
    reset_profile();
    saw_a_ = in_line_ = false;
    line_.clear();
    last_line_.clear();
    {
      std::lock_guard<std::mutex> g(m_);
      rx_.clear();
      rx_more_.clear();
    }
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      command_byte(p[i]);
      if (mode() == Mode::Online) {  // a call came up: escape at once
        set_mode(Mode::OnlineCommand);
        result(kOk);
      }
      for (byte b; take(b);) out += char(b);
    }
    return out;
  }

  // Watches for the escape: guard time of silence, three escape characters
  // each within guard time of the last, then guard time of silence again.
  void put(byte b) override {
    Clock::time_point now = Clock::now();
    bool armed = false;
    {
      std::lock_guard<std::mutex> g(m_);
      if (mode_ == Mode::Online) {
        auto guard = guard_time_locked();
        bool quiet_before = now - last_put_ >= guard;
        if (b == s_[2] && plus_count_ < 3 && (plus_count_ == 0 ? quiet_before : !quiet_before)) {
          ++plus_count_;
          if (plus_count_ == 3) {
            escape_at_ = now + guard;
            armed = true;
          }
        } else {
          plus_count_ = 0;
        }
      }
      last_put_ = now;
    }
    PolledLine::put(b);
    if (armed) wake();
  }

 private:
  std::chrono::milliseconds guard_time_locked() const {
    return std::chrono::milliseconds(20 * s_[12]);  // S12 is in fiftieths
  }

  void reset_profile() {
    std::lock_guard<std::mutex> g(m_);
    static const byte defaults[16] = {0, 0, '+', 13, 10, 8, 2, 50, 2, 6, 14, 95, 50, 0, 0, 0};
    std::memcpy(s_, defaults, sizeof s_);
    echo_ = true;
    verbose_ = true;
    quiet_ = false;
  }

  // ------------------------------------------------------------ output

  void emit(const std::string& s) { deliver(reinterpret_cast<const byte*>(s.data()), s.size()); }

  unsigned dte_baud() {
    unsigned b = params().baud;
    return b ? b : 9600;
  }

  void result(int code) {
    if (quiet_) return;
    std::string cr(1, char(s_[3])), lf(1, char(s_[4]));
    unsigned baud = dte_baud();
    if (verbose_) {
      const char* text = "OK";
      switch (code) {
        case kOk: text = "OK"; break;
        case kConnect: text = "CONNECT"; break;
        case kRing: text = "RING"; break;
        case kNoCarrier: text = "NO CARRIER"; break;
        case kError: text = "ERROR"; break;
        case kBusy: text = "BUSY"; break;
      }
      std::string t = text;
      if (code == kConnect) t += " " + std::to_string(baud);
      emit(cr + lf + t + cr + lf);
    } else {
      int n = code;
      if (code == kConnect) {
        switch (baud) {
          case 1200: n = 5; break;
          case 2400: n = 10; break;
          case 4800: n = 11; break;
          case 9600: n = 12; break;
          case 19200: n = 16; break;
          default: n = 1; break;
        }
      }
      emit(std::to_string(n) + cr);
    }
    tracef(Trace::Uart, "%s modem: result %d", port(), code);
  }

  // ------------------------------------------------------- call control

  void set_mode(Mode m) {
    std::lock_guard<std::mutex> g(m_);
    mode_ = m;
    plus_count_ = 0;
    escape_at_ = Clock::time_point::max();
    last_put_ = Clock::now();
  }

  Mode mode() {
    std::lock_guard<std::mutex> g(m_);
    return mode_;
  }

  void hang_up(const char* why) {
    if (sock_ >= 0) {
      tracef(Trace::Uart, "%s modem: hang up (%s)", port(), why);
      close_call();
    }
    tx_clear();
    set_mode(Mode::Command);
    dcd_ = false;
    set_s1(0);
    update_pins();
  }

  void update_pins() {
    report_pins(byte(kMsrCts | kMsrDsr | (dcd_ ? kMsrDcd : 0) | (ri_ ? kMsrRi : 0)));
  }

  void set_s1(byte v) {
    std::lock_guard<std::mutex> g(m_);
    s_[1] = v;
  }

  // ------------------------------------------------------ calls coming in

  // A caller on the listening socket rings, unless the line is in use: then
  // the connection is closed at once, so the caller hears it is busy.
  void accept_caller() {
    int s = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s < 0) return;
    if (sock_ >= 0 || caller_ >= 0 || mode() != Mode::Command) {
      close(s);
      tracef(Trace::Uart, "%s modem: line in use, caller turned away", port());
      return;
    }
    tracef(Trace::Uart, "%s modem: a call is coming in", port());
    caller_ = s;
    set_s1(0);
    next_ring_ = Clock::now();
  }

  // The n-th ring: RING, RI on for its two seconds, and S0 may answer it.
  void ring(Clock::time_point now) {
    byte count, answer_on;
    {
      std::lock_guard<std::mutex> g(m_);
      if (s_[1] < 255) ++s_[1];
      count = s_[1];
      answer_on = s_[0];
    }
    ri_ = true;
    ri_off_ = now + kRingOn;
    next_ring_ = now + kRingCycle;
    update_pins();
    result(kRing);
    if (answer_on != 0 && count >= answer_on) answer();
  }

  void ring_ends() {
    ri_ = false;
    update_pins();
  }

  // The caller left before the answer, or the modem went to dial.
  void drop_caller() {
    if (caller_ < 0) return;
    close(caller_);
    caller_ = -1;
    ri_ = false;
    set_s1(0);
    update_pins();
  }

  void answer() {
    tracef(Trace::Uart, "%s modem: answering", port());
    sock_ = caller_;
    caller_ = -1;
    ri_ = false;
    dialled_ = "the caller";
    connected();
  }

  // The call's descriptor, and the program behind it for an exec: number.
  void close_call() {
    if (child_) child_.reset();  // ends and reaps it; its terminal was sock_
    else if (sock_ >= 0) close(sock_);
    sock_ = -1;
  }

  void far_end_gone() {
    tracef(Trace::Uart, "%s modem: closed by the far end", port());
    close_call();
    tx_clear();
    set_mode(Mode::Ending);
    wake_when_drained(true);
  }

  void go_online() {
    set_mode(Mode::Online);
    result(kConnect);
  }

  void dial(std::string target) {
    std::size_t a = target.find_first_not_of(' ');
    target = a == std::string::npos ? "" : target.substr(a);
    if (!target.empty() && (target[0] == 'T' || target[0] == 't' || target[0] == 'P' ||
                            target[0] == 'p'))
      target = target.substr(1);
    std::string clean;
    for (char c : target)
      if (c != ' ') clean += c;
    if (clean.empty()) {
      result(kError);
      return;
    }
    std::string address = clean;
    if (clean.find(':') == std::string::npos) {
      std::string digits;
      for (char c : clean)
        if (c >= '0' && c <= '9') digits += c;
      address.clear();
      for (auto& e : book_)
        if (e.first == digits) address = e.second;
      if (address.empty()) {
        say("modem: %s is not in PC_MODEM_BOOK", clean.c_str());
        result(kNoCarrier);
        return;
      }
      // Only the book names programs: what is typed at the modem never runs one.
      if (address.rfind("exec:", 0) == 0) {
        dial_program(address.substr(5));
        return;
      }
    }
    std::size_t c = address.rfind(':');
    std::string host = c == std::string::npos ? address : address.substr(0, c);
    std::string portstr = c == std::string::npos ? "" : address.substr(c + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    char* end = nullptr;
    long port_no = std::strtol(portstr.c_str(), &end, 10);
    if (host.empty() || portstr.empty() || *end != '\0' || port_no <= 0 || port_no > 65535) {
      result(kError);
      return;
    }
    tracef(Trace::Uart, "%s modem: dialling %s:%s", port(), host.c_str(), portstr.c_str());
    dialled_ = host + ":" + portstr;
    if (!network_) {  // the offline session's calls are answered at once
      int sv[2];
      if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        result(kNoCarrier);
        return;
      }
      close(sv[1]);
      sock_ = sv[0];
      connected();
      return;
    }
    if (!addresses_.resolve(host, portstr)) {
      say("modem: call to %s failed: cannot resolve %s", dialled_.c_str(), host.c_str());
      result(kNoCarrier);
      return;
    }
    dial_deadline_ = Clock::now() + std::chrono::seconds(s_[7] ? s_[7] : 1);
    dial_next();
  }

  // The call goes to the next address the number resolved to.
  void dial_next() {
    bool at_once = false;
    sock_ = addresses_.connect_next(&at_once);
    if (sock_ < 0) {
      call_failed(addresses_.error());
    } else if (at_once) {
      connected();
    } else {
      set_mode(Mode::Dialing);
    }
  }

  // A call to a program: it answers as soon as it runs.
  void dial_program(const std::string& command) {
    tracef(Trace::Uart, "%s modem: dialling exec:%s", port(), command.c_str());
    std::string error;
    child_ = PtyChild::start(command, &error);
    if (!child_) {
      say("modem: call failed: %s", error.c_str());
      result(kNoCarrier);
      return;
    }
    dialled_ = "exec:" + child_->name();
    sock_ = child_->master();
    connected();
  }

  void connected() {
    int one = 1;
    if (!child_) setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    tracef(Trace::Uart, "%s modem: carrier", port());
    // Telnet is for the network: a program of the book gets the bytes raw.
    telnet_on_ = telnet_wanted_ && !child_ && network_;
    telnet_ = Telnet();
    net_out_.clear();
    dcd_ = true;
    update_pins();
    go_online();
  }

  void call_failed(int err) {
    say("modem: call to %s failed: %s", dialled_.c_str(), std::strerror(err));
    if (sock_ >= 0) close(sock_);
    sock_ = -1;
    set_mode(Mode::Command);
    // A refused connection is a line that answers busy; anything else never
    // got a carrier.
    result(err == ECONNREFUSED ? kBusy : kNoCarrier);
  }

  // ---------------------------------------------------------- commands

  // The digits at *i; a long run of them stops growing the number (past any
  // register or value), so it cannot overflow into a small one.
  static int number(const std::string& s, std::size_t* i) {
    int n = 0;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') {
      if (n < 100000) n = n * 10 + (s[*i] - '0');
      ++*i;
    }
    return n;
  }

  void execute(const std::string& line) {
    tracef(Trace::Uart, "%s modem: AT%s", port(), line.c_str());
    bool call = sock_ >= 0;
    std::size_t i = 0;
    while (i < line.size()) {
      char c = char(std::toupper(static_cast<unsigned char>(line[i++])));
      switch (c) {
        case ' ': break;
        case 'Z':
          number(line, &i);
          if (call) hang_up("ATZ");
          call = false;
          reset_profile();
          break;
        case 'E': echo_ = number(line, &i) != 0; break;
        case 'V': verbose_ = number(line, &i) != 0; break;
        case 'Q': quiet_ = number(line, &i) != 0; break;
        case 'H':
          if (number(line, &i) == 0 && call) {
            hang_up("ATH");
            call = false;
          }
          break;
        case 'A':
          if (caller_ >= 0 && !call) answer();
          else result(kNoCarrier);  // no call is ringing
          return;
        case 'D':
          if (call) {
            result(kError);
            return;
          }
          drop_caller();  // off the hook to dial: the ringing call is lost
          dial(line.substr(i));
          return;
        case 'O':
          number(line, &i);
          if (!call) {
            result(kError);
            return;
          }
          go_online();
          return;
        case 'I': {
          number(line, &i);
          std::string cr(1, char(s_[3])), lf(1, char(s_[4]));
          emit(cr + lf + "PC built-in modem" + cr + lf);
          break;
        }
        case 'L': case 'M': case 'X': case 'B': case 'N': case 'W': case 'Y': case 'C':
          number(line, &i);
          break;
        case '&': case '\\': case '%': {
          char what = i < line.size() ? char(std::toupper(static_cast<unsigned char>(line[i++]))) : 0;
          number(line, &i);
          if (c == '&' && what == 'F') reset_profile();
          else if (what == 0) {
            result(kError);
            return;
          }
          break;
        }
        case 'S': {
          int reg = number(line, &i);
          if (i < line.size() && line[i] == '=') {
            ++i;
            int v = number(line, &i);
            if (reg < 0 || reg > 15 || v > 255) {
              result(kError);
              return;
            }
            std::lock_guard<std::mutex> g(m_);
            s_[reg] = byte(v);
          } else if (i < line.size() && line[i] == '?') {
            ++i;
            if (reg > 15) {
              result(kError);
              return;
            }
            char buf[8];
            std::snprintf(buf, sizeof buf, "%03u", unsigned(s_[reg]));
            std::string cr(1, char(s_[3])), lf(1, char(s_[4]));
            emit(cr + lf + buf + cr + lf);
          }
          break;
        }
        default:
          result(kError);
          return;
      }
    }
    result(kOk);
  }

  // One byte from the terminal in command state.
  void command_byte(byte c) {
    if (echo_) emit(std::string(1, char(c)));
    char u = char(std::toupper(c));
    if (!in_line_) {
      if (saw_a_ && u == 'T') {
        in_line_ = true;
        line_.clear();
      } else if (saw_a_ && c == '/') {
        saw_a_ = false;
        execute(last_line_);
        return;
      } else {
        saw_a_ = (u == 'A');
      }
      return;
    }
    if (c == s_[3]) {
      in_line_ = false;
      saw_a_ = false;
      last_line_ = line_;
      execute(line_);
    } else if (c == s_[5]) {
      if (!line_.empty()) line_.pop_back();
    } else if (c >= 32 && line_.size() < 80) {
      line_ += char(c);
    }
  }

  // ------------------------------------------------------------ thread

  void loop() override {
    report_pins(kMsrCts | kMsrDsr);
    unsigned seen_drops = 0;
    while (!stopping()) {
      unsigned drops;
      control(nullptr, nullptr, &drops);
      if (drops != seen_drops) {
        seen_drops = drops;
        if (sock_ >= 0) {
          hang_up("DTR dropped");
          result(kNoCarrier);
        }
      }
      Mode m = mode();
      if (m == Mode::Ending) {
        if (rx_waiting() == 0) {
          wake_when_drained(false);
          hang_up("closed by the far end");
          result(kNoCarrier);
          continue;
        }
        tx_clear();  // no carrier to take it
      }

      // Bytes from the terminal.
      if (m == Mode::Command || m == Mode::OnlineCommand) {
        byte buf[256];
        std::size_t k = tx_take(buf, sizeof buf);
        for (std::size_t j = 0; j < k && (mode() == Mode::Command || mode() == Mode::OnlineCommand); ++j)
          command_byte(buf[j]);
        m = mode();
      } else if (m == Mode::Dialing && tx_pending()) {
        tx_clear();  // a key pressed while dialling abandons the call
        close(sock_);
        sock_ = -1;
        set_mode(Mode::Command);
        result(kNoCarrier);
        m = Mode::Command;
      }

      Clock::time_point now = Clock::now();
      Clock::time_point deadline = Clock::time_point::max();
      if (caller_ >= 0) {
        if (ri_ && now >= ri_off_) ring_ends();
        if (!ri_ && now >= next_ring_) {
          ring(now);
          continue;
        }
        deadline = ri_ ? ri_off_ : next_ring_;
      }
      if (m == Mode::Dialing) {
        if (now >= dial_deadline_) {
          call_failed(ETIMEDOUT);
          continue;
        }
        deadline = dial_deadline_;
      }
      if (m == Mode::Online) {
        Clock::time_point esc;
        {
          std::lock_guard<std::mutex> g(m_);
          esc = escape_at_;
          if (plus_count_ == 3 && now >= esc) {
            plus_count_ = 0;
            escape_at_ = Clock::time_point::max();
            mode_ = Mode::OnlineCommand;
            esc = Clock::time_point::max();
            m = Mode::OnlineCommand;
          } else if (plus_count_ != 3) {
            esc = Clock::time_point::max();
          }
        }
        if (m == Mode::OnlineCommand) {
          tracef(Trace::Uart, "%s modem: escape", port());
          result(kOk);
          continue;
        }
        deadline = std::min(deadline, esc);
      }

      // The caller is watched only for leaving: what it sends waits for the
      // answer.
      pollfd fds[4] = {{wake_fd(), POLLIN, 0}, {sock_, 0, 0}, {listener_, POLLIN, 0},
                       {caller_, POLLRDHUP, 0}};
      if (sock_ >= 0) {
        if (m == Mode::Dialing) {
          fds[1].events = POLLOUT;
        } else if (m == Mode::Online) {
          if (rx_room() > 0) fds[1].events |= POLLIN;
          if (tx_pending() || !net_out_.empty()) fds[1].events |= POLLOUT;
          // A full ring waits for the UART, the far end's hang-up with it:
          // polled for nothing, a socket that hung up would spin the loop.
          if (fds[1].events == 0) fds[1].fd = -1;
        } else {
          fds[1].events = POLLRDHUP;  // data waits in the socket until ATO
        }
      }
      int timeout = -1;
      if (deadline != Clock::time_point::max()) {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
        timeout = int(std::max<long long>(1, ms + 1));
      }
      if (poll(fds, 4, timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents) drain_wake();
      if (fds[3].revents) {
        tracef(Trace::Uart, "%s modem: the caller left before the answer", port());
        drop_caller();
      }
      if (fds[2].revents & POLLIN) accept_caller();
      if (sock_ < 0 || fds[1].revents == 0) continue;
      if (m == Mode::Dialing) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(sock_, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err == 0) {
          connected();
        } else {
          close(sock_);
          sock_ = -1;
          addresses_.failed(err);
          dial_next();
        }
        continue;
      }
      if (m == Mode::OnlineCommand) {
        if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) {
          hang_up("closed by the far end");
          result(kNoCarrier);
        }
        continue;
      }
      if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) && !net_read()) {
        far_end_gone();
        continue;
      }
      if ((fds[1].revents & POLLOUT) && !net_write()) {
        hang_up("write failed");
        result(kNoCarrier);
      }
    }
    close_call();  // on this thread: an exec: call's program dies with it
  }

  // The call's bytes in, through telnet when it is on.
  bool net_read() {
    if (!telnet_on_) return read_into_rx(sock_);
    byte buf[4096];
    std::size_t room = std::min(rx_room(), sizeof buf);
    if (room == 0) return true;
    ssize_t n = read(sock_, buf, room);
    if (n > 0) {
      std::string data;
      telnet_.decode(buf, std::size_t(n), &data, &net_out_);  // no longer than what came
      deliver(reinterpret_cast<const byte*>(data.data()), data.size());
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }

  // The terminal's bytes out; with telnet, its answers go first.
  bool net_write() {
    if (!telnet_on_) return write_from_tx(sock_);
    if (net_out_.empty()) {
      byte buf[4096];
      std::size_t k = tx_take(buf, sizeof buf);
      net_out_ = telnet_.encode(buf, k);
    }
    if (net_out_.empty()) return true;
    ssize_t n = send(sock_, net_out_.data(), net_out_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      net_out_.erase(0, std::size_t(n));
      return true;
    }
    return n < 0 && (errno == EAGAIN || errno == EINTR);
  }

  std::vector<std::pair<std::string, std::string>> book_;

  // Guarded by m_ (put() reads them on the UART's thread).
  Mode mode_ = Mode::Command;
  byte s_[16] = {};
  int plus_count_ = 0;
  Clock::time_point last_put_{};
  Clock::time_point escape_at_ = Clock::time_point::max();

  // The I/O thread's own.
  bool echo_ = true, verbose_ = true, quiet_ = false;
  bool saw_a_ = false, in_line_ = false;
  std::string line_, last_line_;
  int sock_ = -1;
  std::unique_ptr<PtyChild> child_;  // the program of an exec: call
  std::string dialled_;  // HOST:PORT of the call being made, for messages
  int listener_ = -1;    // callers ring here
  std::string where_;    // its address
  int caller_ = -1;      // ringing, not yet answered
  bool ri_ = false, dcd_ = false;
  bool telnet_wanted_ = false, telnet_on_ = false;
  Telnet telnet_;
  std::string net_out_;  // for the call's socket, ahead of tx_
  Clock::time_point next_ring_{}, ri_off_{};
  TcpAddresses addresses_;  // the call's, tried in turn
  Clock::time_point dial_deadline_{};
  bool network_ = true;
};

}  // namespace

std::string modem_command_session(const byte* p, std::size_t n) {
  // One modem, started afresh for each session: its rings are large to
  // allocate every time.
  static Modem* m =
      new Modem(std::vector<std::pair<std::string, std::string>>{{"5551234", "127.0.0.1:2323"}}, -1,
                "", false);
  static std::mutex one_at_a_time;
  std::lock_guard<std::mutex> g(one_at_a_time);
  return m->type_offline(p, n);
}

std::unique_ptr<Line> make_modem(std::vector<std::pair<std::string, std::string>> book,
                                 const std::string& listen, std::string* error, bool telnet) {
  int listener = -1;
  std::string where;
  if (!listen.empty()) {
    std::string why;
    listener = open_listener(listen, &where, &why);
    if (listener < 0 && error) *error = "modem: " + why;
  }
  return std::make_unique<Modem>(std::move(book), listener, where, telnet);
}

}  // namespace pc
