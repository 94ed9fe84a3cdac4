/*
 * Builds flag-delimited PPP frames from packet content and recovers checked content from a
 * received byte stream. Both directions share one table-driven FCS-16: the encoder runs it over
 * the unescaped content, while the deframer runs it over the unescaped content plus the received
 * FCS. Deframer state lasts between input() calls, so a frame may be split at any byte.
 */
#include "framing.h"

#include <algorithm>
#include <array>

namespace resident::ppp {

namespace {

constexpr std::array<std::uint16_t, 256> make_table() {
  std::array<std::uint16_t, 256> t{};
  // Each entry is the effect of one byte on the FCS, low bit first; entry 1 works out to 0x1189
  // after the eight shifts.
  for (unsigned b = 0; b < 256; ++b) {
    std::uint16_t v = static_cast<std::uint16_t>(b);
    for (int i = 0; i < 8; ++i) v = (v & 1) ? static_cast<std::uint16_t>((v >> 1) ^ 0x8408) : static_cast<std::uint16_t>(v >> 1);
    t[b] = v;
  }
  return t;
}

constexpr std::array<std::uint16_t, 256> kTable = make_table();

bool needs_escape(std::uint8_t b, std::uint32_t accm) {
  if (b == kFlag || b == kEscape) return true;
  return b < 0x20 && (accm >> b) & 1;
}

void put(std::uint8_t b, std::uint32_t accm, Bytes& out) {
  if (needs_escape(b, accm)) {
    out.push_back(kEscape);
    out.push_back(b ^ 0x20);
  } else {
    out.push_back(b);
  }
}

}  // namespace

std::uint16_t fcs16(std::uint16_t fcs, const std::uint8_t* p, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) fcs = static_cast<std::uint16_t>((fcs >> 8) ^ kTable[(fcs ^ p[i]) & 0xFF]);
  return fcs;
}

void encode_frame(const std::uint8_t* content, std::size_t len, std::uint32_t accm, Bytes& out) {
  // Every content and FCS byte may double, plus two flags: 10 bytes of content need at most 2 * 10
  // + 4 + 2 = 26.
  std::size_t worst = out.size() + 2 * len + 6;
  if (out.capacity() < worst) out.reserve(std::max(worst, 2 * out.capacity()));
  out.push_back(kFlag);
  for (std::size_t i = 0; i < len; ++i) put(content[i], accm, out);
  std::uint16_t fcs = static_cast<std::uint16_t>(~fcs16(kFcsInit, content, len));
  put(static_cast<std::uint8_t>(fcs & 0xFF), accm, out);  // least significant octet first
  put(static_cast<std::uint8_t>(fcs >> 8), accm, out);
  out.push_back(kFlag);
}

Deframer::Deframer(std::size_t max_content, Sink sink) : max_(max_content), sink_(std::move(sink)) {
  buf_.reserve(max_ + 2);
}

void Deframer::input(const std::uint8_t* p, std::size_t len) {
  for (std::size_t i = 0; i < len; ++i) {
    std::uint8_t b = p[i];
    if (b == kFlag) {
      if (hunting_) {
        hunting_ = false;
      } else if (escaped_) {
        ++counters_.aborts;
      } else {
        end_frame();
      }
      buf_.clear();
      escaped_ = false;
      too_long_ = false;
      continue;
    }
    if (hunting_) {
      ++counters_.garbage;
      continue;
    }
    // This comes before the escape handling, so a control byte inserted after 0x7D leaves escaped_
    // set for the real partner. A properly escaped 0x11 arrives as 0x7D 0x31 and passes.
    if (b < 0x20 && (accm_ >> b) & 1) continue;  // inserted by equipment on the line
    if (too_long_) {
      ++counters_.garbage;
      continue;
    }
    if (b == kEscape) {
      escaped_ = true;
      continue;
    }
    if (escaped_) {
      b ^= 0x20;
      escaped_ = false;
    }
    if (buf_.size() >= max_ + 2) {  // content plus its FCS
      ++counters_.oversize;
      too_long_ = true;
      buf_.clear();
      continue;
    }
    buf_.push_back(b);
  }
}

void Deframer::end_frame() {
  if (too_long_) return;                 // counted when it overflowed
  if (buf_.empty()) return;              // back-to-back flags are idle fill
  if (buf_.size() < 4) {                 // at least a protocol byte, one more and the FCS
    ++counters_.runts;
    return;
  }
  if (fcs16(kFcsInit, buf_.data(), buf_.size()) != kFcsGood) {
    ++counters_.fcs_errors;
    return;
  }
  ++counters_.frames;
  // The pointer leads into buf_, which input() clears as soon as this returns, so the sink must
  // copy what it keeps.
  sink_(buf_.data(), buf_.size() - 2);
}

}  // namespace resident::ppp
