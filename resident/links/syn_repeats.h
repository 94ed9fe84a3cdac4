// SYNs that repeat one slirp has had, without their MSS option.
//
// slirp takes the MSS of every SYN it is given, in any state, and with it
// sizes the connection's buffers again, emptying them. A SYN-ACK the wire
// doubled (or the guest sent again) that comes once data flows throws away
// what slirp read from its host socket and had not had acknowledged; its
// sequence numbers run on, so the guest's stream skips those bytes, and the
// bytes read after them are dropped by the next ACK: the connection stalls
// with the host's data waiting. slirp already has the MSS from the first
// SYN, so a repeat (same flow, same sequence number) reaches it with the
// option made NOPs; it still answers it as a repeat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <tuple>

namespace resident::links {

class SynRepeats {
 public:
  // For an Ethernet frame on its way to slirp: true when it is a repeated
  // SYN and its MSS option was blanked in place (checksum kept right).
  bool blank_repeat(std::uint8_t* frame, std::size_t len);

 private:
  // source and destination address, source and destination port
  using Flow = std::tuple<std::uint32_t, std::uint32_t, std::uint16_t, std::uint16_t>;
  std::map<Flow, std::uint32_t> first_seq_;
};

}  // namespace resident::links
