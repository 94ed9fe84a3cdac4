// The stack's own serial driver: it programs the port's 8250 through the
// machine's ports and takes the port's interrupt, as a packet driver for a
// serial line did. Everything here runs with the CPU held: the handler at
// interrupt time, write() from the stack's loop or a request.
#include "serial_port.h"

#include <cctype>
#include <cstdio>
#include <vector>

#include "machine.h"
#include "stack_trace.h"

namespace resident {

namespace {

const word kBases[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
const int kIrqs[4] = {4, 3, 4, 3};

enum : word { kData = 0, kIer = 1, kIir = 2, kFcr = 2, kLcr = 3, kMcr = 4, kLsr = 5, kMsr = 6 };

constexpr byte kLsrDr = 0x01;
constexpr byte kLsrThre = 0x20;
constexpr byte kLsrTemt = 0x40;
constexpr byte kMsrDcd = 0x80, kMsrDdcd = 0x08;
constexpr byte kMcrDtrRts = 0x03;
constexpr byte kMcrOut2 = 0x08;
constexpr byte kIerRx = 0x01, kIerThre = 0x02, kIerMsr = 0x08;
constexpr byte kLcrDlab = 0x80;
constexpr byte kLcr8N1 = 0x03;
// FIFOs on and cleared, receive trigger at 8: half the FIFO left for a
// late handler.
constexpr byte kFcrOn = 0x87;

constexpr std::size_t kTxQueue = 16384;
// A port that keeps interrupting (a stuck line) is left until its next edge
// rather than held forever.
constexpr int kMaxRounds = 64;

const byte kHandlerCode[] = {0xCF};  // IRET

// What the vector's routine reaches; outlives the port if another handler
// hooked the vector after it, so the chain through it stays whole.
class Port;
struct Hook {
  Port* port = nullptr;
  far_void previous{};
};

class Port : public SerialPort {
 public:
  Port(pc::Machine& m, const SerialSetting& s, SerialPortHost& host)
      : m_(m), s_(s), host_(host), base_(kBases[s.com - 1]), irq_(kIrqs[s.com - 1]),
        tx_(kTxQueue) {}

  ~Port() override { close(); }

  bool open(std::string* error) {
    pc::Cpu& cpu = m_.cpu();
    bool was = cpu.save_and_cli();
    bool ok = open_locked(error);
    cpu.restore(was);
    return ok;
  }

  std::size_t write(const std::uint8_t* p, std::size_t n) override {
    std::size_t take = n < room() ? n : room();
    for (std::size_t i = 0; i < take; ++i) tx_[(tx_head_ + tx_count_ + i) % tx_.size()] = p[i];
    tx_count_ += take;
    if (take < n) blocked_ = true;
    // An idle transmitter has no THRE interrupt coming: start it here.
    if (take > 0 && (in(kLsr) & kLsrThre)) feed();
    return take;
  }
  std::size_t room() const override { return tx_.size() - tx_count_; }
  bool carrier() const override { return carrier_; }
  void drop_queue() override { tx_count_ = 0; }
  bool drained() override { return tx_count_ == 0 && (in(kLsr) & kLsrTemt) != 0; }
  std::string describe() const override {
    return "COM" + std::to_string(s_.com) + " at " + std::to_string(s_.baud) + " baud";
  }

  // The port's interrupt, with the CPU held.
  void interrupt() {
    bool ours = false;
    std::uint8_t buf[256];
    std::size_t got = 0;
    for (int round = 0; round < kMaxRounds; ++round) {
      byte iir = in(kIir);
      if (iir & 0x01) break;
      ours = true;
      switch (iir & 0x07) {
        case 0x06: in(kLsr); break;  // overrun or framing: the frame's check catches it
        case 0x04:
          for (byte lsr; (lsr = in(kLsr)) & kLsrDr;) {
            // the transmitter ran dry meanwhile: its interrupt would come
            // only after this one, a character late
            if ((lsr & kLsrThre) && tx_count_ > 0) feed();
            buf[got] = in(kData);
            watch(buf[got++]);
            if (got == sizeof buf) {
              host_.bytes_from_port(buf, got);
              got = 0;
            }
          }
          break;
        case 0x02: feed(); break;
        default: modem_status(in(kMsr)); break;
      }
    }
    if (got > 0) host_.bytes_from_port(buf, got);
    if (result_seen_) lose_carrier("the modem said NO CARRIER");
    if (blocked_ && room() >= tx_.size() / 2) {
      blocked_ = false;
      host_.port_writable();
    }
    if (!ours && !hook_->previous.is_null() && m_.code().has_routine(hook_->previous)) {
      m_.code().call(hook_->previous);  // a port sharing the line: its handler EOIs
      return;
    }
    // At 115200 baud this comes every millisecond or so; waking the
    // program for each, to find nothing new, cost more than the line.
    if (!host_.told_clients()) m_.cpu().quiet_interrupt();
    m_.ports().out(0x20, 0x20);
  }

 private:
  byte in(word reg) { return m_.ports().in(word(base_ + reg)); }
  void out(word reg, byte v) { m_.ports().out(word(base_ + reg), v); }

  bool open_locked(std::string* error) {
    std::string name = "COM" + std::to_string(s_.com);
    // An empty bus reads FFh; bits 4 and 5 of IIR are always clear on a UART.
    byte iir = in(kIir);
    if (iir & 0x30) {
      *error = name + " has no UART";
      return false;
    }
    fifo_was_on_ = (iir & 0xC0) == 0xC0;
    ier_was_ = in(kIer);
    out(kIer, 0);
    lcr_was_ = in(kLcr);
    mcr_was_ = in(kMcr);
    out(kLcr, byte(lcr_was_ | kLcrDlab));
    divisor_was_ = word(in(kData) | (in(kIer) << 8));
    word divisor = word(115200u / s_.baud);
    out(kData, byte(divisor));
    out(kIer, byte(divisor >> 8));
    out(kLcr, kLcr8N1);
    out(kFcr, kFcrOn);
    fifo_ = (in(kIir) & 0xC0) == 0xC0;
    if (!fifo_) out(kFcr, 0);  // an 8250 or 16450: bytes one at a time
    while (in(kLsr) & kLsrDr) in(kData);  // what was there before is no packet
    in(kMsr);
    // DTR and RTS up and kept: the call a dialer brought up stays up.
    out(kMcr, byte(kMcrDtrRts | kMcrOut2));
    carrier_ = (in(kMsr) & kMsrDcd) != 0;

    vector_ = byte(m_.pic().vector_base() + irq_);
    hook_ = std::make_shared<Hook>();
    hook_->port = this;
    hook_->previous = vector_at(vector_);
    handler_ = m_.code().install(kHandlerCode, [hook = hook_](pc::Regs&) {
      if (hook->port != nullptr) {
        hook->port->interrupt();
        return;
      }
      if (!hook->previous.is_null() && pc::machine().code().has_routine(hook->previous))
        pc::machine().code().call(hook->previous);
      else
        pc::machine().ports().out(0x20, 0x20);
    });
    set_vector_at(vector_, handler_);
    byte imr = m_.ports().in(0x21);
    was_masked_ = (imr & (1u << irq_)) != 0;
    m_.ports().out(0x21, byte(imr & ~(1u << irq_)));
    out(kIer, byte(kIerRx | kIerThre | kIerMsr));
    open_ = true;
    tracef("link: %s, %s, carrier %s", describe().c_str(), fifo_ ? "FIFO" : "no FIFO",
           carrier_ ? "up" : "down");
    return true;
  }

  // The UART as found, except DTR and RTS: they stay up for the call.
  void close() {
    if (!open_) return;
    pc::Cpu& cpu = m_.cpu();
    bool was = cpu.save_and_cli();
    out(kIer, 0);
    if (was_masked_) m_.ports().out(0x21, byte(m_.ports().in(0x21) | (1u << irq_)));
    hook_->port = nullptr;
    if (vector_at(vector_) == handler_) {
      set_vector_at(vector_, hook_->previous);
      m_.code().remove(handler_);
    }
    out(kFcr, fifo_was_on_ ? 0x01 : 0x00);
    out(kLcr, byte(lcr_was_ | kLcrDlab));
    out(kData, byte(divisor_was_));
    out(kIer, byte(divisor_was_ >> 8));
    out(kLcr, byte(lcr_was_ & ~kLcrDlab));
    out(kMcr, byte(mcr_was_ | kMcrDtrRts));
    out(kIer, ier_was_);
    open_ = false;
    cpu.restore(was);
  }

  void feed() {
    std::size_t n = fifo_ ? 16 : 1;
    for (; n > 0 && tx_count_ > 0; --n) {
      out(kData, tx_[tx_head_]);
      tx_head_ = (tx_head_ + 1) % tx_.size();
      --tx_count_;
    }
  }

  // A modem on a line without DCD (a pseudo-terminal) can only say the
  // call ended: its result code in the data is the carrier's drop.
  void watch(std::uint8_t b) {
    static constexpr char kNoCarrier[] = "\r\nNO CARRIER\r";
    constexpr std::size_t kLen = sizeof kNoCarrier - 1;
    if (b == std::uint8_t(kNoCarrier[matched_])) {
      if (++matched_ == kLen) {
        matched_ = 0;
        result_seen_ = true;
      }
    } else {
      matched_ = b == '\r' ? 1 : 0;
    }
  }

  void lose_carrier(const char* why) {
    result_seen_ = false;
    if (!carrier_) return;
    carrier_ = false;
    tracef("link: COM%d carrier lost: %s", s_.com, why);
    host_.carrier_changed(false);
  }

  void modem_status(byte msr) {
    bool up = (msr & kMsrDcd) != 0;
    // DCD changed and is as it was: it went and came back (a call ended
    // and another began) before the interrupt was served. Said both ways,
    // or the link would not know its call was a new one.
    if ((msr & kMsrDdcd) && up == carrier_) carrier_now(!up);
    if (up != carrier_) carrier_now(up);
  }
  void carrier_now(bool up) {
    carrier_ = up;
    tracef("link: COM%d carrier %s", s_.com, up ? "up" : "lost");
    host_.carrier_changed(up);
  }

  far_void vector_at(byte v) {
    return far_void{m_.memory().peek16(v * 4u), m_.memory().peek16(v * 4u + 2)};
  }
  void set_vector_at(byte v, far_void h) {
    m_.memory().poke16(v * 4u, h.off);
    m_.memory().poke16(v * 4u + 2, h.seg);
  }

  pc::Machine& m_;
  SerialSetting s_;
  SerialPortHost& host_;
  word base_;
  int irq_;
  bool open_ = false;
  bool fifo_ = false;
  bool carrier_ = false;
  bool blocked_ = false;  // a write was cut short: say when room is back
  std::size_t matched_ = 0;   // of the modem's NO CARRIER so far
  bool result_seen_ = false;  // NO CARRIER came with the bytes just read
  std::vector<std::uint8_t> tx_;
  std::size_t tx_head_ = 0, tx_count_ = 0;
  byte vector_ = 0;
  far_void handler_{};
  std::shared_ptr<Hook> hook_;
  bool was_masked_ = false;
  bool fifo_was_on_ = false;
  byte ier_was_ = 0, lcr_was_ = 0, mcr_was_ = 0;
  word divisor_was_ = 0;
};

}  // namespace

namespace {
// Beyond this much text no packet is coming soon, and nothing is kept.
constexpr std::size_t kTextLimit = 16384;
constexpr std::size_t kLineLimit = 200;
const char* const kFailureWords[] = {"fail", "error", "denied", "refused", "in use",
                                     "cannot", "can't", "unable", "invalid", "not found"};
}  // namespace

void ProviderText::feed(const std::uint8_t* p, std::size_t n) {
  for (std::size_t i = 0; i < n && !done_; ++i) {
    if (++seen_ > kTextLimit) {
      done();
      return;
    }
    char c = char(p[i]);
    if (c == '\r' || c == '\n') line_end();
    else if (c >= ' ' && c < 0x7F && line_.size() < kLineLimit) line_ += c;
  }
}

void ProviderText::line_end() {
  std::string line = std::move(line_);
  line_.clear();
  while (!line.empty() && line.back() == ' ') line.pop_back();
  std::string lower;
  for (char c : line) lower += char(std::tolower(static_cast<unsigned char>(c)));
  bool failure = false;
  for (const char* w : kFailureWords) failure = failure || lower.find(w) != std::string::npos;
  if (!failure) return;
  for (const std::string& s : said_)
    if (s == line) return;
  said_.push_back(line);
  std::fprintf(stderr, "resident: %s: the far side says: %s\n", where_.c_str(), line.c_str());
}

void SerialBacklog::pump(SerialPort& port) {
  while (queued() > 0) {
    std::size_t n = port.write(bytes_.data() + head_, queued());
    if (n == 0) break;
    head_ += n;
  }
  if (head_ == bytes_.size()) {
    clear();
  } else if (head_ > kLimit / 2) {
    bytes_.erase(bytes_.begin(), bytes_.begin() + std::ptrdiff_t(head_));
    head_ = 0;
  }
}

void SerialBacklog::report(const std::string& link) const {
  if (tx_dropped_ == 0) return;
  tracef("link: %s: %llu packet(s) dropped at a full send backlog", link.c_str(),
         static_cast<unsigned long long>(tx_dropped_));
  std::fprintf(stderr, "resident: %s: %llu packet(s) dropped at a full send backlog (tx_dropped)\n",
               link.c_str(), static_cast<unsigned long long>(tx_dropped_));
}

std::unique_ptr<SerialPort> open_serial_port(pc::Machine& machine, const SerialSetting& s,
                                             SerialPortHost& host, std::string* error) {
  if (s.com < 1 || s.com > 4) {
    *error = "the port must be COM1..COM4";
    return nullptr;
  }
  if (s.baud < 2 || s.baud > 115200 || 115200 % s.baud != 0) {
    *error = "the baud rate must divide 115200";
    return nullptr;
  }
  auto p = std::make_unique<Port>(machine, s, host);
  if (!p->open(error)) return nullptr;
  return p;
}

}  // namespace resident
