// Runs a program with pipes on its standard streams, for the end-to-end tests.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

class Process {
 public:
  // env is the whole environment (PATH and HOME are passed on); cwd, when
  // given, is the program's current folder.
  Process(const std::string& path, const std::vector<std::string>& args,
          const std::vector<std::string>& env, const std::string& cwd = "") {
    // Close-on-exec, so a program started later holds none of these ends
    // (it would keep this one's input open after close_input()).
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      posix_spawn_file_actions_addclose(&fa, fd);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char*> argv{const_cast<char*>(path.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> envs = env;
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      if (v.rfind("PATH=", 0) == 0 || v.rfind("HOME=", 0) == 0) envs.push_back(v);
    }
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    // The signal dispositions and mask a user's shell gives a program, not
    // whatever the test runner inherited (an ignored SIGPIPE would hide a
    // program that dies of one).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGCHLD})
      sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    if (posix_spawn(&pid_, path.c_str(), &fa, &attr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    reader_ = std::thread([this, o = out[0], e = err[0]] { read_both(o, e); });
  }
  ~Process() {
    if (pid_ > 0 && !waited_) {
      kill(pid_, SIGKILL);
      int st;
      waitpid(pid_, &st, 0);
    }
    if (in_ >= 0) close(in_);
    if (reader_.joinable()) reader_.join();
  }
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // True while the program runs (one that ended is reaped: wait() then
  // returns its status at once).
  bool running() {
    if (pid_ <= 0 || waited_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == 0) return true;
    waited_ = true;
    return false;
  }
  void signal(int sig) {
    if (pid_ > 0 && !waited_) kill(pid_, sig);
  }
  // End of file on the program's standard input.
  void close_input() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }
  void type(const std::string& s) {
    ssize_t n = write(in_, s.data(), s.size());
    (void)n;
  }
  std::string out() {
    std::lock_guard<std::mutex> g(m_);
    return out_;
  }
  std::string err() {
    std::lock_guard<std::mutex> g(m_);
    return err_;
  }
  // Exit status, or -1 if it did not end in time (it is then killed).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    int& st = status_;
    while (!waited_ && waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &st, 0);
        waited_ = true;
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waited_ = true;
    if (reader_.joinable()) reader_.join();
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  void read_both(int o, int e) {
    pollfd p[2] = {{o, POLLIN, 0}, {e, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
      if (poll(p, 2, -1) < 0) break;
      for (int i = 0; i < 2; ++i) {
        if (!p[i].revents) continue;
        char buf[4096];
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(p[i].fd);
          p[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard<std::mutex> g(m_);
        (i == 0 ? out_ : err_).append(buf, std::size_t(n));
      }
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  bool waited_ = false;
  int status_ = 0;
  std::mutex m_;
  std::string out_, err_;
  std::thread reader_;
};
