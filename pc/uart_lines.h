// The serial lines a UART can be connected to, and the four COM ports the
// machine builds from PC_COM1..PC_COM4.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "machine.h"
#include "uart.h"
#include "uart_line.h"

namespace pc {

// A fixed-capacity byte ring.
class ByteRing {
 public:
  explicit ByteRing(std::size_t capacity) : buf_(capacity) {}
  std::size_t size() const { return count_; }
  std::size_t room() const { return buf_.size() - count_; }
  bool empty() const { return count_ == 0; }
  void clear() { head_ = count_ = 0; }
  // Appends what fits; returns how many bytes were taken.
  std::size_t push(const byte* p, std::size_t n);
  bool pop(byte& b);
  // Copies up to max bytes from the front without removing them.
  std::size_t peek(byte* out, std::size_t max) const;
  void drop(std::size_t n);

 private:
  std::vector<byte> buf_;
  std::size_t head_ = 0, count_ = 0;
};

// A line served by one I/O thread that sleeps in poll() on its descriptors
// and an eventfd the UART side pokes. Bytes from the far end wait in `rx_`
// until the UART takes them (the thread stops reading while it is full, so
// the far end is flow-controlled, not dropped); bytes from the UART wait in
// `tx_`, and while it is full room() says 0 and the UART holds its
// transmitter until the thread has written some out.
class PolledLine : public Line {
 public:
  ~PolledLine() override;
  void attach(LineHost* host) override;
  bool take(byte& b) override;
  void put(byte b) override;
  std::size_t room() override;
  bool more() override;
  void set_params(const LineParams& p) override;
  void set_control(bool dtr, bool rts) override;

 protected:
  // honours_rts: the far end stops sending while RTS is off (hardware flow
  // control), as a modem or a flow-controlled peer does.
  explicit PolledLine(bool honours_rts);

  // The I/O thread's body; returns once stopping() is true.
  virtual void loop() = 0;
  // Derived destructors call this first, before their members go.
  void stop();
  bool stopping();
  void wake();
  void drain_wake();
  int wake_fd() const { return wake_; }
  const char* port() const { return host_ ? host_->port_name() : "COM?"; }

  // For the I/O thread. deliver() never drops: what the ring cannot hold
  // waits behind it (the line's own texts, a modem's result codes; data
  // from the far end is read only as far as rx_room() allows).
  void deliver(const byte* p, std::size_t n);
  std::size_t rx_room();
  // Bytes still waiting for the UART; while asked to, take() wakes the
  // thread once they are all gone.
  std::size_t rx_waiting();
  void wake_when_drained(bool on);
  bool tx_pending();
  // Every byte taken out of tx_ goes through these (or write_from_tx), so a
  // UART waiting for room hears of it.
  void tx_clear();
  std::size_t tx_take(byte* out, std::size_t max);
  // Reads what rx_ has room for; false at end of stream or on an error.
  bool read_into_rx(int fd);
  // Whether the thread should read now (ask for POLLIN); else *timeout_ms
  // (a poll timeout, -1 for none) is cut to when it should. Asked before
  // every poll of a loop that uses it, whatever rx_room() says. In a stream of
  // received bytes the line reads at most every 2 ms, taking what
  // came meanwhile in one go: a far end that writes a few bytes at a time
  // (slirp at 115200 baud) woke the thread thousands of times a second.
  bool rx_due(int* timeout_ms);
  // Writes what tx_ holds; false on an error.
  bool write_from_tx(int fd);
  void report_pins(byte pins);
  // A failure of the line the user should see: one line on stderr, "pc:
  // COMn ...". Said once per failure, never per retry or per poll.
  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Modem-control state as last set; dtr_drops counts DTR falling edges, so
  // that a short pulse is not missed. False (and both off) until the UART
  // first set them.
  bool control(bool* dtr, bool* rts, unsigned* dtr_drops);
  LineParams params();

  std::mutex m_;
  ByteRing rx_{4096};
  std::string rx_more_;  // after rx_, when it was full
  ByteRing tx_{65536};

