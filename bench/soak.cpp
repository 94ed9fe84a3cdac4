// Soak and fault runs against echo_server and dns_client as processes on the
// resident stack, the virtual LAN confined to loopback (PC_ISOLATE=1). Every
// client is on 127.0.0.1 and reaches the server through a host forward; every
// wait is bounded, and the run stops by itself.
//
//   echo_soak [--connections N] [--mib M] [--slip-kib K] [--faulty-kib K] [SCENARIO...]
//
// Scenarios (default: all, in this order): soak reset leave idle dns crowd
// sigterm modem slip faulty.
// One line per scenario with its figures and PASS or FAIL; the exit status is
// 0 when every scenario passed.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "faulty_wire.h"
#include "peers.h"
#include "tcp_resends.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string g_echo_server = ECHO_SERVER_BIN;
std::string g_dns_client = DNS_CLIENT_BIN;
std::string g_modemrun = MODEMRUN_BIN;
std::string g_lan_nat = LAN_NAT_BIN;

const char* const kConfig =
    "IP 10.0.2.15\r\n"
    "SUBNET 255.255.255.0\r\n"
    "GW 10.0.2.2\r\n"
    "DNS1 10.0.2.2\r\n";

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* f, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

// A folder holding SOCKET.CFG, removed again at the end.
class Folder {
 public:
  Folder() {
    char name[] = "/tmp/echo_soak.XXXXXX";
    path_ = mkdtemp(name) ? name : "/tmp";
    std::ofstream(path_ + "/SOCKET.CFG", std::ios::binary) << kConfig;
  }
  ~Folder() {
    std::remove((path_ + "/SOCKET.CFG").c_str());
    rmdir(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The byte stream of one connection: xorshift32 seeded by the connection, so
// a byte from another connection, a lost byte or a reordered block shows.
class Stream {
 public:
  explicit Stream(uint32_t seed) : s_(seed * 2654435761u + 0x9E3779B9u) {
    if (s_ == 0) s_ = 1;
  }
  void fill(uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      s_ ^= s_ << 13;
      s_ ^= s_ >> 17;
      s_ ^= s_ << 5;
      p[i] = uint8_t(s_ >> 11);
    }
  }

 private:
  uint32_t s_;
};

// A program run as a process: stdin a pipe (or a pseudo-terminal), stdout and
// stderr drained by a thread into one log.
class Program {
 public:
  // pty: the program's three streams are a new pseudo-terminal.
  Program(const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const std::string& cwd, bool pty = false) {
    std::vector<std::string> argv_s{path};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s = env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("PATH=", 0) == 0 || v.rfind("HOME=", 0) == 0) env_s.push_back(v);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1};
    if (pty) {
      if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
      fcntl(master_, F_SETFD, FD_CLOEXEC);
    } else if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      if (pty) {
        int s = dup(slave_);  // login_tty closes the one it is given
        if (login_tty(s) != 0) _exit(126);
      } else {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
      }
      if (chdir(cwd.c_str()) != 0) _exit(126);
      // the dispositions and mask a shell gives a program, not the soak's
      for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD}) signal(sig, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execve(path.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    if (pty) {
      in_ = dup(master_);
      reader_ = std::thread([this] { drain(master_); });
    } else {
      close(in[0]);
      close(out[1]);
      in_ = in[1];
      reader_ = std::thread([this, fd = out[0]] {
        drain(fd);
        close(fd);
      });
    }
  }
  ~Program() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (in_ >= 0) close(in_);
    if (slave_ >= 0) close(slave_);  // the master then reads EIO and the reader ends
    if (reader_.joinable()) reader_.join();
    if (master_ >= 0) close(master_);
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  int slave() const { return slave_; }
  void type(const std::string& s) {
    ssize_t n = write(in_, s.data(), s.size());
    (void)n;
  }
  std::size_t size() {
    std::lock_guard<std::mutex> g(m_);
    return out_.size();
  }
  std::string tail(std::size_t n = 300) {
    std::lock_guard<std::mutex> g(m_);
    std::string t = out_.substr(out_.size() > n ? out_.size() - n : 0);
    for (char& c : t)
      if (c == '\r' || c == '\n' || c == '\a') c = '|';
    return t;
  }
  // How often text occurs in the log.
  int count(const std::string& text) {
    std::lock_guard<std::mutex> g(m_);
    int n = 0;
    for (std::size_t at = out_.find(text); at != std::string::npos; at = out_.find(text, at + 1)) ++n;
    return n;
  }
  // Waits until text occurs at least `times` times, at most `limit`.
  bool wait_for(const std::string& text, int times = 1, std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    std::size_t from = 0;
    int seen = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> g(m_);
        for (std::size_t at = out_.find(text, from); at != std::string::npos;
             at = out_.find(text, from)) {
          ++seen;
          from = at + 1;
        }
        if (seen >= times) return true;
        // keep the search short: the log of a soak grows to megabytes
        if (out_.size() > text.size()) from = std::max(from, out_.size() - text.size());
      }
      if (Clock::now() > end) return false;
      std::this_thread::sleep_for(2ms);
    }
  }
  // Exit status (128 + signal when killed by one), or -1 if it did not end
  // within the limit (it is then killed).
  int wait(std::chrono::milliseconds limit = 20s) {
    auto end = Clock::now() + limit;
    int st = 0;
    while (waitpid(pid_, &st, WNOHANG) == 0) {
      if (Clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        waited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(5ms);
    }
    waited_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  void drain(int fd) {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard<std::mutex> g(m_);
      out_.append(buf, std::size_t(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1, master_ = -1, slave_ = -1;
  bool waited_ = false;
  std::mutex m_;
  std::string out_;
  std::thread reader_;
};

// VmRSS and VmHWM of a process, in KiB (0 when unreadable).
struct Memory {
  long rss = 0, peak = 0;
};
Memory memory_of(pid_t pid) {
  Memory m;
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) m.rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) m.peak = std::atol(line.c_str() + 6);
  }
  return m;
}
double mib(long kib) { return double(kib) / 1024.0; }

std::vector<std::string> echo_env(uint16_t port) {
  return {"PC_ISOLATE=1", "PC_FORWARD=tcp:127.0.0.1:" + std::to_string(port) + ":7", "NO_COLOR=1"};
}

const char* const kListening = "Listening on port 7 ";
const char* const kConnected = "Connected with IP";
const char* const kGone = "Peer disconnected";

// An echo server process ready to serve on its host forward.
struct Server {
  Folder dir;
  uint16_t port = rt::free_port();
  Program p;
  explicit Server(bool pty = false) : p(g_echo_server, {}, echo_env(port), dir.path(), pty) {}
  bool up() { return p.started() && p.wait_for(kListening, 1, 20s); }
  // Escape, then the exit status (-1: did not end in 20 s).
  int stop() {
    p.type("\x1b");
    return p.wait(20s);
  }
};

int nonblocking_connect(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in a = rt::loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

void reset_close(int fd) {
  linger l{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close(fd);
}

// One client's echo of n bytes of its stream, sending while it reads.
struct Echo {
  uint64_t sent = 0, received = 0;
  bool ok = false;    // all n bytes came back intact
  bool ended = false; // the connection ended (EOF or error) before that
  bool stalled = false;
  std::string why;
};

// Runs the echo on an open descriptor. Stops early once `received` reaches
// stop_after (the caller then does something to the connection). read=false
// sends without reading (up to n bytes or until the send side fills).
Echo run_echo(int fd, uint32_t seed, uint64_t n, std::chrono::milliseconds stall_limit = 15s,
              uint64_t stop_after = UINT64_MAX, bool read = true,
              std::atomic<uint64_t>* progress = nullptr) {
  Echo r;
  Stream out(seed), check(seed);
  static thread_local std::vector<uint8_t> obuf(65536), ibuf(65536), want(65536);
  std::size_t opos = 0, olen = 0;
  auto last = Clock::now();
  while ((read ? r.received : r.sent) < n && r.received < stop_after) {
    pollfd p{fd, short((read ? POLLIN : 0) | (r.sent < n ? POLLOUT : 0)), 0};
    int k = poll(&p, 1, 100);
    if (k < 0 && errno != EINTR) {
      r.why = "poll failed";
      return r;
    }
    if (k <= 0) {
      if (Clock::now() - last > stall_limit) {
        r.stalled = true;
        r.why = format("no progress for %.0f s", std::chrono::duration<double>(stall_limit).count());
        return r;
      }
      continue;
    }
    if ((p.revents & POLLOUT) && r.sent < n) {
      if (opos == olen) {
        olen = std::size_t(std::min<uint64_t>(obuf.size(), n - r.sent));
        out.fill(obuf.data(), olen);
        opos = 0;
      }
      ssize_t s = ::send(fd, obuf.data() + opos, olen - opos, MSG_NOSIGNAL);
      if (s > 0) {
        opos += std::size_t(s);
        r.sent += uint64_t(s);
        last = Clock::now();
      } else if (s < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        r.ended = true;
        r.why = format("send: %s", std::strerror(errno));
        return r;
      }
    }
    if (read && (p.revents & (POLLIN | POLLHUP | POLLERR))) {
      std::size_t room = std::size_t(std::min<uint64_t>(ibuf.size(), stop_after - r.received));
      ssize_t g = ::recv(fd, ibuf.data(), room, 0);
      if (g == 0 || (g < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        r.ended = true;
        r.why = g == 0 ? "end of stream" : format("recv: %s", std::strerror(errno));
        return r;
      }
      if (g > 0) {
        if (r.received + uint64_t(g) > n) {
          r.why = "more bytes than sent";
          return r;
        }
        check.fill(want.data(), std::size_t(g));
        if (std::memcmp(want.data(), ibuf.data(), std::size_t(g)) != 0) {
          std::size_t i = 0;
          while (want[i] == ibuf[i]) ++i;
          r.why = format("byte %llu differs", static_cast<unsigned long long>(r.received + i));
          return r;
        }
        r.received += uint64_t(g);
        if (progress != nullptr) progress->store(r.received);
        last = Clock::now();
      }
    }
  }
  r.ok = r.received == n;
  return r;
}

// A whole connection: connect, echo n bytes, close.
Echo echo_client(uint16_t port, uint32_t seed, uint64_t n) {
  int fd = nonblocking_connect(port);
  if (fd < 0) {
    Echo r;
    r.why = "connect failed";
    return r;
  }
  Echo r = run_echo(fd, seed, n);
  close(fd);
  return r;
}

struct Outcome {
  bool pass = false;
  std::string figures;
};

// A normal client after a fault: 64 KiB echoed intact.
bool still_serving(Server& s, uint32_t seed, std::string* why) {
  Echo e = echo_client(s.port, seed, 65536);
  if (!e.ok) *why = "client after the fault: " + e.why;
  return e.ok;
}

// A scenario's server has come up; if not, the outcome says why.
bool started(Server& s, Outcome& o) {
  if (s.up()) return true;
  o.figures = "server did not start: " + s.p.tail();
  return false;
}

// Clients that leave the server one after another, each in its own way.
// After each, the server must see it go, then serve a normal client whole
// and see that one end too; the first fault ends the run.
struct Departures {
  explicit Departures(Server& server) : s(server) {}

  Server& s;
  int gone = 0;  // clients the server has seen end
  bool pass = true;
  std::string done, why;

  // The next client, connected and accepted; -1 (with why set) if not.
  int accept(const char* name) {
    int fd = nonblocking_connect(s.port);
    if (fd >= 0 && s.p.wait_for(kConnected, gone + 1, 10s)) return fd;
    why = format("%s: not accepted", name);
    pass = false;
    if (fd >= 0) close(fd);
    return -1;
  }

  // The client has just left: `unseen` says what the server missed if it
  // does not see it go; the normal client's stream is seeded from `seeds`.
  // The times from the leave: seen_ms till the server saw it, served_ms till
  // the normal client after it was served.
  bool after_leave(const char* name, const char* unseen, uint32_t seeds, double* seen_ms,
                   double* served_ms) {
    ++gone;
    auto t = Clock::now();
    if (!s.p.wait_for(kGone, gone, 10s)) {
      why = format("%s: %s: %s", name, unseen, s.p.tail(160).c_str());
      pass = false;
      return false;
    }
    *seen_ms = seconds_since(t) * 1000;
    std::string w;
    if (!still_serving(s, seeds + uint32_t(gone), &w)) {
      why = format("%s: %s", name, w.c_str());
      pass = false;
      return false;
    }
    *served_ms = seconds_since(t) * 1000;
    ++gone;  // the normal client's end
    return true;
  }

  // The normal client's end, seen by the server.
  bool normal_end() {
    if (s.p.wait_for(kGone, gone, 10s)) return true;
    why = "the normal client's end was not seen";
    pass = false;
    return false;
  }

  // The outcome: `what` was done to the clients listed, and the exit.
  Outcome finish(const char* what) {
    Outcome o;
    int status = s.stop();
    o.pass = pass && status == 0;
    o.figures = format("%s %s; 64 KiB echoed intact after each; exit %d", what, done.c_str(), status);
    if (!why.empty()) o.figures += "; " + why;
    return o;
  }
};

// ---------------------------------------------------------------- scenarios

Outcome soak(int connections, uint64_t total) {
  Outcome o;
  Server s;
  if (!started(s, o)) return o;
  Memory start = memory_of(s.p.pid());
  // sizes from 1 byte to about twice the mean, scaled to the total
  std::vector<uint64_t> sizes(static_cast<std::size_t>(connections));
  uint64_t mean = total / uint64_t(connections), sum = 0;
  uint32_t lcg = 12345;
  for (uint64_t& n : sizes) {
    lcg = lcg * 1103515245u + 12345u;
    n = uint64_t(lcg >> 8) % (2 * mean + 1);
    sum += n;
  }
  uint64_t given = 0;
  for (uint64_t& n : sizes) {
    n = std::max<uint64_t>(1, sum == 0 ? mean : uint64_t(double(n) * double(total) / double(sum)));
    given += n;
  }
  if (given < total) sizes.back() += total - given;
  else if (given > total && sizes.back() > given - total) sizes.back() -= given - total;
  std::string series;  // RSS every tenth of the run
  auto t0 = Clock::now();
  uint64_t echoed = 0;
  int served = 0;
  std::string why;
  for (int i = 0; i < connections; ++i) {
    Echo e = echo_client(s.port, uint32_t(i + 1), sizes[std::size_t(i)]);
    echoed += e.received;
    if (!e.ok) {
      why = format("connection %d of %llu bytes: %s after %llu", i + 1,
                   static_cast<unsigned long long>(sizes[std::size_t(i)]), e.why.c_str(),
                   static_cast<unsigned long long>(e.received));
      break;
    }
    ++served;
    if (connections >= 10 && served % (connections / 10) == 0)
      series += format(" %.1f", mib(memory_of(s.p.pid()).rss));
  }
  double elapsed = seconds_since(t0);
  // the server has taken the last end before it is measured and stopped
  bool back = s.p.wait_for(kGone, served, 10s) && s.p.wait_for(kListening, served + 1, 10s);
  int gone = s.p.count(kGone), listening = s.p.count(kListening);
  Memory end = memory_of(s.p.pid());
  int status = s.stop();
  o.pass = served == connections && back && status == 0;
  o.figures = format("%d/%d connections, %.1f MiB echoed, %.2f s, %.1f MiB/s each way, "
                     "RSS %.1f -> %.1f MiB (peak %.1f), exit %d",
                     served, connections, double(echoed) / 1048576.0, elapsed,
                     double(echoed) / 1048576.0 / elapsed, mib(start.rss), mib(end.rss),
                     mib(end.peak), status);
  if (!why.empty()) o.figures += "; " + why;
  if (!series.empty()) o.figures += "; RSS by tenths:" + series;
  if (why.empty() && !back)
    o.figures += format("; the server reported %d ends and %d listens", gone, listening);
  return o;
}

Outcome reset_mid_stream() {
  Outcome o;
  Server s;
  if (!started(s, o)) return o;
  struct Case {
    const char* name;
    uint64_t n;          // bytes of the stream
    uint64_t read_first; // bytes read back before the reset
    bool read;           // false: the client never reads, the server's sends back up
  };
  const Case cases[] = {
      {"at once", 0, 0, true},
      {"after 64 KiB unread", 65536, 0, false},
      {"server's send blocked", 8u << 20, 0, false},
      {"halfway through 256 KiB", 262144, 131072, true},
      {"streaming both ways, 4 MiB back", 64u << 20, 4u << 20, true},
  };
  Departures d(s);
  for (const Case& c : cases) {
    int fd = d.accept(c.name);
    if (fd < 0) break;
    if (c.n > 0) {
      Echo e = run_echo(fd, uint32_t(d.gone + 100), c.n, 3s, c.read_first, c.read);
      if (!e.ok && !e.stalled && e.received < c.read_first) {
        d.why = format("%s: %s", c.name, e.why.c_str());
        d.pass = false;
      }
    }
    reset_close(fd);
    double seen_ms, served_ms;
    if (!d.after_leave(c.name, "the server did not see the reset", 200, &seen_ms, &served_ms))
      break;
    d.done += format("%s%s (%.0f ms)", d.done.empty() ? "" : ", ", c.name, served_ms);
    if (!d.normal_end()) break;
  }
  return d.finish("resets");
}

// Clients that never read their echo: each sends until its send has been
// blocked for a second, then leaves, by closing (with the echo unread, the
// kernel resets) or by a reset of its own.
Outcome never_reading_leaves() {
  Outcome o;
  Server s;
  if (!started(s, o)) return o;
  struct Case {
    const char* name;
    bool reset;
  };
  const Case cases[] = {{"closes", false}, {"resets", true}, {"closes again", false}};
  Departures d(s);
  for (const Case& c : cases) {
    int fd = d.accept(c.name);
    if (fd < 0) break;
    Echo e = run_echo(fd, uint32_t(d.gone + 300), 64u << 20, 1s, UINT64_MAX, false);
    if (!e.stalled) {
      d.why = format("%s: the send never blocked (%s after %llu bytes)", c.name, e.why.c_str(),
                     static_cast<unsigned long long>(e.sent));
      d.pass = false;
    }
    if (c.reset) reset_close(fd);
    else close(fd);
    double seen_ms, served_ms;
    if (!d.after_leave(c.name, "the server did not see the client leave", 400, &seen_ms,
                       &served_ms))
      break;
    d.done += format("%s%s after %.1f MiB (%.0f ms)", d.done.empty() ? "" : ", ", c.name,
                     double(e.sent) / 1048576.0, seen_ms);
    if (!d.normal_end()) break;
  }
  return d.finish("never-reading clients");
}

Outcome idle_peer() {
  Outcome o;
  Server s;
  if (!started(s, o)) return o;
  std::string why;
  bool pass = false;
  double waited = 0, served_after = 0;
  uint64_t early = 0;
  int idle = nonblocking_connect(s.port);
  if (idle < 0 || !s.p.wait_for(kConnected, 1, 10s)) {
    why = "the idle peer was not accepted";
  } else {
    // A second client queues behind the idle one: one client at a time.
    int next = nonblocking_connect(s.port);
    auto t0 = Clock::now();
    Echo first = run_echo(next, 77, 4096, 3s);  // gives up after 3 s without an echo
    early = first.received;
    waited = seconds_since(t0);
    close(idle);  // the idle peer goes away
    auto t1 = Clock::now();
    if (first.ok) {
      why = "the second client was served beside the idle one";
      close(next);
    } else {
      // the rest of its stream: a new run would restart the pattern, so read
      // the 4096 bytes already sent and check them here
      std::string back = rt::recv_upto(next, 4096, 10000);
      served_after = seconds_since(t1);
      std::vector<uint8_t> want(4096);
      Stream(77).fill(want.data(), want.size());
      close(next);
      if (back.size() != 4096 || std::memcmp(back.data(), want.data(), 4096) != 0)
        why = format("the queued client got %zu bytes back after the idle peer left", back.size());
      else
        pass = true;
    }
  }
  std::string w;
  if (pass && !still_serving(s, 78, &w)) {
    pass = false;
    why = w;
  }
  int status = s.stop();
  o.pass = pass && status == 0;
  o.figures = format("idle peer held the server; the next client got %llu bytes in %.1f s of "
                     "waiting, all 4096 within %.0f ms of the idle peer leaving; exit %d",
                     static_cast<unsigned long long>(early), waited, served_after * 1000, status);
  if (!why.empty()) o.figures += "; " + why;
  return o;
}

Outcome silent_dns() {
  Outcome o;
  rt::DnsResponder dns({}, /*silent=*/true);
  Folder dir;
  auto t0 = Clock::now();
  Program p(g_dns_client, {"nowhere.example"},
            {"PC_ISOLATE=1", "PC_FORWARD=", "NO_COLOR=1", "PC_DNS_PORT=" + std::to_string(dns.port())},
            dir.path());
  int status = p.wait(40s);
  double elapsed = seconds_since(t0);
  int failures = p.count("\r\nFATAL: Unknown hostname.\a\r\n");
  const double limit = 20.0;  // the library's look-up limit, 364 ticks
  bool ends = p.tail(40).find("Unknown hostname") != std::string::npos;
  o.pass = status == 0 && failures == 1 && ends && elapsed < limit + 5.0 && dns.queries() > 0;
  o.figures = format("one \"Unknown hostname\" (%d) after %.1f s (limit %.0f s plus start-up), "
                     "%d queries reached the silent server, exit %d",
                     failures, elapsed, limit, dns.queries(), status);
  if (!o.pass) o.figures += "; output: " + p.tail(200);
  return o;
}

Outcome crowd(int clients) {
  Outcome o;
  Server s;
  if (!started(s, o)) return o;
  const uint64_t n = 4096;
  struct Client {
    int fd = -1;
    Stream out{0}, check{0};
    uint64_t sent = 0, received = 0;
    enum { running, served, refused, cut, corrupt } state = running;
    double at = 0;
  };
  std::vector<Client> cs(static_cast<std::size_t>(clients));
  for (int i = 0; i < clients; ++i) {
    cs[std::size_t(i)].out = cs[std::size_t(i)].check = Stream(uint32_t(1000 + i));
    cs[std::size_t(i)].fd = nonblocking_connect(s.port);
    if (cs[std::size_t(i)].fd < 0) cs[std::size_t(i)].state = Client::refused;
  }
  auto t0 = Clock::now();
  // a client waiting in the queue is served when slirp retries its SYN to the
  // guest, with a growing back-off: give them two minutes
  const auto limit = 120s;
  uint8_t buf[8192], want[8192];
  for (;;) {
    std::vector<pollfd> ps;
    std::vector<Client*> who;
    for (Client& c : cs) {
      if (c.state != Client::running) continue;
      ps.push_back({c.fd, short(POLLIN | (c.sent < n ? POLLOUT : 0)), 0});
      who.push_back(&c);
    }
    if (ps.empty() || Clock::now() - t0 > limit) break;
    if (poll(ps.data(), ps.size(), 100) <= 0) continue;
    for (std::size_t k = 0; k < ps.size(); ++k) {
      Client& c = *who[k];
      if ((ps[k].revents & POLLOUT) && c.sent < n) {
        std::size_t len = std::size_t(std::min<uint64_t>(sizeof buf, n - c.sent));
        Stream copy = c.out;
        copy.fill(buf, len);
        ssize_t w = ::send(c.fd, buf, len, MSG_NOSIGNAL);
        if (w > 0) {
          // the stream moves on by what was taken
          c.out.fill(want, std::size_t(w));
          c.sent += uint64_t(w);
        }
      }
      if (ps[k].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t g = ::recv(c.fd, buf, sizeof buf, 0);
        if (g > 0) {
          c.check.fill(want, std::size_t(g));
          if (c.received + uint64_t(g) > n || std::memcmp(want, buf, std::size_t(g)) != 0) {
            c.state = Client::corrupt;
          } else {
            c.received += uint64_t(g);
            if (c.received == n) c.state = Client::served;
          }
        } else if (g == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          c.state = c.received == 0 ? Client::refused : Client::cut;
        }
        if (c.state != Client::running) {
          c.at = seconds_since(t0);
          close(c.fd);
          c.fd = -1;
        }
      }
    }
  }
  int served = 0, refused = 0, cut = 0, corrupt = 0, hanging = 0;
  double last = 0, first = 1e9;
  for (Client& c : cs) {
    switch (c.state) {
      case Client::served: ++served; break;
      case Client::refused: ++refused; break;
      case Client::cut: ++cut; break;
      case Client::corrupt: ++corrupt; break;
      case Client::running: ++hanging; break;
    }
    if (c.state != Client::running) {
      last = std::max(last, c.at);
      first = std::min(first, c.at);
    }
    if (c.fd >= 0) close(c.fd);
  }
  std::string w;
  bool serving = still_serving(s, 2000, &w);
  int status = s.stop();
  // the stack holds every client beyond the server's queue for its next
  // listen: all are served, none refused
  o.pass = served == clients && corrupt == 0 && cut == 0 && hanging == 0 && serving &&
           status == 0;
  o.figures = format("%d clients at once: %d served in turn, %d refused, %d cut short, "
                     "%d corrupted, %d still waiting after %.0f s; outcomes from %.1f s to %.1f s; "
                     "exit %d",
                     clients, served, refused, cut, corrupt, hanging,
                     std::chrono::duration<double>(limit).count(), first > last ? 0.0 : first, last,
                     status);
  if (!serving) o.figures += "; " + w;
  return o;
}

bool same(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

Outcome sigterm_during_transfer() {
  Outcome o;
  Server s(/*pty=*/true);
  termios before{}, during{}, after{};
  if (!s.p.started() || tcgetattr(s.p.slave(), &before) != 0) {
    o.figures = "no pseudo-terminal";
    return o;
  }
  if (!s.up()) {
    o.figures = "server did not start: " + s.p.tail();
    return o;
  }
  tcgetattr(s.p.slave(), &during);
  bool raw = (during.c_lflag & (ICANON | ECHO)) == 0;
  // The client streams and checks every byte until the server goes away.
  const uint64_t n = 256u << 20, signal_at = 4u << 20;
  Echo e;
  std::atomic<uint64_t> progress{0};
  int fd = nonblocking_connect(s.port);
  std::thread client([&] { e = run_echo(fd, 4242, n, 10s, UINT64_MAX, true, &progress); });
  auto wait_end = Clock::now() + 30s;
  while (progress.load() < signal_at && Clock::now() < wait_end) std::this_thread::sleep_for(1ms);
  uint64_t at_signal = progress.load();
  kill(s.p.pid(), SIGTERM);
  auto t0 = Clock::now();
  int status = s.p.wait(10s);
  double took = seconds_since(t0);
  client.join();  // ends by itself: end of stream, an error, or 10 s without progress
  bool closed = e.ended;
  close(fd);
  tcgetattr(s.p.slave(), &after);
  bool restored = same(before, after);
  // intact: the stream ended with the server and nothing before it differed
  bool intact = e.ended && e.why.find("differs") == std::string::npos;
  o.pass = raw && restored && status == 128 + SIGTERM && closed && intact && at_signal >= signal_at;
  o.figures = format("SIGTERM after %.1f MiB echoed: exit %d in %.0f ms, terminal %s "
                     "(raw while running: %s), client got %.1f MiB intact, then %s",
                     double(at_signal) / 1048576.0, status, took * 1000,
                     restored ? "restored" : "NOT restored", raw ? "yes" : "no",
                     double(e.received) / 1048576.0, e.why.c_str());
  return o;
}

// MODEMRUN dials the built-in modem to a far end of the run's own, which
// sends a long stream and hangs up; the script waits for NO CARRIER. Every
// byte of the call must reach the screen before NO CARRIER, and the script
// must end.
Outcome long_modem_call() {
  Outcome o;
  const std::size_t n = 24u << 10;  // about 6.5 s at 38400 baud, the dialer's fastest
  std::string call;
  for (std::size_t line = 0; call.size() < n; ++line)
    call += format("line %06zu of the long call, abcdefghijklmnopqrstuvwxyz\r\n", line);
  call += "end of the call\r\n";
  rt::TcpServer far([&](int fd) {
    rt::send_all(fd, call);  // then hangs up
  });
  Folder dir;
  const std::string script = dir.path() + "/CALL.SCR";
  std::ofstream(script, std::ios::binary)
      << "SEND \"ATDT 127.0.0.1:" << far.port() << "\\r\"\r\nWAIT \"CONNECT\"\r\n"
      << "WAIT \"NO CARRIER\"\r\n";
  auto t0 = Clock::now();
  Program p(g_modemrun, {"/c:1", "/b:38400", "/f:" + script}, {"PC_COM1=modem", "NO_COLOR=1"},
            dir.path());
  int status = p.wait(60s);
  double took = seconds_since(t0);
  std::remove(script.c_str());
  bool whole = p.count(call) == 1;
  bool after = p.count(call + "\r\nNO CARRIER\r\n") == 1;
  o.pass = status == 0 && whole && after && far.accepted() == 1;
  o.figures = format("%.1f KiB then the far end hung up: %s, NO CARRIER %s; script ended with "
                     "exit %d after %.1f s",
                     double(call.size()) / 1024.0, whole ? "every byte on the screen" : "BYTES MISSING",
                     after ? "right after the last byte" : "NOT after the last byte", status, took);
  if (!o.pass) o.figures += "; output ends: " + p.tail(120);
  return o;
}

// The echo server over SLIP: slirp-fullbolt on COM1 (its banner first, a
// .slirprc of the run's own keeping it on loopback), reached through
// slirp's port redirect; n bytes each way, every byte checked. The line is
// 115200 baud: 16 MiB takes about 25 minutes.
Outcome slip_transfer(uint64_t n) {
  Outcome o;
  if (access("/usr/bin/slirp-fullbolt", X_OK) != 0) {
    o.figures = "slirp-fullbolt (Debian's slirp) is not installed";
    return o;
  }
  Folder dir;
  const std::string rc = dir.path() + "/.slirprc";
  std::ofstream(rc) << "dns 127.0.0.1\nhost addr 127.0.0.1\n";
  uint16_t redirect = rt::free_port();
  Program p(g_echo_server, {},
            {"HOME=" + dir.path(), "PC_ISOLATE=1", "PC_LINK=slip:COM1", "NO_COLOR=1",
             "PC_COM1=exec:slirp-fullbolt \"redir " + std::to_string(redirect) + " 7\""},
            dir.path());
  if (!p.started() || !p.wait_for(kListening, 1, 20s)) {
    o.figures = "server did not start: " + p.tail();
    std::remove(rc.c_str());
    return o;
  }
  int fd = -1;
  for (int i = 0; i < 100 && fd < 0; ++i) {  // slirp's redirect listens once its line is up
    rt::Fd c = rt::tcp_connect(redirect);
    if (c.get() >= 0) {
      fd = dup(c.get());
      fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  auto t0 = Clock::now();
  Echo e;
  if (fd >= 0) e = run_echo(fd, 2424, n, 30s);
  else e.why = "no connection through slirp's redirect";
  double took = seconds_since(t0);
  if (fd >= 0) close(fd);
  p.type("\x1b");
  int status = p.wait(20s);
  std::remove(rc.c_str());
  o.pass = e.ok && status == 0;
  o.figures = format("%.2f MiB each way through slirp at 115200 baud: %s, %.0f B/s each way; exit %d",
                     double(n) / double(1 << 20), e.ok ? "every byte back in order" : e.why.c_str(),
                     took > 0 ? double(e.received) / took : 0.0, status);
  return o;
}

// echo_server across two vde2 switches joined by wirefilter (5% loss,
// 30 ms +- 10 ms delay each way, 5% duplicated), lan_nat on the other
// switch with the host forward; n bytes each way, every byte checked, and
// the segments the stack sent again counted in the server's capture.
Outcome faulty_wire(uint64_t n) {
  Outcome o;
  vdetest::FaultyWire wire;
  if (!wire.ok()) {
    o.figures = wire.failure();
    return o;
  }
  Folder dir;
  uint16_t port = rt::free_port();
  Program nat(g_lan_nat, {wire.left().dir()},
              {"PC_ISOLATE=1", "PC_FORWARD=tcp:127.0.0.1:" + std::to_string(port) + ":7"}, dir.path());
  if (!nat.started() || !nat.wait_for("lan_nat: on ", 1, 20s)) {
    o.figures = "lan_nat did not start: " + nat.tail();
    return o;
  }
  const std::string pcap = dir.path() + "/echo.pcap";
  Program p(g_echo_server, {},
            {"PC_ISOLATE=1", "PC_FORWARD=", "NO_COLOR=1", "PC_LAN=vde:" + wire.right().dir(),
             "PC_PCAP=" + pcap},
            dir.path());
  if (!p.started() || !p.wait_for(kListening, 1, 20s)) {
    o.figures = "server did not start: " + p.tail();
    return o;
  }
  auto t0 = Clock::now();
  int fd = nonblocking_connect(port);
  Echo e;
  // a lost segment the stack's fast retransmit misses waits out its
  // time-out, backed off to seconds: a stall of a minute is a hang
  if (fd >= 0) e = run_echo(fd, 77, n, 60s);
  else e.why = "connect failed";
  double took = seconds_since(t0);
  if (fd >= 0) close(fd);
  p.type("\x1b");
  int status = p.wait(20s);
  std::string error;
  int resent = capture::retransmissions(capture::frames(pcap, &error), {10, 0, 2, 15});
  std::remove(pcap.c_str());
  o.pass = e.ok && status == 0 && resent > 0;
  o.figures = format("%.2f MiB each way across the faulty wire: %s in %.1f s (%.0f KiB/s each way), "
                     "%d segments sent again by the stack; exit %d",
                     double(n) / double(1 << 20), e.ok ? "every byte back in order" : e.why.c_str(),
                     took, took > 0 ? double(e.received) / 1024.0 / took : 0.0, resent, status);
  if (!error.empty()) o.figures += "; capture: " + error;
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  int connections = 1000;
  uint64_t total_mib = 256;
  uint64_t slip_kib = 16384;
  uint64_t faulty_kib = 4096;
  std::vector<std::string> chosen;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--connections" && i + 1 < argc) {
      connections = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--mib" && i + 1 < argc) {
      total_mib = uint64_t(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--slip-kib" && i + 1 < argc) {
      slip_kib = uint64_t(std::max(1, std::atoi(argv[++i])));
    } else if (a == "--faulty-kib" && i + 1 < argc) {
      faulty_kib = uint64_t(std::max(1, std::atoi(argv[++i])));
    } else if (a == "-h" || a == "--help" || a[0] == '-') {
      std::fprintf(stderr,
                   "usage: %s [--connections N] [--mib M] [--slip-kib K] [--faulty-kib K] "
                   "[soak|reset|leave|idle|dns|crowd|sigterm|modem|slip|faulty]...\n",
                   argv[0]);
      return 2;
    } else {
      chosen.push_back(a);
    }
  }
  const std::vector<std::pair<std::string, std::function<Outcome()>>> all = {
      {"soak", [&] { return soak(connections, total_mib << 20); }},
      {"reset", reset_mid_stream},
      {"leave", never_reading_leaves},
      {"idle", idle_peer},
      {"dns", silent_dns},
      {"crowd", [] { return crowd(20); }},
      {"sigterm", sigterm_during_transfer},
      {"modem", long_modem_call},
      {"slip", [&] { return slip_transfer(slip_kib << 10); }},
      {"faulty", [&] { return faulty_wire(faulty_kib << 10); }},
  };
  for (const std::string& c : chosen) {
    if (std::none_of(all.begin(), all.end(), [&](auto& s) { return s.first == c; })) {
      std::fprintf(stderr, "unknown scenario %s\n", c.c_str());
      return 2;
    }
  }
  bool ok = true;
  for (auto& [name, run] : all) {
    if (!chosen.empty() && std::find(chosen.begin(), chosen.end(), name) == chosen.end()) continue;
    auto t = Clock::now();
    Outcome r = run();
    std::printf("%-8s %s  %s  [%.1f s]\n", name.c_str(), r.pass ? "PASS" : "FAIL", r.figures.c_str(),
                seconds_since(t));
    std::fflush(stdout);
    ok = ok && r.pass;
  }
  return ok ? 0 : 1;
}
