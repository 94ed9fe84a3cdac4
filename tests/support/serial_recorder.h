// What the stack's serial driver tells its host, recorded for a test to
// wait on: the bytes received, each carrier change (U or D), and each time
// the port had room again.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <type_traits>

#include "links/serial_port.h"

class SerialRecorder : public resident::SerialPortHost {
 public:
  void bytes_from_port(const std::uint8_t* p, std::size_t n) override {
    {
      std::lock_guard<std::mutex> g(m_);
      got_.append(reinterpret_cast<const char*>(p), n);
    }
    cv_.notify_all();
  }
  void carrier_changed(bool up) override {
    {
      std::lock_guard<std::mutex> g(m_);
      carrier_ += up ? 'U' : 'D';
    }
    cv_.notify_all();
  }
  bool told_clients() override { return told_.load(); }
  void port_writable() override {
    {
      std::lock_guard<std::mutex> g(m_);
      ++writable_;
    }
    cv_.notify_all();
  }
  // Until pred() (or pred(*this)) holds, under the recorder's lock.
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds t = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, t, [&] {
      if constexpr (std::is_invocable_v<Pred, SerialRecorder&>) return pred(*this);
      else return pred();
    });
  }
  // Read under m_ outside wait().
  std::string got_, carrier_;
  int writable_ = 0;
  std::mutex m_;
  std::atomic<bool> told_{true};  // what told_clients() answers

 private:
  std::condition_variable cv_;
};
