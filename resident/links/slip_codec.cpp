// SLIP framing (RFC 1055).
#include "slip_codec.h"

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
  synced_ = escaped_ = oversize_ = false;
}

void Decoder::feed(const std::uint8_t* p, std::size_t n, const Sink& sink) {
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t b = p[i];
    if (!synced_) {
      if (b == kEnd) synced_ = true;
      else ++counters_.text_bytes;
      continue;
    }
    if (b == kEnd) {
      if (escaped_) {
        ++counters_.bad_frames;
      } else if (oversize_) {
        ++counters_.oversize;
      } else if (!buf_.empty()) {  // back-to-back ENDs frame nothing
        ++counters_.packets;
        sink(buf_.data(), buf_.size());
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
    if (buf_.size() == max_) {
      oversize_ = true;
      buf_.clear();
      continue;
    }
    buf_.push_back(b);
  }
}

}  // namespace resident::slip
