// HDLC-like framing of a PPP link on an asynchronous line (RFC 1662):
// flag 0x7E between frames, 0x7D escapes, FCS-16, the control-character
// maps of each direction. Pure byte work: no time, no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace resident::ppp {

using Bytes = std::vector<std::uint8_t>;

inline constexpr std::uint8_t kFlag = 0x7E;
inline constexpr std::uint8_t kEscape = 0x7D;
inline constexpr std::uint16_t kFcsInit = 0xFFFF;
inline constexpr std::uint16_t kFcsGood = 0xF0B8;  // the FCS over a frame and its own FCS
inline constexpr std::uint32_t kAccmAll = 0xFFFFFFFF;

// FCS-16 over len bytes, continued from fcs.
std::uint16_t fcs16(std::uint16_t fcs, const std::uint8_t* p, std::size_t len);

// Appends one whole frame, flags included, to out: content is the frame from
// the address field (or the protocol, when compressed) up to the FCS, which
// is computed here. Control bytes flagged in accm are escaped, and 0x7D/0x7E
// always.
void encode_frame(const std::uint8_t* content, std::size_t len, std::uint32_t accm, Bytes& out);

// Frames that were dropped on the way in, by cause.
struct FrameCounters {
  std::uint64_t frames = 0;      // good frames handed on
  std::uint64_t fcs_errors = 0;
  std::uint64_t runts = 0;       // too short to hold a protocol and an FCS
  std::uint64_t oversize = 0;    // longer than the receive limit
  std::uint64_t aborts = 0;      // 0x7D 0x7E: the sender gave the frame up
  std::uint64_t garbage = 0;     // bytes outside any frame (before the first flag, after an oversize)
};

// Splits the byte stream of a line into frames and checks them. A good
// frame's content (FCS removed) goes to the callback. Starts hunting for a
// flag, so text a peer prints before its first frame never joins one.
class Deframer {
 public:
  using Sink = std::function<void(const std::uint8_t*, std::size_t)>;
  // max_content: the longest frame accepted, FCS excluded.
  Deframer(std::size_t max_content, Sink sink);

  void input(const std::uint8_t* p, std::size_t len);
  // Unescaped control bytes flagged here are dropped (a modem's XON/XOFF).
  void set_accm(std::uint32_t accm) { accm_ = accm; }
  const FrameCounters& counters() const { return counters_; }

 private:
  void end_frame();
  std::size_t max_;
  Sink sink_;
  std::uint32_t accm_ = kAccmAll;
  Bytes buf_;
  bool hunting_ = true;
  bool escaped_ = false;
  bool too_long_ = false;
  FrameCounters counters_;
};

}  // namespace resident::ppp
