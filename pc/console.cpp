/*
 * Turns raw input bytes into DOS-style keys and holds the single pending break. A reader thread
 * waits in poll on the input descriptor and a wake pipe, decodes what arrives into a queue guarded
 * by m_, and then opens an InterruptContext so that a halted foreground looks again. The
 * foreground empties the queue with read_key and collects a break with take_break. Signal handlers
 * cannot take locks, so they work through atomics and write a byte to the pipe, and the reader
 * thread raises the interrupt for them.
 */
#include "console.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "screen.h"
#include "threads.h"

namespace pc {

namespace {

// What the signal handlers may touch: plain atomics and the saved settings.
std::atomic<int> g_break{0};
std::atomic<int> g_wake_fd{-1};
// Set after g_raw_fd and g_saved_termios are filled in, so whoever sees it true may use both.
std::atomic<bool> g_raw_active{false};
std::atomic<Console*> g_console{nullptr};
int g_raw_fd = -1;
struct termios g_saved_termios;

// Tested before a read and not for each key, so the queue can pass it by about one buffer: with
// 4095 keys waiting, another read of up to 256 bytes is still taken.
constexpr std::size_t kMaxKeys = 4096;
constexpr int kEscapeWaitMs = 30;

// The pipe is non-blocking, so a full one cannot hang the handler; the bytes already in it wake
// the reader anyway.
void wake_foreground_from_signal() {
  int fd = g_wake_fd.load();
  if (fd >= 0) {
    char c = 's';
    ssize_t r = write(fd, &c, 1);
    (void)r;
  }
}

void on_break_signal(int sig) {
  int expected = 0;
  if (!g_break.compare_exchange_strong(expected, sig)) {
    // The last break was never taken: the program does not poll. Stop here.
    screen::flush_from_signal();
    // _exit runs no destructors or exit handlers, so the screen and terminal are dealt with by
    // hand first. SIGINT (2) ends with status 130.
    restore_terminal();
    _exit(128 + sig);
  }
  wake_foreground_from_signal();
}

const int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_old_fatal[sizeof kFatal / sizeof kFatal[0]];

void on_fatal_signal(int sig) {
  screen::flush_from_signal();
  restore_terminal();
  // The old action goes back before the raise, or the signal would come here again. The signal
  // stays blocked while its own handler runs, which is why the raise takes effect only on return.
  for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i)
    if (kFatal[i] == sig) sigaction(sig, &g_old_fatal[i], nullptr);
  raise(sig);  // delivered to the previous action once we return
}

void install_fatal_signals() {
  static std::atomic<bool> done{false};
  // A second pass would store on_fatal_signal itself as the old action, and a crash would then
  // never reach the real one.
  if (done.exchange(true)) return;
  for (std::size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; ++i) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_fatal_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(kFatal[i], &sa, &g_old_fatal[i]);
  }
}

// Maps the number in ESC [ n ~ to a scan code: ESC [ 5 ~ gives 49h. Home and End have two numbers
// each because terminals differ. -1 means no key.
int scan_for_tilde(int n) {
  switch (n) {
    case 1: case 7: return 0x47;  // Home
    case 2: return 0x52;          // Insert
    case 3: return 0x53;          // Delete
    case 4: case 8: return 0x4F;  // End
    case 5: return 0x49;          // PgUp
    case 6: return 0x51;          // PgDn
    case 11: return 0x3B;         // F1..F5
    case 12: return 0x3C;
    case 13: return 0x3D;
    case 14: return 0x3E;
    case 15: return 0x3F;
    case 17: return 0x40;  // F6..F10
    case 18: return 0x41;
    case 19: return 0x42;
    case 20: return 0x43;
    case 21: return 0x44;
    case 23: return 0x85;  // F11, F12
    case 24: return 0x86;
  }
  return -1;
}

int scan_for_letter(char c) {
  switch (c) {
    case 'A': return 0x48;  // Up
    case 'B': return 0x50;  // Down
    case 'C': return 0x4D;  // Right
    case 'D': return 0x4B;  // Left
    case 'H': return 0x47;  // Home
    case 'F': return 0x4F;  // End
    case 'P': return 0x3B;  // F1..F4
    case 'Q': return 0x3C;
    case 'R': return 0x3D;
    case 'S': return 0x3E;
  }
  return -1;
}

}  // namespace

