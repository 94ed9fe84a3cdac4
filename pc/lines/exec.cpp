// PC_COMn=exec:COMMAND [ARGS...]: the far end is a program of its own on a
// pseudo-terminal that is its controlling terminal, started with the line and
// ended with it. The built-in modem's book entries use the same child.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "backends.h"

extern char** environ;

namespace pc {

bool split_command(const std::string& text, std::vector<std::string>* words,
                   std::string* error) {
  words->clear();
  std::string word;
  bool in_word = false;
  char quote = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (quote == '\'') {
      if (c == '\'') quote = 0;
      else word += c;
    } else if (quote == '"') {
      if (c == '"') {
        quote = 0;
      } else if (c == '\\' && i + 1 < text.size() &&
                 std::strchr("\"\\$`\n", text[i + 1]) != nullptr) {
        word += text[++i];
      } else {
        word += c;
      }
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (in_word) words->push_back(word);
      word.clear();
      in_word = false;
    } else {
      in_word = true;
      if (c == '\'' || c == '"') {
        quote = c;
      } else if (c == '\\') {
        if (i + 1 == text.size()) {
          *error = "ends in a backslash";
          return false;
        }
        word += text[++i];
      } else {
        word += c;
      }
    }
  }
  if (quote != 0) {
    *error = std::string("has an unbalanced ") + quote;
    return false;
  }
  if (in_word) words->push_back(word);
  if (words->empty()) {
    *error = "names no program";
    return false;
  }
  return true;
}

namespace {

bool executable_file(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The program a command's first word names, searched in PATH as a shell does.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return executable_file(name) ? name : "";
  const char* p = std::getenv("PATH");
  std::string path = p && *p ? p : "/usr/local/bin:/usr/bin:/bin";
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t end = path.find(':', pos);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(pos, end - pos);
    std::string full = (dir.empty() ? "." : dir) + "/" + name;
    if (executable_file(full)) return full;
    pos = end + 1;
  }
  return "";
}

}  // namespace

std::unique_ptr<PtyChild> PtyChild::start(const std::string& command, std::string* error) {
  std::vector<std::string> words;
  std::string why;
  if (!split_command(command, &words, &why)) {
    *error = "exec: '" + command + "' " + why;
    return nullptr;
  }
  std::string program = find_program(words[0]);
  if (program.empty()) {
    *error = "exec: " + words[0] + ": no such program";
    return nullptr;
  }
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  char name[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 ||
      ptsname_r(master, name, sizeof name) != 0) {
    *error = std::string("exec: cannot open a pseudo-terminal: ") + std::strerror(errno);
    if (master >= 0) close(master);
    return nullptr;
  }
  int slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  int report[2] = {-1, -1};
  if (slave < 0 || pipe2(report, O_CLOEXEC) != 0) {
    *error = std::string("exec: ") + std::strerror(errno);
    if (slave >= 0) close(slave);
    close(master);
    return nullptr;
  }
  // A line carries bytes, not text: no echo, no line editing, no CR/LF games.
  apply_termios(slave, LineParams{});

  // Everything the child needs is built before fork: after it, in a process
  // with threads, only async-signal-safe calls are allowed.
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    // The PC's threads block its terminal signals and may ignore SIGPIPE;
    // the program starts as from a shell.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Dies with the thread that started it, whatever ends that (a fatal
    // signal included), so it is never left behind.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);  // descriptors others forgot to mark
    execve(program.c_str(), argv.data(), environ);
    int e = errno;
    ssize_t w = write(report[1], &e, sizeof e);
    (void)w;
    _exit(127);
  }
  int fork_errno = errno;
  close(slave);
  close(report[1]);
  if (pid < 0) {
    close(report[0]);
    close(master);
    *error = std::string("exec: cannot start ") + words[0] + ": " + std::strerror(fork_errno);
    return nullptr;
  }
  int exec_errno = 0;
  ssize_t n;
  do n = read(report[0], &exec_errno, sizeof exec_errno);
  while (n < 0 && errno == EINTR);
  close(report[0]);
  auto child = std::unique_ptr<PtyChild>(new PtyChild(pid, master, words[0]));
  if (n == ssize_t(sizeof exec_errno)) {
    child.reset();  // reaps it
    *error = "exec: cannot run " + program + ": " + std::strerror(exec_errno);
    return nullptr;
  }
  set_nonblocking(master);
  return child;
}

PtyChild::PtyChild(pid_t pid, int master, std::string name)
    : pid_(pid), master_(master), name_(std::move(name)) {
  pidfd_ = int(syscall(SYS_pidfd_open, pid, 0));  // glibc 2.36 declares it without C linkage
}

