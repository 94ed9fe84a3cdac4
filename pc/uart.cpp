#include "uart.h"

#include <algorithm>

#include "pic.h"
#include "threads.h"
#include "trace.h"

namespace pc {

namespace {

constexpr byte kLsrDr = 0x01;
constexpr byte kLsrOe = 0x02;
constexpr byte kLsrThre = 0x20;
constexpr byte kLsrTemt = 0x40;

constexpr byte kMcrDtr = 0x01;
constexpr byte kMcrRts = 0x02;
constexpr byte kMcrOut2 = 0x08;
constexpr byte kMcrLoop = 0x10;

const char* reg_name(word reg, bool write, bool dlab) {
  switch (reg) {
    case Uart::kRbr: return dlab ? "DLL" : (write ? "THR" : "RBR");
    case Uart::kIer: return dlab ? "DLM" : "IER";
    case Uart::kIir: return write ? "FCR" : "IIR";
    case Uart::kLcr: return "LCR";
    case Uart::kMcr: return "MCR";
    case Uart::kLsr: return "LSR";
    case Uart::kMsr: return "MSR";
    default: return "SCR";
  }
}

// How late the next character may start and still keep the line's
// cadence: one character time, or 2 ms where that is longer.
std::chrono::nanoseconds cadence_slack(std::chrono::nanoseconds ct) {
  return std::max<std::chrono::nanoseconds>(ct, std::chrono::milliseconds(2));
}

// In a stream the thread wakes this often at most and takes every
// character whose time has come: at 115200 baud a wake-up per character,
// each way, cost a host core a fifth of its time and woke the line's
// thread and the program as often. Well inside the cadence's slack, so
// the line keeps its rate; a lone character keeps its own time.
constexpr auto kStreamStep = std::chrono::microseconds(1200);

}  // namespace

Uart::Uart(Config cfg, std::unique_ptr<Line> line)
    : cfg_(std::move(cfg)), line_(line ? std::move(line) : std::make_unique<Line>()) {
  if (cfg_.fifo_at_reset && cfg_.chip == UartChip::U16550) fcr_ = 0x01;
  line_->attach(this);
  {
    std::lock_guard<std::mutex> g(m_);
    sent_params_ = params_locked();
    line_->set_params(sent_params_);
    // DTR and RTS reach the line only once the program writes MCR: a device
    // keeps the call an earlier program left up until then.
  }
  clock_ = start_thread([this] { run(); });
}

Uart::~Uart() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  clock_.join();
  {
    std::lock_guard<std::mutex> g(irq_m_);
    irq_sink_ = nullptr;
  }
  line_.reset();  // its threads may still report to us until it is gone
}

void Uart::set_irq_sink(std::function<void(bool)> sink) {
  std::lock_guard<std::mutex> g(irq_m_);
  irq_sink_ = std::move(sink);
  irq_reported_ = false;
  bool level;
  {
    std::lock_guard<std::mutex> l(m_);
    note_irq_locked();
    irq_edges_.clear();  // the new sink starts from the present level
    level = irq_noted_;
  }
  if (level && irq_sink_) {
    irq_reported_ = true;
    irq_sink_(true);
  }
}

bool Uart::irq_level() const {
  std::lock_guard<std::mutex> g(m_);
  return irq_locked();
}

LineParams Uart::params() const {
  std::lock_guard<std::mutex> g(m_);
  return params_locked();
}

std::chrono::nanoseconds Uart::char_time() const {
  std::lock_guard<std::mutex> g(m_);
  return char_time_locked();
}

std::size_t Uart::rx_trigger() const {
  static const std::size_t levels[4] = {1, 4, 8, 14};
  return levels[fcr_ >> 6];
}

// The interrupt identification, highest priority first: line status,
// received data (or the FIFO time-out), transmitter empty, modem status.
byte Uart::iir_locked() const {
  byte fifo_bits = fifo_on() ? 0xC0 : 0x00;
  if ((ier_ & 0x04) && (lsr_errors_ & 0x1E)) return fifo_bits | 0x06;
  if (ier_ & 0x01) {
    if (fifo_on()) {
      if (rx_count_ >= rx_trigger()) return fifo_bits | 0x04;
      if (timeout_pending_) return fifo_bits | 0x0C;
    } else if (rx_count_ > 0) {
      return 0x04;
    }
  }
  if ((ier_ & 0x02) && thr_ipending_) return fifo_bits | 0x02;
  if ((ier_ & 0x08) && (msr_delta_ & 0x0F)) return fifo_bits | 0x00;
  return fifo_bits | 0x01;
}

