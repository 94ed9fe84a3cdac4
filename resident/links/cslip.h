// Compressed SLIP: RFC 1144's header compression under SLIP's framing, the
// packet's type in its first byte. A SLIP link keeps one of these; it is
// on from the start for PC_LINK=cslip:, and a plain SLIP link turns it on
// the first time the far end sends a compressed or slot-loading packet, as
// a server that detects CSLIP does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "links/vj.h"

namespace resident::links {

class Cslip {
 public:
  explicit Cslip(bool on) : configured_(on), on_(on), tx_(kSlots, kMayLeaveOutSlot), rx_(kSlots) {}

  bool on() const { return on_; }
  // The packet to frame for the IPv4 packet `ip` (itself while off).
  const std::vector<std::uint8_t>& outgoing(const std::uint8_t* ip, std::size_t n,
                                             vj::Type* type);
  // The IPv4 packet of a received SLIP packet into *ip; false if it is
  // dropped (tossed after a loss, or bad). *switched_on: this packet
  // turned compression on.
  bool incoming(const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>* ip,
                bool* switched_on);
  // The framing lost or broke a packet.
  void frame_lost() { rx_.toss(); }
  // A new call: fresh slots, and on only if configured so.
  void reset();

  // This call's counts, and every call's since the link began.
  const vj::Counters& sent() const { return tx_.counters(); }
  const vj::Counters& received() const { return rx_.counters(); }
  vj::Counters sent_in_all() const { return done_tx_ + sent(); }
  vj::Counters received_in_all() const { return done_rx_ + received(); }

 private:
  // SLIP has no negotiation: 16 slots, as RFC 1144 has it. Every compressed
  // packet names its slot: Debian's slirp drops one that leaves it out
  // (measured; it seems to take the empty frame before each of ours, from
  // the END that starts it, for a line error, and tosses until a slot is
  // named).
  static constexpr int kSlots = 16;
  static constexpr bool kMayLeaveOutSlot = false;
  bool configured_;
  bool on_;
  vj::Compressor tx_;
  vj::Decompressor rx_;
  vj::Counters done_tx_, done_rx_;  // of the calls before this one
  std::vector<std::uint8_t> out_;
};

}  // namespace resident::links
