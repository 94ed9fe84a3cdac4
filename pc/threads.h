// Threads of the PC's devices. They never take the process's terminal
// signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT): those are for the foreground,
// and a device thread's blocking calls should not see EINTR from them. Nor
// do they take SIGPIPE: a device writes to host descriptors (sockets, pipes)
// whose far end may go at any time, and learns that as EPIPE.
#pragma once

#include <signal.h>
#include <time.h>

#include <thread>
#include <utility>

namespace pc {

template <typename F>
std::thread start_thread(F&& f) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  sigaddset(&block, SIGQUIT);
  sigaddset(&block, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &block, &old);  // the new thread inherits the mask
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

// For host writes made by code that cannot pass MSG_NOSIGNAL (a library's
// own send()s), on whatever thread runs them: while one of these lives,
// SIGPIPE is held back in this thread only, so a write to a socket whose
// peer has gone fails with EPIPE; a SIGPIPE raised meanwhile is taken
// before the mask is restored. The process's disposition is left alone: a
// program's own output to a closed pipe still ends it as usual. Costs
// nothing on a device thread, which holds SIGPIPE back anyway.
class NoSigpipe {
 public:
  NoSigpipe() {
    thread_local const bool held = [] {
      sigset_t now;
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      return sigismember(&now, SIGPIPE) == 1;
    }();
    if (held) return;
    sigset_t pipe = pipe_set();
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    active_ = true;
  }
  ~NoSigpipe() {
    if (!active_) return;
    sigset_t pipe = pipe_set(), pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  static sigset_t pipe_set() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    return s;
  }
  sigset_t old_{};
  bool active_ = false;
};

}  // namespace pc
