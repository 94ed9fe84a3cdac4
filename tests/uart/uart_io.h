// Driving a UART from a test the way a polling program does.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#include "uart.h"

// Registers are given as offsets from the configured base port. The Uart is held by reference and
// must outlive this object.
struct UartIo {
  explicit UartIo(pc::Uart& u) : uart(u), base(u.config().base) {}

  byte in(word reg) { return uart.in(word(base + reg)); }
  void out(word reg, byte v) { uart.out(word(base + reg), v); }

  // Waits for THRE before each byte.
  bool send(const std::string& s) {
    for (char c : s) {
      // Gives up at the first byte the transmitter has no room for within the limit; the bytes
      // before it have already been written.
      if (!wait_lsr(0x20)) return false;
      out(pc::Uart::kRbr, byte(c));
    }
    return true;
  }
  bool wait_lsr(byte bits, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The bits must be set in the same read: 0x41 waits for received data and an empty transmitter
    // together. Each poll also clears pending line errors such as overrun.
    while ((in(pc::Uart::kLsr) & bits) != bits) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  // Reads until `want` has arrived (returns everything read) or time is up.
  std::string read_until(const std::string& want,
                         std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string got;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      // Taking one byte at a time ends the read right after `want`, leaving later bytes in the
      // UART for the next call.
      if (in(pc::Uart::kLsr) & 0x01) got += char(in(pc::Uart::kRbr));
      else std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return got;
  }
  // Reads whatever arrives within `quiet`.
  std::string drain(std::chrono::milliseconds quiet = std::chrono::milliseconds(50)) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + quiet;
    while (std::chrono::steady_clock::now() < end) {
      if (in(pc::Uart::kLsr) & 0x01) {
        got += char(in(pc::Uart::kRbr));
        // Each byte restarts the wait, so the result ends at a gap of `quiet`, not at a fixed
        // total time.
        end = std::chrono::steady_clock::now() + quiet;
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
    return got;
  }

  pc::Uart& uart;
  word base;
};