// OUT2 gates the chip's interrupt output onto the bus, as on a PC.
bool Uart::irq_locked() const { return !(iir_locked() & 0x01) && (mcr_ & kMcrOut2); }

byte Uart::lsr_locked() const {
  byte v = lsr_errors_;
  if (rx_count_ > 0) v |= kLsrDr;
  if (tx_count_ == 0) v |= kLsrThre;
  if (tx_count_ == 0 && !tsr_busy_) v |= kLsrTemt;
  return v;
}

// In loopback the outputs feed the inputs: RTS->CTS, DTR->DSR, OUT1->RI,
// OUT2->DCD.
byte Uart::msr_pins_locked() const {
  if (!(mcr_ & kMcrLoop)) return pins_;
  byte p = 0;
  if (mcr_ & kMcrRts) p |= kMsrCts;
  if (mcr_ & kMcrDtr) p |= kMsrDsr;
  if (mcr_ & 0x04) p |= kMsrRi;
  if (mcr_ & kMcrOut2) p |= kMsrDcd;
  return p;
}

LineParams Uart::params_locked() const {
  LineParams p;
  unsigned d = divisor_ ? divisor_ : 0x10000u;
  p.baud = 115200u / d;
  p.data_bits = 5 + (lcr_ & 0x03);
  p.stop_bits = (lcr_ & 0x04) ? 2 : 1;
  static const char par[4] = {'O', 'E', 'M', 'S'};
  p.parity = (lcr_ & 0x08) ? par[(lcr_ >> 4) & 0x03] : 'N';
  return p;
}

std::chrono::nanoseconds Uart::char_time_locked() const {
  // At host speed a character is on the wire as soon as the line takes it;
  // the divisor and LCR still say what the program and the line were told.
  if (host_speed()) return std::chrono::nanoseconds(0);
  // In half bits: start, data, parity, stop (1.5 stop bits with 5 data bits).
  unsigned halves = 2 + 2 * (5 + (lcr_ & 0x03)) + ((lcr_ & 0x08) ? 2 : 0);
  if (lcr_ & 0x04) halves += ((lcr_ & 0x03) == 0) ? 3 : 4;
  else halves += 2;
  std::uint64_t d = divisor_ ? divisor_ : 0x10000u;
  return std::chrono::nanoseconds(halves * d * 1000000000ull / (2 * 115200ull));
}

void Uart::params_changed_locked() {
  LineParams p = params_locked();
  cv_.notify_all();  // the character time may have changed
  if (p == sent_params_) return;
  sent_params_ = p;
  if (trace_on(Trace::Uart)) {
    tracef(Trace::Uart, "%s line %u %d%c%d", port_name(), p.baud, p.data_bits, p.parity,
           p.stop_bits);
  }
  line_->set_params(p);
}

void Uart::load_shifter_locked(Clock::time_point now) {
  if (tsr_busy_ || tx_count_ == 0) return;
  tsr_ = tx_[tx_head_];
  tx_head_ = (tx_head_ + 1) % kFifo;
  --tx_count_;
  auto ct = char_time_locked();
  // Back-to-back characters keep their cadence; after an idle line the
  // character starts now. A refill that comes late only by the host's
  // scheduling (an interrupt handler a thread hand-off away) still counts
  // as back to back: the line's average rate stays the baud's.
  Clock::time_point start = (now - tsr_done_ < cadence_slack(ct)) ? tsr_done_ : now;
  tsr_done_ = start + ct;
  tsr_busy_ = true;
  if (tx_count_ == 0 && (ier_ & 0x02)) thr_ipending_ = true;
  if (!host_speed()) cv_.notify_all();  // at host speed the caller settles it
}

void Uart::receive_locked(byte b, Clock::time_point now) {
  if (rx_count_ >= rx_capacity()) {
    lsr_errors_ |= kLsrOe;  // only the loopback path can get here
    return;
  }
  rx_[(rx_head_ + rx_count_) % kFifo] = b;
  ++rx_count_;
  rx_activity_ = now;
}

