// Packets from 127/8 that arrive on a link (a dial-up server's port
// redirects deliver their connections from its loopback) must never reach
// the engine as such: it would answer them on its loopback path, which
// needs a thread this stack does not run. Their source is shown to the
// engine as a stand-in (the link's gateway, the far side's host alias) and
// the answers go back to the address they came from. Pure code on IPv4
// packets; checksums are adjusted in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <tuple>

namespace resident {

class LoopbackMap {
 public:
  // The stand-in, host order (0: packets from 127/8 are dropped).
  void set_stand_in(std::uint32_t a) { stand_in_ = a; }

  // A packet from the link: true when it may go on (rewritten if it came
  // from 127/8), false when it is to be dropped (from 127/8 and not TCP or
  // UDP, or a fragment).
  bool inbound(std::uint8_t* ip, std::size_t n);
  // Whether a packet to the link answers one inbound() rewrote.
  bool maps(const std::uint8_t* ip, std::size_t n) const;
  // Gives such a packet its real destination back.
  void outbound(std::uint8_t* ip, std::size_t n) const;

  std::size_t size() const { return by_key_.size(); }

 private:
  // protocol, the far side's port, ours
  using Key = std::tuple<std::uint8_t, std::uint16_t, std::uint16_t>;
  // Ports of a TCP or UDP packet that is no fragment; false otherwise.
  static bool ports(const std::uint8_t* ip, std::size_t n, std::size_t* ihl,
                    std::uint16_t* src, std::uint16_t* dst);

  static constexpr std::size_t kEntries = 256;

  std::uint32_t stand_in_ = 0;
  std::map<Key, std::uint32_t> by_key_;  // what the far side's address really was
  std::deque<Key> order_;                // oldest first, for eviction
};

}  // namespace resident
