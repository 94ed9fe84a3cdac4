/*
 * Turns device requests into handler calls on a dedicated thread. raise_irq sets a bit in irr_ and
 * wakes run, which picks a level through deliverable, moves its bit to isr_ and calls the handler
 * found in the vector table. The handler's EOI comes back through out, which wakes run for the
 * next level. m_ guards the registers and is released before a handler is called.
 */
#include "pic.h"

#include "code.h"
#include "machine.h"
#include "threads.h"
#include "trace.h"

namespace pc {

Pic::Pic(Cpu& cpu, Code& code, Memory& mem) : cpu_(cpu), code_(code), mem_(mem) {}

Pic::~Pic() { stop(); }

void Pic::stop() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_);
    stopping_ = true;
    // Moving the handle out under m_ leaves a second stop() nothing to join. The join itself waits
    // until m_ is free, because run needs the lock to see stopping_.
    t = std::move(thread_);
  }
  cv_.notify_all();
  if (t.joinable()) {
    if (t.get_id() == std::this_thread::get_id())
      t.detach();  // stopped from inside a handler: the loop ends by itself
    else
      t.join();
  }
}

void Pic::ensure_thread() {
  if (thread_.joinable() || stopping_) return;
  thread_ = start_thread([this] { run(); });
}

void Pic::raise_irq(int irq) {
  if (irq < 0 || irq > 7) return;
  {
    std::lock_guard<std::mutex> g(m_);
    irr_ |= byte(1u << irq);
    ensure_thread();
  }
  cv_.notify_all();
}

void Pic::lower_irq(int irq) {
  if (irq < 0 || irq > 7) return;
  std::lock_guard<std::mutex> g(m_);
  irr_ &= byte(~(1u << irq));
}

// Scans from IRQ0 down in priority. With IRQ4 in service (isr_ 0x10), a pending IRQ1 is returned
// at i = 1, while a pending IRQ5 is never reached: i = 4 returns -1 first.
int Pic::deliverable() const {
  byte req = byte(irr_ & ~imr_);
  for (int i = 0; i < 8; ++i) {
    byte bit = byte(1u << i);
    if (isr_ & bit) return -1;  // this level or a higher one is in service
    if (req & bit) return i;
  }
  return -1;
}

void Pic::eoi_nonspecific() {
  for (int i = 0; i < 8; ++i) {
    // The lowest set bit is the highest level in service, so nested handlers end innermost first.
    if (isr_ & (1u << i)) {
      isr_ &= byte(~(1u << i));
      return;
    }
  }
}

byte Pic::in(word port) {
  std::lock_guard<std::mutex> g(m_);
  if (port == kDataPort) return imr_;
  return read_isr_ ? isr_ : irr_;
}

void Pic::out(word port, byte v) {
  {
    std::lock_guard<std::mutex> g(m_);
    if (port == kCommandPort) {
      if (v & 0x10) {  // ICW1
        icw4_ = v & 0x01;
        single_ = v & 0x02;
        imr_ = 0;
        isr_ = 0;
        read_isr_ = false;
        init_step_ = 2;
      } else if (v & 0x08) {  // OCW3
        if (v & 0x02) read_isr_ = v & 0x01;
      } else {  // OCW2
        bool eoi = v & 0x20;
        bool specific = v & 0x40;
        if (eoi && specific)
          isr_ &= byte(~(1u << (v & 7)));
        else if (eoi)
          eoi_nonspecific();
      }
    } else if (init_step_ == 2) {
      base_ = byte(v & 0xF8);
      // ICW1 of 0x11 leads through steps 2, 3, 4, 0; 0x13 sets single_ and skips step 3.
      init_step_ = !single_ ? 3 : (icw4_ ? 4 : 0);
    } else if (init_step_ == 3) {
      init_step_ = icw4_ ? 4 : 0;  // cascade wiring: nothing hangs off ours
    } else if (init_step_ == 4) {
      init_step_ = 0;  // 8086 mode; auto-EOI is not modelled
    } else {
      imr_ = v;
    }
    // An EOI or a new mask can free a request latched earlier.
    if (deliverable() >= 0) ensure_thread();
  }
  cv_.notify_all();
}

byte Pic::irr() const {
  std::lock_guard<std::mutex> g(m_);
  return irr_;
}
byte Pic::isr() const {
  std::lock_guard<std::mutex> g(m_);
  return isr_;
}
byte Pic::imr() const {
  std::lock_guard<std::mutex> g(m_);
  return imr_;
}
byte Pic::vector_base() const {
  std::lock_guard<std::mutex> g(m_);
  return base_;
}

void Pic::run() {
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    cv_.wait(g, [&] { return stopping_ || deliverable() >= 0; });
    if (stopping_) return;
    g.unlock();
    {
      // Never hold m_ while waiting for the CPU: handlers write our ports.
      InterruptContext ic(cpu_);
      // The CPU is taken before m_, and the state may have changed during that wait, so the level
      // is chosen afresh.
      g.lock();
      int irq = deliverable();  // it may have been masked or withdrawn meanwhile
      if (irq < 0 || stopping_) {
        g.unlock();
      } else {
        byte bit = byte(1u << irq);
        irr_ &= byte(~bit);
        isr_ |= bit;
        byte v = byte(base_ + irq);
        g.unlock();
        // Each vector is four bytes, offset first: IRQ4 at base 0x08 gives v = 0x0C, read from
        // 0x30 and 0x32.
        far_void h{mem_.peek16(v * 4u), mem_.peek16(v * 4u + 2)};
        tracef(Trace::Int, "IRQ%d -> INT %02Xh %04X:%04X", irq, v, h.seg, h.off);
        code_.call(h);
      }
    }
    g.lock();
  }
}

Pic& pic() { return machine().pic(); }

}  // namespace pc
