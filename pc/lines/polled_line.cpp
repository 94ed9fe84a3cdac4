// The byte ring and the polled-line base every backend with an I/O thread
// builds on.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "bios.h"
#include "threads.h"
#include "trace.h"
#include "uart_lines.h"

namespace pc {

namespace {
// A read of a few bytes this soon after the one before is part of a
// stream; in one the line reads once per step (rx_due).
constexpr auto kRxStream = std::chrono::milliseconds(5);
constexpr auto kRxStep = std::chrono::milliseconds(2);
constexpr ssize_t kRxStreamBytes = 4;
}  // namespace

// ---------------------------------------------------------------- ByteRing

std::size_t ByteRing::push(const byte* p, std::size_t n) {
  // Takes only what fits and returns that count, so the rest stays the caller's problem. The write
  // slot wraps: with 8 slots, head_ 6 and count_ 3, the next byte goes to slot (6 + 3) % 8 = 1.
  std::size_t k = std::min(n, room());
  for (std::size_t i = 0; i < k; ++i) buf_[(head_ + count_ + i) % buf_.size()] = p[i];
  count_ += k;
  return k;
}

bool ByteRing::pop(byte& b) {
  if (count_ == 0) return false;
  b = buf_[head_];
  head_ = (head_ + 1) % buf_.size();
  --count_;
  return true;
}

std::size_t ByteRing::peek(byte* out, std::size_t max) const {
  std::size_t k = std::min(max, count_);
  for (std::size_t i = 0; i < k; ++i) out[i] = buf_[(head_ + i) % buf_.size()];
  return k;
}

// The clamp makes an oversized n empty the ring instead of underflowing count_. After peek() this
// discards only the bytes that were really used.
void ByteRing::drop(std::size_t n) {
  n = std::min(n, count_);
  head_ = (head_ + n) % buf_.size();
  count_ -= n;
}

// -------------------------------------------------------------- PolledLine

PolledLine::PolledLine(bool honours_rts) : honours_rts_(honours_rts) {
  wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_ < 0) {
    std::perror("pc: eventfd");
    std::abort();
  }
}

// A derived class must call stop() in its own destructor: loop() is its override and uses its
// members, which are gone by the time this runs. The call here then finds nothing to join.
PolledLine::~PolledLine() {
  stop();
  if (wake_ >= 0) close(wake_);
}

void PolledLine::attach(LineHost* host) {
  // host_ is set before the thread starts because loop() may report pins at once. Starting here
  // and not in the constructor also lets the virtual loop() resolve to the derived class.
  host_ = host;
  io_ = start_thread([this] { loop(); });
}

void PolledLine::stop() {
  {
    std::lock_guard<std::mutex> g(m_);
    // A repeated call returns here once the thread has been joined.
    if (stop_ && !io_.joinable()) return;
    stop_ = true;
  }
  // The thread may be in a poll without timeout, so it must be woken to see stop_; otherwise the
  // join would never return.
  wake();
  if (io_.joinable()) io_.join();
}

bool PolledLine::stopping() {
  std::lock_guard<std::mutex> g(m_);
  return stop_;
}

void PolledLine::wake() {
  std::uint64_t one = 1;
  ssize_t r = write(wake_, &one, sizeof one);
  (void)r;  // a full counter still wakes the poller
}

// One read resets the counter, so several wakes before it cost one pass of the loop.
void PolledLine::drain_wake() {
  std::uint64_t v;
  ssize_t r = read(wake_, &v, sizeof v);
  (void)r;
}

bool PolledLine::take(byte& b) {
  bool poke;
  {
    std::lock_guard<std::mutex> g(m_);
    // With RTS low the bytes stay queued, not lost; more() applies the same test.
    if (honours_rts_ && !rts_) return false;
    bool was_full = rx_.room() == 0;
    if (!rx_.pop(b)) return false;
    if (!rx_more_.empty()) {
      // The overflow refills the ring in arrival order as slots come free. deliver() adds behind
      // it while it is not empty, so no byte overtakes another.
      std::size_t k = rx_.push(reinterpret_cast<const byte*>(rx_more_.data()), rx_more_.size());
      rx_more_.erase(0, k);
    }
    // the thread stopped reading (it may go on), or waits for the last byte
    poke = (was_full && rx_more_.empty()) || (wake_when_drained_ && rx_.empty());
  }
  if (poke) wake();
  return true;
}

void PolledLine::put(byte b) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(m_);
    was_empty = tx_.empty();
    if (tx_.push(&b, 1) == 0) {  // only a caller that did not ask room()
      tracef(Trace::Uart, "%s line output full, byte dropped", port());
      return;
    }
  }
  // Output that was already waiting has the thread watching for it. During a receive step the poll
  // is capped by rx_due(), so the thread finds the new byte within a few milliseconds without a
  // wake for each character.
  if (was_empty && !stepping_.load(std::memory_order_relaxed)) wake();
}

bool PolledLine::more() {
  std::lock_guard<std::mutex> g(m_);
  return !rx_.empty() && !(honours_rts_ && !rts_);
}

std::size_t PolledLine::room() {
  std::lock_guard<std::mutex> g(m_);
  std::size_t k = tx_.room();
  // Remembers that a caller was turned away, so the next space made is announced through
  // line_writable().
  if (k == 0) want_room_ = true;
  return k;
}

// The caller holds m_. The request is cleared here, so one refusal gives one notice; the caller
// sends it with tell_writable() after unlocking, since a host that calls back into put() or room()
// would otherwise deadlock.
bool PolledLine::tx_freed_locked() {
  if (!want_room_ || tx_.room() == 0) return false;
  want_room_ = false;
  return true;
}

void PolledLine::tell_writable() {
  if (host_) host_->line_writable();
}