void Uart::clear_rx_locked() {
  rx_head_ = rx_count_ = 0;
  timeout_pending_ = false;
  cv_.notify_all();
}

void Uart::clear_tx_locked() {
  bool had = tx_count_ > 0;
  tx_head_ = tx_count_ = 0;
  if (had && (ier_ & 0x02)) thr_ipending_ = true;
}

void Uart::set_pins_locked(byte pins) {
  byte old = msr_pins_locked();
  pins_ = pins & 0xF0;
  note_pins_locked(old, msr_pins_locked());
}

void Uart::note_pins_locked(byte old, byte now) {
  byte changed = old ^ now;
  if (changed & kMsrCts) msr_delta_ |= 0x01;
  if (changed & kMsrDsr) msr_delta_ |= 0x02;
  if ((old & kMsrRi) && !(now & kMsrRi)) msr_delta_ |= 0x04;  // trailing edge
  if (changed & kMsrDcd) msr_delta_ |= 0x08;
}

bool Uart::step_locked(Clock::time_point now) {
  bool changed = false;
  if (tsr_busy_ && now >= tsr_done_) {
    // A line with no room holds the character in the shift register, so the
    // holding register stays full and THRE low until it has room: the
    // program's THRE-driven loop waits, nothing is dropped.
    bool out = true;
    if (mcr_ & kMcrLoop) {
      receive_locked(tsr_, now);
    } else if (line_->room() > 0) {
      line_->put(tsr_);
    } else {
      out = false;
      if (!tsr_held_) tracef(Trace::Uart, "%s line output full, transmitter held", port_name());
      tsr_held_ = true;
    }
    if (out) {
      tsr_busy_ = tsr_held_ = false;
      load_shifter_locked(now);
      changed = true;
    }
  }
  if (rsr_busy_ && now >= rsr_done_ && rx_count_ < rx_capacity()) {
    rsr_busy_ = false;
    receive_locked(rsr_, now);
    changed = true;
  }
  // The wire waits while the receiver is full: a byte is taken from the line
  // only when the shift register is free, so nothing is lost to overrun.
  if (!rsr_busy_ && line_pending_ && !(mcr_ & kMcrLoop)) {
    byte b;
    if (line_->take(b)) {
      auto ct = char_time_locked();
      Clock::time_point start = (now - rsr_done_ < cadence_slack(ct)) ? rsr_done_ : now;
      rsr_ = b;
      rsr_done_ = start + ct;
      rsr_busy_ = true;
      rx_streaming_ = line_->more();
    } else {
      line_pending_ = false;
    }
  }
  if (rx_timeout_due_locked(now)) {
    timeout_pending_ = true;
    changed = true;
  }
  return changed;
}

bool Uart::rx_timeout_due_locked(Clock::time_point now) const {
  if (!fifo_on() || rx_count_ == 0 || timeout_pending_) return false;
  // With no character time the clock cannot say "silence": a time-out per
  // byte would interrupt a handler between every two bytes of a burst.
  if (host_speed()) return !rsr_busy_ && (!line_pending_ || (mcr_ & kMcrLoop));
  return now >= rx_activity_ + 4 * char_time_locked();
}

// At host speed a register access carries the wire along at once: what the
// program wrote leaves, and what the line holds fills the receiver, before
// the access returns, in the order the clock thread would have taken.
// A handler then finds the FIFO emptied (THRE) or refilled (DR) on its
// next look instead of a thread hand-off later.
void Uart::settle_locked() {
  if (!host_speed()) return;
  Clock::time_point now = Clock::now();
  for (int i = 0; i < 2 * int(kFifo) + 4 && step_locked(now); ++i) {
  }
}

Uart::Clock::time_point Uart::next_event_locked() const {
  Clock::time_point next = Clock::time_point::max();
  if (tsr_busy_ && !tsr_held_) next = std::min(next, tsr_done_);
  if (rsr_busy_ && rx_count_ < rx_capacity()) next = std::min(next, rsr_done_);
  if (fifo_on() && rx_count_ > 0 && !timeout_pending_ && !host_speed())
    next = std::min(next, rx_activity_ + 4 * char_time_locked());
  return next;
}

