// The one CPU. Its interrupt flag is a lock: interrupts disabled means the
// calling thread holds it. The foreground takes it with cli() and gives it
// back with sti(); every interrupt source is a thread that takes it to run a
// handler (InterruptContext), so interrupt-time code never runs beside a
// foreground section with interrupts off, as on one x86.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "data.h"

namespace pc {

// The register file. Each thread has its own (regs()): an interrupt on a real
// CPU saves and restores the interrupted registers, which separate files give
// for free.
struct Regs {
  word ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0, bp = 0, ds = 0, es = 0;
  word flags = 0;

  static constexpr word kCarry = 0x0001;
  static constexpr word kZero = 0x0040;

  byte al() const { return byte(ax); }
  byte ah() const { return byte(ax >> 8); }
  byte bl() const { return byte(bx); }
  byte bh() const { return byte(bx >> 8); }
  byte cl() const { return byte(cx); }
  byte ch() const { return byte(cx >> 8); }
  byte dl() const { return byte(dx); }
  byte dh() const { return byte(dx >> 8); }
  void set_al(byte v) { ax = word((ax & 0xFF00) | v); }
  void set_ah(byte v) { ax = word((ax & 0x00FF) | (v << 8)); }
  void set_bl(byte v) { bx = word((bx & 0xFF00) | v); }
  void set_bh(byte v) { bx = word((bx & 0x00FF) | (v << 8)); }
  void set_cl(byte v) { cx = word((cx & 0xFF00) | v); }
  void set_ch(byte v) { cx = word((cx & 0x00FF) | (v << 8)); }
  void set_dl(byte v) { dx = word((dx & 0xFF00) | v); }
  void set_dh(byte v) { dx = word((dx & 0x00FF) | (v << 8)); }
  bool carry() const { return flags & kCarry; }
  void set_carry(bool c) { flags = word(c ? (flags | kCarry) : (flags & ~kCarry)); }
};

Regs& regs();  // the calling thread's registers

class Cpu {
 public:
  Cpu() = default;
  Cpu(const Cpu&) = delete;
  Cpu& operator=(const Cpu&) = delete;

  // CLI / STI for the calling thread. Nested CLI is a no-op; STI inside
  // interrupt-time code is ignored (handlers here never nest).
  void cli();
  void sti();
  // IF as the calling thread sees it.
  bool interrupts_enabled() const;
  bool in_interrupt() const;

  // PUSHF/CLI ... POPF: restores the interrupt state saved by save_and_cli().
  bool save_and_cli();
  void restore(bool was_enabled);

  // HLT: returns at once if an interrupt has completed since this thread's
  // last idle, else sleeps until the next one (at most `limit`). Called with
  // interrupts off it only yields, as a halted CPU with IF=0 would never wake.
  void idle(std::chrono::milliseconds limit = std::chrono::milliseconds(100));
  // Whether this thread's next idle() returns at once (an interrupt has
  // completed since its last one).
  bool interrupt_since_idle() const;

  // The interrupt-time section on this thread did nothing the program can
  // see: what it started reaches the program through a later section of
  // its own (a device driver that only queued work for its stack's loop).
  // Its end then does not end a halt, which the program would only spend
  // looking again. Ignored outside an interrupt-time section.
  void quiet_interrupt();

  // An interrupt handler that ran on the foreground's own thread (INT 28h)
  // did work the program must see: its next idle() returns at once, as a
  // halt does after an interrupt.
  void note_interrupt_work();

  // A program that did visible work (screen output) since its last empty
  // keyboard poll is busy, not waiting: that poll must not halt, or a loop
  // that shows one queued byte per pass would show one per interrupt.
  void note_work() { work_seq_.fetch_add(1, std::memory_order_relaxed); }
  // For the foreground's keyboard polls: true once per burst of work.
  bool worked_since_last_poll();

  // Changes whenever a halt ends (idle() returns). Code that saw the
  // program about to halt (its INT 28h) knows it has not run since while
  // this reads the same.
  std::uint64_t halts_ended() const { return halts_ended_.load(std::memory_order_acquire); }

  // Count of completed interrupt-time sections, for idle and for tests.
  std::uint64_t interrupt_count() const {
    return irq_seq_.load(std::memory_order_acquire);
  }

 private:
  friend class InterruptContext;
  void acquire();
  void release();

  mutable std::mutex m_;
  std::condition_variable turn_;
  std::condition_variable wake_;
  std::uint64_t next_ticket_ = 0;  // guarded by m_
  // Written under m_; read without it by a waiter looking before it sleeps.
  std::atomic<std::uint64_t> serving_{0};
  std::atomic<std::thread::id> owner_{};
  std::atomic<std::uint64_t> irq_seq_{0};
  std::atomic<std::uint64_t> work_seq_{0};
  std::atomic<std::uint64_t> work_seen_{0};
  std::atomic<std::uint64_t> halts_ended_{0};
};

// An interrupt-time section on the calling thread: holds the CPU from
// construction to destruction and counts as one interrupt for idle().
// Nests: an inner context on a thread that already holds the CPU adds nothing.
class InterruptContext {
 public:
  explicit InterruptContext(Cpu& cpu);
  ~InterruptContext();
  InterruptContext(const InterruptContext&) = delete;
  InterruptContext& operator=(const InterruptContext&) = delete;

  // Let go of the CPU for a while (a network thread inside poll()) and take
  // it back; counts as the end of one interrupt.
  void unlock();
  void lock();

 private:
  Cpu& cpu_;
  bool owned_ = false;   // this context took the lock
  bool held_ = false;
};

}  // namespace pc
