// An 8250 / 16450 / 16550 UART on the port space. The register state is
// guarded by one mutex; a clock thread moves bytes through the shift
// registers at the pace the divisor and the line control register give, and
// the interrupt identification and the IRQ line are derived from the state by
// one function, in the chip's priority order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "data.h"
#include "ports.h"
#include "uart_line.h"

namespace pc {

enum class UartChip { U8250, U16450, U16550 };

// How fast characters cross the wire: at the divisor's baud, or as fast as
// the host and the far end take them (the registers the same either way).
enum class UartSpeed { Baud, Host };

class Uart : public PortDevice, private LineHost {
 public:
  struct Config {
    std::string name = "COM1";
    word base = 0x3F8;
    int irq = 4;
    UartChip chip = UartChip::U16550;
    bool fifo_at_reset = false;  // a 16550 left with its FIFOs on
    UartSpeed speed = UartSpeed::Baud;
  };

  // Register offsets.
  enum : word { kRbr = 0, kIer = 1, kIir = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6, kScr = 7 };

  Uart(Config cfg, std::unique_ptr<Line> line);
  ~Uart() override;
  Uart(const Uart&) = delete;
  Uart& operator=(const Uart&) = delete;

  byte in(word port) override;
  void out(word port, byte value) override;

  // Receives every change of the IRQ output (after OUT2 gating).
  void set_irq_sink(std::function<void(bool level)> sink);
  bool irq_level() const;

  const Config& config() const { return cfg_; }
  Line* line() { return line_.get(); }
  LineParams params() const;
  // Time one character takes on the wire with the current settings (none at
  // host speed).
  std::chrono::nanoseconds char_time() const;

 private:
  using Clock = std::chrono::steady_clock;

  // LineHost
  void line_ready() override;
  void line_writable() override;
  void line_status(byte pins) override;
  const char* port_name() const override { return cfg_.name.c_str(); }

  bool fifo_on() const { return (fcr_ & 0x01) != 0; }
  std::size_t rx_capacity() const { return fifo_on() ? kFifo : 1; }
  std::size_t tx_capacity() const { return fifo_on() ? kFifo : 1; }
  std::size_t rx_trigger() const;
  byte iir_locked() const;
  bool irq_locked() const;
  byte lsr_locked() const;
  byte msr_pins_locked() const;
  std::chrono::nanoseconds char_time_locked() const;
  bool host_speed() const { return cfg_.speed == UartSpeed::Host; }
  // The 16550's character time-out: four character times without a byte in
  // or out of the receive FIFO; at host speed, once the line has nothing
  // more for it.
  bool rx_timeout_due_locked(Clock::time_point now) const;
  LineParams params_locked() const;
  void params_changed_locked();
  void load_shifter_locked(Clock::time_point now);
  void receive_locked(byte b, Clock::time_point now);
  void clear_rx_locked();
  void clear_tx_locked();
  void set_pins_locked(byte pins);
  void note_pins_locked(byte old, byte now);
  // Advances the shifters and the time-out; true if anything changed.
  bool step_locked(Clock::time_point now);
  Clock::time_point next_event_locked() const;
  void settle_locked();
  // Records a change of the IRQ output in the order the state changed; every
  // section that changes state under m_ calls it before letting go.
  void note_irq_locked();
  void sync_irq();
  void run();
  void trace_access(word reg, bool write, byte value, bool dlab) const;

  static constexpr std::size_t kFifo = 16;

  const Config cfg_;
  std::unique_ptr<Line> line_;

  mutable std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;

  byte ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, fcr_ = 0;
  byte lsr_errors_ = 0;  // OE, PE, FE, BI: cleared by reading LSR
  byte pins_ = 0;        // modem-status pins from the line
  byte msr_delta_ = 0;   // MSR bits 0..3
  word divisor_ = 12;
  LineParams sent_params_;  // what the line was last told
  bool break_on_ = false;

  // Ring buffers of kFifo bytes; without FIFOs only one place is used.
  byte rx_[kFifo] = {};
  std::size_t rx_head_ = 0, rx_count_ = 0;
  byte tx_[kFifo] = {};
  std::size_t tx_head_ = 0, tx_count_ = 0;

  bool thr_ipending_ = false;    // THRE interrupt armed
  bool timeout_pending_ = false; // 16550 character time-out
  bool tsr_busy_ = false;
  bool tsr_held_ = false;  // its byte waits for room in the line
  bool rsr_busy_ = false;
  byte rsr_ = 0;
  byte last_rbr_ = 0;
  Clock::time_point rsr_done_{};
  byte tsr_ = 0;
  Clock::time_point tsr_done_{};
  bool rx_streaming_ = false;  // the line had more behind the byte coming in
  Clock::time_point rx_ready_at_{};   // the receiver takes its next byte then
  Clock::time_point rx_activity_{};   // last byte in or out of the RX FIFO
  bool line_pending_ = true;          // the line may have bytes
  bool mcr_written_ = false;          // the line has heard of DTR and RTS
  bool irq_noted_ = false;            // the output as note_irq_locked last saw it
  std::vector<bool> irq_edges_;       // noted, not yet reported

  std::mutex irq_m_;
  std::function<void(bool)> irq_sink_;  // guarded by irq_m_
  bool irq_reported_ = false;           // guarded by irq_m_

  std::thread clock_;
};

}  // namespace pc