PtyChild::~PtyChild() {
  close(master_);  // hangs up its terminal: SIGHUP to its session
  if (!reaped_) {
    kill(-pid_, SIGTERM);  // its process group, helpers it started included
    kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (!exited() && std::chrono::steady_clock::now() < until) {
      if (pidfd_ >= 0) {
        pollfd p{pidfd_, POLLIN, 0};
        poll(&p, 1, 20);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    if (!reaped_) {
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      int st;
      while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
    }
  }
  if (pidfd_ >= 0) close(pidfd_);
}

namespace {

// The signals a process (a zombie still shows them) had handlers for.
std::uint64_t caught_signals(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("SigCgt:", 0) == 0) return std::strtoull(line.c_str() + 7, nullptr, 16);
  return 0;
}

std::string signal_name(int sig) {
  const char* abbrev = sigabbrev_np(sig);
  return abbrev ? std::string("SIG") + abbrev : "signal " + std::to_string(sig);
}

}  // namespace

bool PtyChild::exited() {
  if (reaped_) return true;
  siginfo_t info{};
  if (waitid(P_PID, id_t(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_)
    caught_ = caught_signals(pid_);  // before the zombie goes
  int st = 0;
  pid_t r = waitpid(pid_, &st, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    status_ = st;
  }
  return reaped_;
}

// A program that catches a signal often exits with its number (slirp does,
// for SIGTERM), and a shell reports its child's death as 128 plus it: both
// read as the kill they stand for.
std::string PtyChild::how_it_ended() const {
  if (!reaped_) return "running";
  if (WIFSIGNALED(status_)) return "killed by " + signal_name(WTERMSIG(status_));
  int code = WEXITSTATUS(status_);
  if (code >= 3 && code < 32 && (caught_ >> (code - 1) & 1)) return "killed by " + signal_name(code);
  if (code > 128 && code < 128 + 32) return "killed by " + signal_name(code - 128);
  return "exit status " + std::to_string(code);
}

namespace {

// The line: the child's terminal. Carrier and DSR while it runs; its exit,
// or its closing the terminal, is the line's end, and the line stays dead.
class ExecLine : public PolledLine {
 public:
  explicit ExecLine(std::string command) : PolledLine(true), command_(std::move(command)) {}
  ~ExecLine() override { stop(); }
  std::string describe() const override { return "exec " + command_; }

 private:
  void loop() override {
    // Started here, not where the line is made: the child dies with the
    // thread that started it, and this thread lives as long as the line.
    std::string error;
    std::unique_ptr<PtyChild> child = PtyChild::start(command_, &error);
    if (child) {
      report_pins(kMsrCts | kMsrDsr | kMsrDcd);
      run(*child);
      if (!stopping() && child->exited() && child->how_it_ended() != "exit status 0")
        say("exec: %s ended (%s)", child->name().c_str(), child->how_it_ended().c_str());
      child.reset();
    } else {
      say("%s", error.c_str());
    }
    report_pins(0);
    while (!stopping()) {  // a dead line: what the UART sends goes nowhere
      tx_clear();
      pollfd w{wake_fd(), POLLIN, 0};
      poll(&w, 1, -1);
      drain_wake();
    }
  }

  // Moves bytes until the child hangs up or exits, or the line is stopped.
  void run(PtyChild& child) {
    LineParams applied{};
    applied.baud = 0;
    while (!stopping()) {
      LineParams p = params();
      if (!(p == applied)) {
        // The child's terminal shows the UART's speed; its modes are its own.
        apply_speed(child.master(), p);
        applied = p;
      }
      pollfd fds[3] = {{wake_fd(), POLLIN, 0}, {child.master(), 0, 0}, {child.pidfd(), POLLIN, 0}};
      int timeout = -1;
      if (rx_due(&timeout) && rx_room() > 0) fds[1].events |= POLLIN;
      if (tx_pending()) fds[1].events |= POLLOUT;
      if (poll(fds, child.pidfd() >= 0 ? 3 : 2, timeout) < 0 && errno != EINTR) return;
      if (fds[0].revents) drain_wake();
      if (fds[1].revents & POLLIN) read_into_rx(child.master());
      if (fds[1].revents & POLLOUT) write_from_tx(child.master());
      bool hung_up = (fds[1].revents & (POLLHUP | POLLERR)) != 0;
      bool gone = child.pidfd() >= 0 ? (fds[2].revents & POLLIN) != 0 : false;
      if (hung_up || gone) {
        // What it wrote before it went is still the far end's: hand it over
        // as room allows, then end the line.
        while (!stopping() && read_into_rx(child.master())) {
          if (rx_room() == 0) {
            pollfd w{wake_fd(), POLLIN, 0};
            poll(&w, 1, 100);
            drain_wake();
          } else {
            pollfd r{child.master(), POLLIN, 0};
            if (poll(&r, 1, 0) <= 0 || !(r.revents & POLLIN)) break;
          }
        }
        if (hung_up && !gone) {
          // Closed its terminal but runs on: give it a moment to exit so
          // its status can be told.
          pollfd e{child.pidfd(), POLLIN, 0};
          if (child.pidfd() >= 0) poll(&e, 1, 200);
        }
        child.exited();
        return;
      }
    }
  }

  std::string command_;
};

}  // namespace

std::unique_ptr<Line> open_exec(const std::string& command, std::string* error) {
  std::vector<std::string> words;
  std::string why;
  if (!split_command(command, &words, &why)) {
    *error = "exec: '" + command + "' " + why;
    return nullptr;
  }
  if (find_program(words[0]).empty()) {
    *error = "exec: " + words[0] + ": no such program";
    return nullptr;
  }
  return std::make_unique<ExecLine>(command);
}

}  // namespace pc
