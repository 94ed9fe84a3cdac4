// SLIP framing (RFC 1055).
#include "slip_codec.h"

#include "frame.h"

namespace resident::slip {

void encode(const std::uint8_t* packet, std::size_t n, std::vector<std::uint8_t>* out) {
  out->push_back(kEnd);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = packet[i];
    if (b == kEnd) {
      out->push_back(kEsc);
      out->push_back(kEscEnd);
    } else if (b == kEsc) {
      out->push_back(kEsc);
      out->push_back(kEscEsc);
    } else {
      out->push_back(b);
    }
  }
  out->push_back(kEnd);
}

void Decoder::reset() {
  buf_.clear();
  text_.clear();
  synced_ = escaped_ = oversize_ = false;
}

namespace {

// Where a whole IPv4 packet starts that ends exactly at the end of `t`:
// its header checksum holds and its total length reaches the end. Text
// before it is never part of it.
// The total length of the IPv4 header at t[i] if it is whole before n
// and its checksum holds; 0 otherwise.
std::size_t header_at(const std::vector<std::uint8_t>& t, std::size_t i, std::size_t n) {
  if (i + 20 > n || (t[i] >> 4) != 4) return 0;
  std::size_t ihl = std::size_t(t[i] & 0x0F) * 4;
  std::size_t total = frame::be16(&t[i + 2]);
  if (ihl < 20 || total < ihl || i + ihl > n) return 0;
  return frame::ipv4_checksum(&t[i], ihl) == 0 ? total : 0;
}

bool packet_at_end(const std::vector<std::uint8_t>& t, std::size_t from, std::size_t* at) {
  std::size_t n = t.size();
  for (std::size_t i = from; i + 20 <= n; ++i) {
    // the length first: it rules out nearly every offset at once
    if ((t[i] >> 4) != 4 || ((std::size_t(t[i + 2]) << 8) | t[i + 3]) != n - i) continue;
    if (header_at(t, i, n) != n - i) continue;
    *at = i;
    return true;
  }
  return false;
}

}  // namespace

// Before the first END: text, unless its tail is a whole packet. A server
// that prints a banner and then sends packets with an END only after each
// one makes its first packet arrive glued to the banner.
void Decoder::text_byte(std::uint8_t b, const Sink& sink) {
  if (b == kEnd) {
    synced_ = true;
    std::size_t from = text_.size() > max_ ? text_.size() - max_ : 0;
    std::size_t at = 0;
    if (!escaped_ && packet_at_end(text_, from, &at)) {
      counters_.text_bytes -= text_.size() - at;
      ++counters_.packets;
      ++counters_.after_text;
      sink(text_.data() + at, text_.size() - at);
    }
    text_.clear();
    escaped_ = false;
    return;
  }
  if (escaped_) {
    escaped_ = false;
    if (b == kEscEnd) b = kEnd;
    else if (b == kEscEsc) b = kEsc;
  } else if (b == kEsc) {
    escaped_ = true;
    return;
  }
  ++counters_.text_bytes;
  // Only the last max_ bytes can hold the packet; trimmed in halves so the
  // window costs little per byte.
  if (text_.size() >= 2 * max_) text_.erase(text_.begin(), text_.end() - std::ptrdiff_t(max_));
  text_.push_back(b);
}

// A whole frame: a packet as it came, or the whole packet at its end
// after noise (and one at its start, when a lost END joined two).
void Decoder::frame_end(const Sink& sink) {
  std::size_t n = buf_.size(), at = 0;
  if (n > max_) {  // longer than a packet: only noise and a packet at its end will do
    if (!packet_at_end(buf_, n - max_, &at)) {
      ++counters_.oversize;
      return;
    }
  } else if (header_at(buf_, 0, n) == n || !packet_at_end(buf_, 1, &at)) {
    ++counters_.packets;
    sink(buf_.data(), n);
    return;
  }
  std::size_t first = header_at(buf_, 0, n);
  if (first > 0 && first <= at && first <= max_) {
    ++counters_.packets;
    sink(buf_.data(), first);
  } else {
    first = 0;
  }
  counters_.noise_bytes += at - first;
  ++counters_.packets;
  ++counters_.after_noise;
  sink(buf_.data() + at, n - at);
}

void Decoder::feed(const std::uint8_t* p, std::size_t n, const Sink& sink) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = p[i];
    if (!synced_) {
      text_byte(b, sink);
      continue;
    }
    if (b == kEnd) {
      if (escaped_) {
        ++counters_.bad_frames;
      } else if (oversize_) {
        ++counters_.oversize;
      } else if (!buf_.empty()) {  // back-to-back ENDs frame nothing
        frame_end(sink);
      }
      buf_.clear();
      escaped_ = oversize_ = false;
      continue;
    }
    if (escaped_) {
      escaped_ = false;
      if (b == kEscEnd) b = kEnd;
      else if (b == kEscEsc) b = kEsc;
      else ++counters_.bad_escapes;  // a sender's mistake: the byte as it came
    } else if (b == kEsc) {
      escaped_ = true;
      continue;
    }
    if (oversize_) continue;
    // Room for noise before a packet of the longest kind; a frame is
    // longer than max_ only if it ends in a whole packet.
    if (buf_.size() == 2 * max_) {
      oversize_ = true;
      buf_.clear();
      continue;
    }
    buf_.push_back(b);
  }
}

}  // namespace resident::slip