// The first cause wins; a request made while a break is pending changes nothing. Unlike a second
// signal, a second CTRL-C from the keyboard does not end the process here.
void request_break(int cause) {
  int expected = 0;
  g_break.compare_exchange_strong(expected, cause);
}
// Reads and clears in one step, so a break is taken once.
int take_break() { return g_break.exchange(0); }
bool break_pending() { return g_break.load() != 0; }

void install_break_signals() {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_break_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &sa, nullptr);
  install_fatal_signals();  // a crash still shows what the screen held
}

void restore_terminal() {
  if (g_raw_active.exchange(false)) tcsetattr(g_raw_fd, TCSANOW, &g_saved_termios);
}

Console::Console(int fd) : Console(fd, isatty(fd) == 1) {}

Console::Console(int fd, bool terminal) : fd_(fd), terminal_(terminal) {
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    wake_[0] = wake_[1] = -1;
  }
  if (terminal_) {
    struct termios t;
    if (tcgetattr(fd_, &t) == 0) {
      g_saved_termios = t;
      g_raw_fd = fd_;
      // Without ISIG, CTRL-C arrives as byte 3, which feed() turns into a break. Without ICRNL,
      // Enter stays 13, and without IXON, CTRL-S and CTRL-Q arrive as keys.
      t.c_lflag &= tcflag_t(~(ICANON | ECHO | ECHONL | ISIG | IEXTEN));
      t.c_iflag &= tcflag_t(~(ICRNL | INLCR | IGNCR | IXON | ISTRIP));
      t.c_cc[VMIN] = 1;
      t.c_cc[VTIME] = 0;
      // Handlers and flag come before the mode change, so a crash in between still restores the
      // terminal; restoring one that has not changed yet does no harm.
      install_fatal_signals();
      g_raw_active = true;
      tcsetattr(fd_, TCSANOW, &t);
    } else {
      terminal_ = false;
    }
  }
  g_wake_fd = wake_[1];
  previous_ = g_console.exchange(this);
  // Started last, because run() uses the members set above.
  thread_ = start_thread([this] { run(); });
}

Console::~Console() {
  Console* self = this;
  // Puts the earlier console back only if this one is still current.
  g_console.compare_exchange_strong(self, previous_);
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  // The reader may be waiting for queue space or sleeping in poll; the notify ends the first wait,
  // the byte below the second. The pipe is closed only after the join, as the thread reads from
  // it.
  space_.notify_all();
  if (wake_[1] >= 0) {
    char c = 'q';
    ssize_t r = write(wake_[1], &c, 1);
    (void)r;
  }
  thread_.join();
  int expected = wake_[1];
  g_wake_fd.compare_exchange_strong(expected, -1);
  if (terminal_) restore_terminal();
  for (int f : wake_)
    if (f >= 0) close(f);
}

void Console::push(byte b) {
  keys_.push_back(b);
}

void Console::flush_escape() {
  // An incomplete or unknown sequence: the bytes as they came.
  for (char c : esc_) push(byte(c));
  esc_.clear();
}

