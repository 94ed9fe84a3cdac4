// Threads of the PC's devices. They never take the process's terminal
// signals (SIGINT, SIGTERM, SIGHUP, SIGQUIT): those are for the foreground,
// and a device thread's blocking calls should not see EINTR from them.
#pragma once

#include <signal.h>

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
  pthread_sigmask(SIG_BLOCK, &block, &old);  // the new thread inherits the mask
  std::thread t(std::forward<F>(f));
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return t;
}

}  // namespace pc
