// SLIP framing (RFC 1055) as pure code: packets to line bytes and back.
//
// Every packet is sent with an END before it as well as after it, so line
// noise, or a server's text before it starts SLIP, ends at that END instead
// of joining the packet. The decoder drops everything before the first END
// it sees for the same reason: text such as a login banner is never taken
// for the start of a packet. One exception: a sender that ends packets with
// END but never starts one glues its first packet to its banner; when the
// text's tail is a whole IPv4 packet (header checksum right, total length
// ending exactly at the END), that packet is taken and only the text before
// it dropped. The same rule holds between packets: such a sender never
// ends the noise of an idle line either, so a frame that is no whole IPv4
// packet but ends in one hands over that packet (and one whole packet at
// its start, when a lost END glued two together); the bytes between are
// counted as noise and dropped. Any other frame goes over as it came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace resident::slip {

constexpr std::uint8_t kEnd = 0xC0;
constexpr std::uint8_t kEsc = 0xDB;
constexpr std::uint8_t kEscEnd = 0xDC;  // ESC kEscEnd stands for a data END
constexpr std::uint8_t kEscEsc = 0xDD;  // ESC kEscEsc stands for a data ESC

// Appends the packet's frame to *out: END, the bytes escaped, END.
void encode(const std::uint8_t* packet, std::size_t n, std::vector<std::uint8_t>* out);

struct DecoderCounters {
  std::uint64_t packets = 0;     // handed over whole
  std::uint64_t oversize = 0;    // longer than the limit: dropped
  std::uint64_t bad_frames = 0;  // an escape cut off by END: dropped
  std::uint64_t bad_escapes = 0; // ESC then neither kEscEnd nor kEscEsc: byte kept
  std::uint64_t text_bytes = 0;  // before the first END: dropped
  std::uint64_t after_text = 0;  // of packets: found whole at the end of the text
  std::uint64_t noise_bytes = 0; // inside a frame, before the packet at its end: dropped
  std::uint64_t after_noise = 0; // of packets: found whole at the end of a frame
};

class Decoder {
 public:
  using Sink = std::function<void(const std::uint8_t* packet, std::size_t n)>;

  // max_packet: the longest packet taken (the link's MRU).
  explicit Decoder(std::size_t max_packet = 1500) : max_(max_packet) { buf_.reserve(2 * max_); }

  // Takes received line bytes; each whole packet goes to `sink` as it ends.
  void feed(const std::uint8_t* p, std::size_t n, const Sink& sink);

  // Starts over as on a fresh line: text again until the next END.
  void reset();

  const DecoderCounters& counters() const { return counters_; }
  // An END has been seen since the start (or reset).
  bool synced() const { return synced_; }

 private:
  void text_byte(std::uint8_t b, const Sink& sink);
  void frame_end(const Sink& sink);

  std::size_t max_;
  std::vector<std::uint8_t> buf_;
  std::vector<std::uint8_t> text_;  // before the first END, decoded
  bool synced_ = false;    // an END has been seen
  bool escaped_ = false;   // the last byte was ESC
  bool oversize_ = false;  // this frame outgrew 2 * max_; dropped at its END
  DecoderCounters counters_;
};

}  // namespace resident::slip
