// A serial line whose far end the test plays.
#pragma once

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "uart_line.h"

class FakeLine : public pc::Line {
 public:
  using Clock = std::chrono::steady_clock;

  // The far end sends these bytes.
  void send(const std::string& s) {
    {
      std::lock_guard<std::mutex> g(m_);
      for (char c : s) in_.push_back(byte(c));
    }
    if (host_) host_->line_ready();
  }
  void pins(byte p) { host_->line_status(p); }
  // While held the line has no room, as one whose far end stopped reading.
  void hold() {
    std::lock_guard<std::mutex> g(m_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard<std::mutex> g(m_);
      held_ = false;
    }
    host_->line_writable();
  }
  std::size_t waiting() {
    std::lock_guard<std::mutex> g(m_);
    return in_.size();
  }

  // What has left the UART so far, and when each byte did.
  std::string got() {
    std::lock_guard<std::mutex> g(m_);
    return out_;
  }
  std::vector<Clock::time_point> times() {
    std::lock_guard<std::mutex> g(m_);
    return times_;
  }
  bool wait_for(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] { return out_.size() >= n; });
  }
  pc::LineParams last_params() {
    std::lock_guard<std::mutex> g(m_);
    return params_;
  }
  bool dtr() {
    std::lock_guard<std::mutex> g(m_);
    return dtr_;
  }
  bool rts() {
    std::lock_guard<std::mutex> g(m_);
    return rts_;
  }
  bool put_while_held() {
    std::lock_guard<std::mutex> g(m_);
    return put_while_held_;
  }
  // How often the UART told the line about DTR and RTS.
  int control_calls() {
    std::lock_guard<std::mutex> g(m_);
    return control_calls_;
  }

  bool take(byte& b) override {
    std::lock_guard<std::mutex> g(m_);
    if (in_.empty()) return false;
    b = in_.front();
    in_.pop_front();
    return true;
  }
  std::size_t room() override {
    std::lock_guard<std::mutex> g(m_);
    return held_ ? 0 : SIZE_MAX;
  }
  void put(byte b) override {
    {
      std::lock_guard<std::mutex> g(m_);
      if (held_) put_while_held_ = true;
      out_ += char(b);
      times_.push_back(Clock::now());
    }
    cv_.notify_all();
  }
  void set_params(const pc::LineParams& p) override {
    std::lock_guard<std::mutex> g(m_);
    params_ = p;
  }
  void set_control(bool dtr, bool rts) override {
    std::lock_guard<std::mutex> g(m_);
    dtr_ = dtr;
    rts_ = rts;
    ++control_calls_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<byte> in_;
  std::string out_;
  std::vector<Clock::time_point> times_;
  pc::LineParams params_;
  bool dtr_ = false, rts_ = false;
  int control_calls_ = 0;
  bool held_ = false, put_while_held_ = false;
};