void PolledLine::set_params(const LineParams& p) {
  {
    std::lock_guard<std::mutex> g(m_);
    params_ = p;
  }
  wake();
}

void PolledLine::set_control(bool dtr, bool rts) {
  {
    std::lock_guard<std::mutex> g(m_);
    // Counts falling edges. A DTR that drops and rises between two looks by the thread reads as
    // still high, but the count has gone up by one.
    if (dtr_ && !dtr) ++dtr_drops_;
    dtr_ = dtr;
    rts_ = rts;
    control_set_ = true;
  }
  wake();
}

// Null pointers skip that value. The result says whether set_control() has been called yet.
bool PolledLine::control(bool* dtr, bool* rts, unsigned* dtr_drops) {
  std::lock_guard<std::mutex> g(m_);
  if (dtr) *dtr = dtr_;
  if (rts) *rts = rts_;
  if (dtr_drops) *dtr_drops = dtr_drops_;
  return control_set_;
}

LineParams PolledLine::params() {
  std::lock_guard<std::mutex> g(m_);
  return params_;
}

// Drops nothing: with room for 3, a delivery of 5 puts 3 in the ring and 2 in rx_more_. The host
// is told only when the ring goes from empty to not empty, and outside the lock so it may call
// take().
void PolledLine::deliver(const byte* p, std::size_t n) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> g(m_);
    was_empty = rx_.empty();
    std::size_t k = rx_more_.empty() ? rx_.push(p, n) : 0;
    rx_more_.append(reinterpret_cast<const char*>(p + k), n - k);
  }
  if (was_empty && n > 0 && host_) host_->line_ready();
}

// Zero while overflow waits, even if the ring has space, so the thread stops reading and the
// backlog stays in the kernel.
std::size_t PolledLine::rx_room() {
  std::lock_guard<std::mutex> g(m_);
  return rx_more_.empty() ? rx_.room() : 0;
}

std::size_t PolledLine::rx_waiting() {
  std::lock_guard<std::mutex> g(m_);
  return rx_.size() + rx_more_.size();
}

void PolledLine::wake_when_drained(bool on) {
  std::lock_guard<std::mutex> g(m_);
  wake_when_drained_ = on;
}

bool PolledLine::tx_pending() {
  std::lock_guard<std::mutex> g(m_);
  return !tx_.empty();
}

void PolledLine::tx_clear() {
  bool freed;
  {
    std::lock_guard<std::mutex> g(m_);
    tx_.clear();
    freed = tx_freed_locked();
  }
  if (freed) tell_writable();
}

// Bytes leave the queue before they are sent, unlike in write_from_tx(); the caller must deliver
// or keep them.
std::size_t PolledLine::tx_take(byte* out, std::size_t max) {
  std::size_t k;
  bool freed;
  {
    std::lock_guard<std::mutex> g(m_);
    k = tx_.peek(out, max);
    tx_.drop(k);
    freed = tx_freed_locked();
  }
  if (freed) tell_writable();
  return k;
}

bool PolledLine::read_into_rx(int fd) {
  byte buf[4096];
  std::size_t room = std::min(rx_room(), sizeof buf);
  // A read of zero bytes would return 0 and be taken for the end of the stream below.
  if (room == 0) return true;
  ssize_t n = read(fd, buf, room);
  if (n > 0) {
    auto now = std::chrono::steady_clock::now();
    // a lone character (an echo, a key) is never held back
    rx_stream_ = now - last_read_ < kRxStream && n >= kRxStreamBytes;
    last_read_ = now;
    deliver(buf, std::size_t(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  // End of file or a real error: the caller decides whether the line is gone.
  return false;
}

// False while the thread should leave input to gather, with *timeout_ms shortened to the end of
// the step. A stream read 0.5 ms ago has 1.5 ms left: a timeout of -1 becomes 2. Rounding down
// would wake the thread early and end in polls of 0 ms.
bool PolledLine::rx_due(int* timeout_ms) {
  auto left = last_read_ + kRxStep - std::chrono::steady_clock::now();
  if (!rx_stream_ || left <= std::chrono::steady_clock::duration::zero()) {
    rx_stream_ = false;  // the next read says whether the stream goes on
    stepping_.store(false, std::memory_order_relaxed);
    return true;
  }
  int ms = int(std::chrono::ceil<std::chrono::milliseconds>(left).count());
  if (*timeout_ms < 0 || ms < *timeout_ms) *timeout_ms = ms;
  stepping_.store(true, std::memory_order_relaxed);
  return false;
}

// Sends from a copy so that m_ is not held during the system call, then drops only what was
// accepted. After a partial send the rest stays at the front, and bytes put() added meanwhile are
// behind it.
bool PolledLine::write_from_tx(int fd) {
  byte buf[4096];
  std::size_t k;
  {
    std::lock_guard<std::mutex> g(m_);
    k = tx_.peek(buf, sizeof buf);
  }
  if (k == 0) return true;
  // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE. A descriptor that is no
  // socket, such as a pty master, fails with ENOTSOCK and gets a plain write.
  ssize_t n = send(fd, buf, k, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = write(fd, buf, k);
  if (n > 0) {
    bool freed;
    {
      std::lock_guard<std::mutex> g(m_);
      tx_.drop(std::size_t(n));
      freed = tx_freed_locked();
    }
    if (freed) tell_writable();
    return true;
  }
  return n < 0 && (errno == EAGAIN || errno == EINTR);
}

// The formatted text is cut at 255 characters.
void PolledLine::say(const char* fmt, ...) {
  char text[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  device_message(std::string("pc: ") + port() + " " + text + "\n");  // on a line of its own
}

void PolledLine::report_pins(byte pins) {
  if (host_) host_->line_status(pins);
}

}  // namespace pc