void Uart::run() {
  std::unique_lock<std::mutex> g(m_);
  Clock::time_point stepped{};  // the last step that moved a character
  while (!stop_) {
    Clock::time_point now = Clock::now();
    if (step_locked(now)) {
      stepped = now;
      note_irq_locked();
      g.unlock();
      {
        // The interrupt this raises runs here, on the clock's thread, as
        // the chip's INTR reaches the CPU with no one in between.
        Pic::ServedHere here;
        sync_irq();
      }
      g.lock();
      continue;
    }
    Clock::time_point next = next_event_locked();
    if (next == Clock::time_point::max()) {
      cv_.wait(g);
    } else {
      // A stream: characters queued behind the one going out, or more
      // behind the one coming in (on the line, or received and unread). Counted
      // from the last step, so that wake-ups between steps (the program
      // writing, the line delivering) do not put it off.
      bool stream = (tsr_busy_ && tx_count_ > 0) || (rsr_busy_ && (rx_streaming_ || rx_count_ > 0));
      if (stream) next = std::max(next, stepped + kStreamStep);
      cv_.wait_until(g, next);
    }
  }
}

void Uart::note_irq_locked() {
  bool level = irq_locked();
  if (level == irq_noted_) return;
  irq_noted_ = level;
  irq_edges_.push_back(level);
}

// Every change of state may change the IRQ output. The changes were noted
// under m_ as they happened, so a pulse is reported even when another
// thread ended it (a poll of IIR, say) before its maker got here: sampling
// the level now would lose it, and with it the edge the 8259 latches.
// irq_m_ keeps concurrent callers reporting in order.
void Uart::sync_irq() {
  std::lock_guard<std::mutex> g(irq_m_);
  std::vector<bool> edges;
  {
    std::lock_guard<std::mutex> l(m_);
    note_irq_locked();
    edges.swap(irq_edges_);
  }
  for (bool level : edges) {
    if (level == irq_reported_) continue;
    irq_reported_ = level;
    tracef(Trace::Uart, "%s IRQ%d %s", port_name(), cfg_.irq, level ? "raised" : "lowered");
    if (irq_sink_) irq_sink_(level);
  }
}

void Uart::line_ready() {
  bool idle;
  {
    std::lock_guard<std::mutex> g(m_);
    line_pending_ = true;
    idle = !rsr_busy_;  // else the receiver looks when its character is in
  }
  if (idle) cv_.notify_all();
}

void Uart::line_writable() {
  {
    std::lock_guard<std::mutex> g(m_);
    tsr_held_ = false;
  }
  cv_.notify_all();
}

void Uart::line_status(byte pins) {
  {
    std::lock_guard<std::mutex> g(m_);
    byte old = pins_;
    set_pins_locked(pins);
    note_irq_locked();
    if (old != pins_ && trace_on(Trace::Uart)) {
      tracef(Trace::Uart, "%s pins CTS=%d DSR=%d RI=%d DCD=%d", port_name(),
             !!(pins_ & kMsrCts), !!(pins_ & kMsrDsr), !!(pins_ & kMsrRi),
             !!(pins_ & kMsrDcd));
    }
  }
  sync_irq();
}

void Uart::trace_access(word reg, bool write, byte value, bool dlab) const {
  tracef(Trace::Uart, "%s %s %03X %s=%02X", port_name(), write ? "out" : "in ",
         unsigned(cfg_.base + reg), reg_name(reg, write, dlab), value);
}

