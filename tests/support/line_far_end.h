// The far end of a serial link under test: what the link writes reaches the
// test's decoder (under the lock, so the decoder may queue and notify), and
// bytes go on the line as the port's interrupt would put them, with the CPU
// taken. The line can take nothing more (a modem holding CTS down) and can
// lose or find its carrier.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "links/serial_port.h"
#include "machine.h"

namespace rt {

class LineFarEnd {
 public:
  using Decode = std::function<void(const std::uint8_t*, std::size_t)>;
  explicit LineFarEnd(Decode decode) : decode_(std::move(decode)) {}

  resident::PortOpener opener() {
    return [this](resident::SerialPortHost& host, std::string*) {
      host_ = &host;
      return std::unique_ptr<resident::SerialPort>(new Port(*this));
    };
  }

  void line(const std::vector<std::uint8_t>& bytes) {
    pc::Cpu& cpu = pc::machine().cpu();
    bool was = cpu.save_and_cli();
    if (host_ != nullptr) host_->bytes_from_port(bytes.data(), bytes.size());
    cpu.restore(was);
  }
  void stall() { stalled_ = true; }
  // Before the link opens: what the port reports. After: as the port's
  // interrupt tells of a change.
  void set_carrier(bool up) {
    pc::Cpu& cpu = pc::machine().cpu();
    bool was = cpu.save_and_cli();
    carrier_ = up;
    if (host_ != nullptr) host_->carrier_changed(up);
    cpu.restore(was);
  }

  std::mutex m;
  std::condition_variable cv;

 private:
  class Port : public resident::SerialPort {
   public:
    explicit Port(LineFarEnd& f) : f_(f) {}
    ~Port() override {
      std::lock_guard<std::mutex> g(f_.m);
      f_.host_ = nullptr;
    }
    std::size_t write(const std::uint8_t* p, std::size_t n) override {
      std::lock_guard<std::mutex> g(f_.m);
      if (f_.stalled_) return 0;
      f_.decode_(p, n);
      f_.cv.notify_all();
      return n;
    }
    std::size_t room() const override { return f_.stalled_ ? 0 : 1 << 20; }
    bool carrier() const override { return f_.carrier_; }
    std::string describe() const override { return "COM1 (a test's)"; }

   private:
    LineFarEnd& f_;
  };

  Decode decode_;
  resident::SerialPortHost* host_ = nullptr;
  std::atomic<bool> stalled_{false};
  std::atomic<bool> carrier_{true};
};

}  // namespace rt
