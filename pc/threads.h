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
// nothing on a device thread, which holds SIGPIPE back anyway, nor inside
// a SigpipeTurn that already holds it.
class NoSigpipe {
 public:
  NoSigpipe() {
    thread_local const bool held = [] {
      sigset_t now;
      pthread_sigmask(SIG_BLOCK, nullptr, &now);
      return sigismember(&now, SIGPIPE) == 1;
    }();
    if (held) return;
    Turn& t = turn();
    if (t.depth > 0) {
      // the turn holds it back from here to its end
      if (!t.blocked) {
        sigset_t pipe = pipe_set();
        pthread_sigmask(SIG_BLOCK, &pipe, &t.old);
        t.blocked = true;
      }
      return;
    }
    sigset_t pipe = pipe_set();
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
    active_ = true;
  }
  ~NoSigpipe() {
    if (active_) restore(old_);
  }
  NoSigpipe(const NoSigpipe&) = delete;
  NoSigpipe& operator=(const NoSigpipe&) = delete;

 private:
  friend class SigpipeTurn;
  struct Turn {
    int depth = 0;
    bool blocked = false;
    sigset_t old{};
  };
  static Turn& turn() {
    thread_local Turn t;
    return t;
  }
  static sigset_t pipe_set() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    return s;
  }
  static void restore(const sigset_t& old) {
    sigset_t pipe = pipe_set(), pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGPIPE) == 1) {
      timespec zero{};
      sigtimedwait(&pipe, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  sigset_t old_{};
  bool active_ = false;
};

// A stretch of work with many host writes in it (a request, an idle
// interrupt): the first NoSigpipe inside holds SIGPIPE back until this
// ends, so the mask changes once, and not at all when nothing writes.
class SigpipeTurn {
 public:
  SigpipeTurn() { ++NoSigpipe::turn().depth; }
  ~SigpipeTurn() {
    NoSigpipe::Turn& t = NoSigpipe::turn();
    if (--t.depth == 0 && t.blocked) {
      t.blocked = false;
      NoSigpipe::restore(t.old);
    }
  }
  SigpipeTurn(const SigpipeTurn&) = delete;
  SigpipeTurn& operator=(const SigpipeTurn&) = delete;
};

}  // namespace pc
