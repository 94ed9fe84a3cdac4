#include "cpu.h"

namespace pc {

namespace {
thread_local int t_interrupt_depth = 0;
thread_local std::uint64_t t_last_idle_seq = 0;
// The section this thread holds was said to be quiet (quiet_interrupt).
thread_local bool t_quiet = false;
// A waiter for the CPU, or a halt in an exchange, looks this long before
// it sleeps: a hand-over that comes that soon costs no sleep and wake-up.
constexpr auto kSpin = std::chrono::microseconds(80);

// Whether this thread's last halt was woken almost at once: it is in an
// exchange, and the next halt looks before it sleeps. "At once" is what a
// look of kSpin would nearly have caught: a serial line's interrupts, a
// few hundred microseconds apart all through a stream, are no exchange,
// and looking for each of them kept half a core busy.
thread_local bool t_exchanging = false;
constexpr auto kExchange = 2 * kSpin;

template <typename Done>
bool spin_for(Done done) {
  auto until = std::chrono::steady_clock::now() + kSpin;
  do {
    for (int i = 0; i < 64; ++i) {
      if (done()) return true;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
  } while (std::chrono::steady_clock::now() < until);
  return done();
}
}  // namespace

Regs& regs() {
  thread_local Regs r;
  return r;
}

// A ticket lock: interrupt sources and the foreground are served in arrival
// order, so a foreground that toggles CLI/STI in a tight loop cannot starve
// the interrupt threads.
void Cpu::acquire() {
  std::unique_lock<std::mutex> g(m_);
  std::uint64_t t = next_ticket_++;
  if (serving_.load(std::memory_order_relaxed) != t) {
    g.unlock();
    bool served = spin_for([&] { return serving_.load(std::memory_order_acquire) == t; });
    g.lock();
    if (!served) turn_.wait(g, [&] { return serving_.load(std::memory_order_relaxed) == t; });
  }
  owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void Cpu::release() {
  {
    std::lock_guard<std::mutex> g(m_);
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    serving_.fetch_add(1, std::memory_order_release);
  }
  turn_.notify_all();
}

bool Cpu::interrupts_enabled() const {
  return owner_.load(std::memory_order_relaxed) != std::this_thread::get_id();
}

bool Cpu::in_interrupt() const { return t_interrupt_depth > 0; }

void Cpu::cli() {
  if (!interrupts_enabled()) return;
  acquire();
}

void Cpu::sti() {
  if (interrupts_enabled() || t_interrupt_depth > 0) return;
  release();
}

bool Cpu::save_and_cli() {
  bool was = interrupts_enabled();
  cli();
  return was;
}

void Cpu::restore(bool was_enabled) {
  if (was_enabled) sti();
}

bool Cpu::worked_since_last_poll() {
  std::uint64_t now = work_seq_.load(std::memory_order_relaxed);
  return work_seen_.exchange(now, std::memory_order_relaxed) != now;
}

void Cpu::idle(std::chrono::milliseconds limit) {
  if (!interrupts_enabled()) {
    std::this_thread::yield();
    halts_ended_.fetch_add(1, std::memory_order_release);
    return;
  }
  std::uint64_t seen = t_last_idle_seq;
  auto came = [&] { return irq_seq_.load(std::memory_order_acquire) != seen; };
  if (came()) {
    t_exchanging = true;
  } else if (!(t_exchanging && spin_for(came))) {
    auto from = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> g(m_);
    wake_.wait_for(g, limit, came);
    t_exchanging = std::chrono::steady_clock::now() - from < kExchange;
  }
  t_last_idle_seq = irq_seq_.load(std::memory_order_acquire);
  halts_ended_.fetch_add(1, std::memory_order_release);
}

void Cpu::quiet_interrupt() {
  if (t_interrupt_depth > 0) t_quiet = true;
}

bool Cpu::interrupt_since_idle() const {
  return irq_seq_.load(std::memory_order_acquire) != t_last_idle_seq;
}

void Cpu::note_interrupt_work() {
  {
    std::lock_guard<std::mutex> g(m_);
    irq_seq_.fetch_add(1, std::memory_order_acq_rel);
  }
  wake_.notify_all();
}

InterruptContext::InterruptContext(Cpu& cpu) : cpu_(cpu) { lock(); }

InterruptContext::~InterruptContext() {
  if (held_) unlock();
}

void InterruptContext::lock() {
  if (held_) return;
  if (cpu_.interrupts_enabled()) {
    cpu_.acquire();
    owned_ = true;
    t_quiet = false;
  } else {
    owned_ = false;  // already inside a section on this thread
  }
  held_ = true;
  ++t_interrupt_depth;
}

void InterruptContext::unlock() {
  if (!held_) return;
  --t_interrupt_depth;
  held_ = false;
  if (owned_) {
    bool quiet = t_quiet;
    t_quiet = false;
    if (!quiet) cpu_.irq_seq_.fetch_add(1, std::memory_order_acq_rel);
    cpu_.release();  // takes m_, so a waiter in idle() cannot miss the count
    if (!quiet) cpu_.wake_.notify_all();
  }
}

}  // namespace pc
