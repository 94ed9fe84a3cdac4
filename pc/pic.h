// The master 8259 interrupt controller at ports 20h/21h.
//
// Devices drive their request lines with raise_irq/lower_irq. Every
// raise_irq is a rising edge: it latches the request in IRR. lower_irq
// withdraws a request that has not been taken yet (as a real edge-triggered
// 8259 forgets a request whose line drops before the acknowledge).
//
// Delivery runs on one "interrupt controller" thread, started on the first
// request: whenever an unmasked request is pending and nothing of equal or
// higher priority is in service (IRQ0 highest), it takes the CPU as an
// interrupt (so it waits while the foreground has interrupts disabled, as
// INTR waits for IF=1), moves the request from IRR to ISR and runs vector
// base+irq (base 08h unless ICW2 says otherwise). The handler ends the
// interrupt with a non-specific EOI (20h to port 20h) or a specific one
// (60h+n); until then that level and the lower ones are held back.
//
// A device thread may serve its own requests instead (ServedHere): what it
// raises inside one is delivered on that thread when the scope ends, the
// same way, with no hand-off to the controller's thread.
//
// Ports: 21h reads/writes IMR (OCW1). 20h takes ICW1 (bit 4 set: the chip is
// reset, IMR and ISR cleared, ICW2..ICW4 follow on 21h), OCW2 (EOI
// commands) and OCW3 (0Ah/0Bh select IRR/ISR for the next read of 20h).
#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cpu.h"
#include "ports.h"

namespace pc {

class Code;
class Memory;

class Pic : public PortDevice {
 public:
  static constexpr word kCommandPort = 0x20;
  static constexpr word kDataPort = 0x21;
  static constexpr byte kEoi = 0x20;

  Pic(Cpu& cpu, Code& code, Memory& mem);
  ~Pic() override;
  Pic(const Pic&) = delete;
  Pic& operator=(const Pic&) = delete;

  void raise_irq(int irq);
  void lower_irq(int irq);

  // While one of these lives on a thread, the requests that thread raises
  // are latched without waking the controller's thread; when it ends, the
  // thread takes the CPU as an interrupt and delivers them itself, as an
  // interrupt source may. A device's clock thread makes one where it holds
  // no lock a handler may need: at 115200 baud a UART interrupts every
  // millisecond or so, and waking another thread for each cost as much as
  // the work. Requests it cannot deliver now (masked, a level in service)
  // are the controller thread's, as any others.
  class ServedHere {
   public:
    ServedHere();
    ~ServedHere();
    ServedHere(const ServedHere&) = delete;
    ServedHere& operator=(const ServedHere&) = delete;

   private:
    bool outer_;
  };

  byte in(word port) override;
  void out(word port, byte value) override;

  // Ends delivery for good (machine shut-down); later requests are latched
  // but never delivered. Safe to call more than once.
  void stop();

  byte irr() const;
  byte isr() const;
  byte imr() const;
  byte vector_base() const;

 private:
  int deliverable() const;  // with m_ held: the IRQ to deliver, or -1
  void ensure_thread();     // with m_ held
  void run();
  void eoi_nonspecific();   // with m_ held
  // Takes the CPU and runs the handler of one deliverable request; false
  // when there was none. `g` holds m_ on entry and on return.
  bool deliver_one(std::unique_lock<std::mutex>& g);
  void serve_here();  // a ServedHere's end

  Cpu& cpu_;
  Code& code_;
  Memory& mem_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  byte irr_ = 0, isr_ = 0, imr_ = 0, base_ = 0x08;
  int init_step_ = 0;  // ICW2..ICW4 still expected on the data port
  bool icw4_ = false, single_ = true;
  bool read_isr_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

Pic& pic();  // the machine's controller

}  // namespace pc