byte Uart::in(word port) {
  word reg = word(port - cfg_.base) & 7;
  byte v = 0;
  bool dlab;
  {
    std::lock_guard<std::mutex> g(m_);
    dlab = (lcr_ & 0x80) != 0;
    switch (reg) {
      case kRbr:
        if (dlab) {
          v = byte(divisor_);
        } else if (rx_count_ > 0) {
          v = rx_[rx_head_];
          bool was_full = rx_count_ >= rx_capacity();
          rx_head_ = (rx_head_ + 1) % kFifo;
          --rx_count_;
          last_rbr_ = v;
          timeout_pending_ = false;
          rx_activity_ = Clock::now();
          // only a receiver that waited for room has anything new to do
          // (the time-out only moves later); a handler reads a FIFO's
          // worth at a time
          if (was_full) cv_.notify_all();
        } else {
          v = last_rbr_;
        }
        break;
      case kIer: v = dlab ? byte(divisor_ >> 8) : ier_; break;
      case kIir:
        v = iir_locked();
        if ((v & 0x0F) == 0x02) thr_ipending_ = false;  // reading it is the acknowledgement
        break;
      case kLcr: v = lcr_; break;
      case kMcr: v = mcr_; break;
      case kLsr:
        v = lsr_locked();
        lsr_errors_ = 0;
        break;
      case kMsr:
        v = byte(msr_pins_locked() | msr_delta_);
        msr_delta_ = 0;
        break;
      default: v = scr_; break;
    }
    settle_locked();
    note_irq_locked();
  }
  if (trace_on(Trace::Uart)) trace_access(reg, false, v, dlab);
  sync_irq();
  return v;
}

void Uart::out(word port, byte v) {
  word reg = word(port - cfg_.base) & 7;
  bool dlab;
  {
    std::lock_guard<std::mutex> g(m_);
    dlab = (lcr_ & 0x80) != 0;
    switch (reg) {
      case kRbr:
        if (dlab) {
          divisor_ = word((divisor_ & 0xFF00) | v);
          params_changed_locked();
        } else {
          if (tx_count_ < tx_capacity()) {
            tx_[(tx_head_ + tx_count_) % kFifo] = v;
            ++tx_count_;
          } else {
            tx_[(tx_head_ + tx_count_ - 1) % kFifo] = v;  // overwrites the holding register
          }
          thr_ipending_ = false;
          load_shifter_locked(Clock::now());
        }
        break;
      case kIer:
        if (dlab) {
          divisor_ = word((divisor_ & 0x00FF) | (v << 8));
          params_changed_locked();
        } else {
          byte old = ier_;
          ier_ = v & 0x0F;
          // Enabling the THRE interrupt with the holding register empty
          // raises it at once, as the chip does.
          if ((ier_ & 0x02) && !(old & 0x02) && tx_count_ == 0) thr_ipending_ = true;
          if (!(ier_ & 0x02)) thr_ipending_ = false;
        }
        break;
      case kIir:
        if (cfg_.chip == UartChip::U16550) {
          bool was = fifo_on();
          bool on = (v & 0x01) != 0;
          if (was != on) {
            clear_rx_locked();
            clear_tx_locked();
          }
          fcr_ = on ? byte(v & 0xC9) : byte(0);
          if (on && (v & 0x02)) clear_rx_locked();
          if (on && (v & 0x04)) clear_tx_locked();
        }
        break;
      case kLcr: {
        byte old = lcr_;
        lcr_ = v;
        if ((old ^ v) & 0x40) {
          break_on_ = (v & 0x40) != 0;
          tracef(Trace::Uart, "%s break %s", port_name(), break_on_ ? "on" : "off");
          line_->set_break(break_on_);
        }
        if ((old ^ v) & 0x3F) params_changed_locked();
        break;
      }
      case kMcr: {
        byte old = mcr_;
        byte old_pins = msr_pins_locked();
        mcr_ = v & 0x1F;
        bool loop = (mcr_ & kMcrLoop) != 0;
        if (!mcr_written_ || ((old ^ mcr_) & (kMcrDtr | kMcrRts | kMcrLoop))) {
          mcr_written_ = true;
          bool dtr = !loop && (mcr_ & kMcrDtr);
          bool rts = !loop && (mcr_ & kMcrRts);
          if (trace_on(Trace::Uart)) {
            tracef(Trace::Uart, "%s DTR=%d RTS=%d%s", port_name(), dtr, rts,
                   loop ? " (loopback)" : "");
          }
          line_->set_control(dtr, rts);
          if (rts) line_pending_ = true;  // a line that waited for RTS may go on
        }
        note_pins_locked(old_pins, msr_pins_locked());
        cv_.notify_all();
        break;
      }
      case kScr: scr_ = v; break;
      default: break;  // LSR and MSR writes are factory tests
    }
    settle_locked();
    note_irq_locked();
  }
  if (trace_on(Trace::Uart)) trace_access(reg, true, v, dlab);
  sync_irq();
}

}  // namespace pc