// A state machine whose state is esc_, which survives between calls, so a sequence split over two
// reads decodes the same. ESC [ A collects three bytes and queues 0, 48h.
void Console::feed(const byte* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    byte b = p[i];
    if (esc_.empty()) {
      if (b == 0x1B) {
        esc_.push_back(char(b));
      } else if (b == 3) {
        request_break(SIGINT);
      } else if (terminal_ && b == 0x7F) {
        push(8);
      } else {
        push(b);
      }
      continue;
    }
    esc_.push_back(char(b));
    if (esc_.size() == 2) {
      if (b == '[' || b == 'O') continue;
      // Stepping back makes the loop handle this byte again with esc_ empty. That matters when it
      // is another ESC, which must start a sequence of its own, or a CTRL-C.
      esc_.pop_back();  // ESC then an ordinary key: both, in order
      flush_escape();
      --i;
      continue;
    }
    if (esc_[1] == 'O') {
      int scan = scan_for_letter(char(b));
      if (scan >= 0) {
        push(0);
        push(byte(scan));
        esc_.clear();
      } else {
        flush_escape();
      }
      continue;
    }
    // ESC [ ...
    if (esc_.size() == 3 && b == '[') continue;  // ESC [ [ A: the Linux console's F1..F5
    if (esc_[2] == '[') {
      if (b >= 'A' && b <= 'E') {
        push(0);
        // ESC [ [ C gives 3Bh + 2 = 3Dh, which is F3.
        push(byte(0x3B + (b - 'A')));
        esc_.clear();
      } else {
        flush_escape();
      }
      continue;
    }
    // Digits and semicolons lie below 40h, so parameters go on being collected. atoi stops at the
    // first non-digit: ESC [ 5 ; 2 ~ counts as 5.
    if (b >= 0x40 && b <= 0x7E) {  // final byte
      int scan = -1;
      if (b == '~')
        scan = scan_for_tilde(std::atoi(esc_.c_str() + 2));
      else
        scan = scan_for_letter(char(b));  // modifiers (ESC [ 1 ; 5 A) are ignored
      if (scan >= 0) {
        push(0);
        push(byte(scan));
      }
      esc_.clear();  // a sequence for no key of ours is dropped whole
      continue;
    }
    // Bounds a sequence that never gets a final byte: the 17th byte releases them all as plain
    // keys.
    if (esc_.size() > 16) flush_escape();
  }
}

void Console::run() {
  Cpu& cpu = machine().cpu();
  bool reading = true;
  byte buf[256];
  for (;;) {
    {
      std::unique_lock<std::mutex> g(m_);
      space_.wait(g, [&] { return stop_ || keys_.size() < kMaxKeys; });
      if (stop_) return;
    }
    struct pollfd p[2];
    p[0] = {wake_[0], POLLIN, 0};
    p[1] = {fd_, POLLIN, 0};
    bool pending_escape;
    {
      std::lock_guard<std::mutex> g(m_);
      pending_escape = !esc_.empty();
    }
    // Once input has ended only the pipe is polled, since an ended descriptor reports ready every
    // time and the loop would spin. The timeout applies only while an escape sequence is
    // unfinished.
    int r = poll(p, reading ? 2 : 1, pending_escape ? kEscapeWaitMs : -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::lock_guard<std::mutex> g(m_);
      reading = false;
      ended_ = true;
      continue;
    }
    bool signal_wake = false;
    if (r > 0 && (p[0].revents & POLLIN)) {
      char c[16];
      ssize_t k;
      // Drains the pipe, so several signals become one interrupt. The destructor's 'q' does not
      // count as one.
      while ((k = read(wake_[0], c, sizeof c)) > 0) {
        for (ssize_t j = 0; j < k; ++j) signal_wake |= c[j] == 's';
      }
    }
    bool got = false;
    if (r == 0 && pending_escape) {
      std::lock_guard<std::mutex> g(m_);
      flush_escape();
      got = true;
    } else if (r > 0 && reading && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::lock_guard<std::mutex> g(m_);
      if (n <= 0) {
        reading = false;
        // Bytes of an unfinished sequence are queued before the end is marked, so they can still
        // be read.
        flush_escape();
        ended_ = true;
      } else {
        feed(buf, std::size_t(n));
      }
      got = true;
    }
    if (got || signal_wake || break_pending()) {
      // m_ is free again here. Holding it while waiting for the CPU could deadlock with a
      // foreground that has interrupts off and calls read_key().
      InterruptContext ic(cpu);  // the keyboard interrupt: wakes an idle foreground
    }
  }
}

bool Console::key_ready() const {
  std::lock_guard<std::mutex> g(m_);
  return !keys_.empty();
}

int Console::peek_key() const {
  std::lock_guard<std::mutex> g(m_);
  return keys_.empty() ? -1 : keys_.front();
}

// A result of 0 is a real value, the first half of an extended key; only -1 means an empty queue.
int Console::read_key() {
  int b;
  {
    std::lock_guard<std::mutex> g(m_);
    if (keys_.empty()) return -1;
    b = keys_.front();
    keys_.pop_front();
  }
  space_.notify_all();
  return b;
}

bool Console::input_ended() const {
  std::lock_guard<std::mutex> g(m_);
  return ended_ && keys_.empty();
}

Console* console() { return g_console.load(); }

}  // namespace pc
