// Empty ACKs that repeat the last one into a shut window, held back.
//
// Two TCPs whose receive windows are both shut can answer each other's ACKs
// for ever: lwIP acknowledges every empty segment while its own window is 0
// (none lies in a window of no bytes), and slirp acknowledges ours because
// the byte of lwIP's zero-window probe put our sequence one past the window
// it shut. Each ACK is the other side's reason for the next, as fast as the
// loop turns. An empty ACK that shuts the window and repeats the last one on
// its flow tells the peer nothing new; the host's own TCP answers such
// segments at most every 500 ms too (tcp_invalid_ratelimit).
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "deadline.h"

namespace resident {

class AckRepeats {
 public:
  // Whether the IPv4 packet the engine sends at `now` is such a repeat.
  bool hold_back(const std::uint8_t* ip, std::size_t len, TimePoint now);

  static constexpr std::chrono::milliseconds kInterval{500};

 private:
  struct Last {
    std::uint32_t seq, ack;
    TimePoint at;
  };
  // by destination address and both ports
  std::unordered_map<std::uint64_t, Last> last_;
};

}  // namespace resident
