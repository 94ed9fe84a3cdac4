#include "screen.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace pc::screen {

namespace {

constexpr std::size_t kHold = 4096;

// What the signal handlers read: the bytes before the count that announces
// them, and whether a write of them is under way.
char g_buf[kHold];
std::atomic<std::size_t> g_len{0};
std::atomic<bool> g_writing{false};
std::atomic<bool> g_direct{false};
std::mutex g_m;

void write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t r = ::write(fd, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return;  // what the terminal refuses is lost, as an unbuffered write's would be
    }
    p += r;
    n -= std::size_t(r);
  }
}

void flush_locked() {
  std::size_t n = g_len.load(std::memory_order_acquire);
  if (n == 0) return;
  g_writing.store(true, std::memory_order_release);
  write_all(STDOUT_FILENO, g_buf, n);
  g_len.store(0, std::memory_order_release);
  g_writing.store(false, std::memory_order_release);
}

ssize_t out_write(void*, const char* p, std::size_t n) {
  std::lock_guard<std::mutex> g(g_m);
  if (g_direct.load(std::memory_order_acquire)) {
    write_all(STDOUT_FILENO, p, n);
    return ssize_t(n);
  }
  std::size_t len = g_len.load(std::memory_order_relaxed);
  if (len + n > kHold) {
    flush_locked();
    len = 0;
  }
  if (n >= kHold) {
    write_all(STDOUT_FILENO, p, n);
    return ssize_t(n);
  }
  std::memcpy(g_buf + len, p, n);
  g_len.store(len + n, std::memory_order_release);
  return ssize_t(n);
}

// stderr shares the terminal: what stdout holds goes first.
ssize_t err_write(void*, const char* p, std::size_t n) {
  {
    std::lock_guard<std::mutex> g(g_m);
    flush_locked();
  }
  write_all(STDERR_FILENO, p, n);
  return ssize_t(n);
}

FILE* open_stream(cookie_write_function_t* w) {
  cookie_io_functions_t io{};
  io.write = w;
  FILE* f = fopencookie(nullptr, "w", io);
  if (f != nullptr) setvbuf(f, nullptr, _IONBF, 0);
  return f;
}

}  // namespace

void install() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::fflush(stdout);
    std::fflush(stderr);
    FILE* out = open_stream(out_write);
    FILE* err = open_stream(err_write);
    if (out == nullptr || err == nullptr) return;  // the host's streams, as they were
    stdout = out;
    stderr = err;
  });
}

void flush() {
  std::fflush(stdout);  // a program that buffers stdout itself hands it over first
  std::lock_guard<std::mutex> g(g_m);
  flush_locked();
}

void finish() {
  std::fflush(stdout);
  std::lock_guard<std::mutex> g(g_m);
  flush_locked();
  g_direct.store(true, std::memory_order_release);
}

void flush_from_signal() {
  if (g_writing.load(std::memory_order_acquire)) return;
  write_all(STDOUT_FILENO, g_buf, g_len.load(std::memory_order_acquire));
  g_len.store(0, std::memory_order_release);
}

std::size_t held() { return g_len.load(std::memory_order_acquire); }

}  // namespace pc::screen