 private:
  bool honours_rts_;
  bool dtr_ = false, rts_ = false, control_set_ = false;
  bool wake_when_drained_ = false;
  bool want_room_ = false;  // room() said 0; tell the host when there is room
  // With m_ held, after taking from tx_: whether to call line_writable().
  bool tx_freed_locked();
  void tell_writable();
  unsigned dtr_drops_ = 0;
  // The I/O thread's: when it last read, and whether that read followed
  // another closely (a stream).
  std::chrono::steady_clock::time_point last_read_{};
  bool rx_stream_ = false;
  // The thread will wake within the step anyway: put() need not wake it,
  // and what the UART sends goes out with the next read.
  std::atomic<bool> stepping_{false};
  LineParams params_;
  bool stop_ = false;
  int wake_ = -1;
  std::thread io_;
};

// Speed and framing of a host tty, from the UART's settings.
bool apply_termios(int fd, const LineParams& p);
// Only the speed and framing, leaving the modes another program set.
bool apply_speed(int fd, const LineParams& p);

// A line from its setting text: none, modem, pty, tcp:HOST:PORT,
// listen:[ADDR:]PORT, exec:COMMAND, or a device path. Sets *error (and returns a line
// with nothing attached) when the text or the line cannot be used.
std::unique_ptr<Line> make_line(const std::string& setting, std::string* error);
// What a line setting must look like when it is not understood, or "" when
// it is (the line itself may still fail to open).
std::string line_setting_fault(const std::string& setting);

// Built-in modem; `book` maps dialled numbers to HOST:PORT or exec:COMMAND.
// With `listen` ([ADDR:]PORT, PC_MODEM_LISTEN's form) a TCP connection there
// is a call coming in; a listen that fails is said in *error and the modem
// only dials out. `telnet`: the calls' TCP side speaks telnet
// (PC_MODEM_TELNET=1), else the bytes pass raw.
std::unique_ptr<Line> make_modem(std::vector<std::pair<std::string, std::string>> book,
                                 const std::string& listen = "", std::string* error = nullptr,
                                 bool telnet = false);
// PC_MODEM_BOOK's text, NUMBER=HOST:PORT or NUMBER=exec:COMMAND
// comma-separated (a quoted comma stays in its command); an entry of
// another form is left out and named in *fault (the first one).
std::vector<std::pair<std::string, std::string>> parse_modem_book(const char* text,
                                                                  std::string* fault = nullptr);

// The four COM ports on the port space, COM1/COM3 on IRQ 4, COM2/COM4 on
// IRQ 3. Ports sharing an IRQ drive it together (either raises it).
class UartBank : public Component {
 public:
  // A port with no setting has the built-in modem.
  struct Settings {
    std::array<std::string, 4> lines{"modem", "modem", "modem", "modem"};
    UartChip chip = UartChip::U16550;
    bool fifo_at_reset = false;
    UartSpeed speed = UartSpeed::Baud;
    // PC_MODEM_LISTEN: calls come in to the first port with the built-in modem.
    std::string modem_listen;
    bool modem_telnet = false;  // PC_MODEM_TELNET, for every built-in modem
  };

  UartBank(Machine& m, const Settings& s);
  UartBank(Machine& m, std::array<std::unique_ptr<Line>, 4> lines, UartChip chip,
           bool fifo_at_reset, UartSpeed speed = UartSpeed::Baud);
  ~UartBank() override;
  const char* name() const override { return "uart"; }

  Uart* port(int n) { return uarts_.at(n - 1).get(); }
  // Receives IRQ 3 and 4 line changes (the 8259 hooks in here).
  void set_irq_sink(std::function<void(int irq, bool level)> sink);

  // PC_COM1..PC_COM4, PC_UART, PC_UART_FIFO, PC_UART_SPEED, PC_MODEM_BOOK,
  // PC_MODEM_LISTEN and PC_MODEM_TELNET. *fault (if
  // given) gets the first setting that cannot be used, as setting_fault()
  // says it; that setting keeps its default.
  static Settings from_environment(std::string* fault = nullptr);

 private:
  void level(int index, bool high);

  Machine& machine_;
  std::array<std::unique_ptr<Uart>, 4> uarts_;
  std::mutex m_;
  std::array<bool, 4> levels_{};
  std::function<void(int, bool)> sink_;
};

}  // namespace pc
