// The SLIP decoder on whatever a serial line delivers: the first byte picks
// the size of the pieces the rest arrives in. Every packet handed over must
// fit the limit and survive its own encoding and decoding unchanged.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "slip_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::size_t chunk = std::size_t(data[0] % 16) + 1;
  constexpr std::size_t kMax = 64;  // small, so that oversize frames are common
  resident::slip::Decoder d(kMax);
  std::uint64_t seen = 0;
  for (std::size_t i = 1; i < size; i += chunk) {
    std::size_t n = std::min(chunk, size - i);
    d.feed(data + i, n, [&](const std::uint8_t* p, std::size_t k) {
      ++seen;
      if (k == 0 || k > kMax) std::abort();
      std::vector<std::uint8_t> frame;
      resident::slip::encode(p, k, &frame);
      resident::slip::Decoder again(kMax);
      std::size_t back = 0;
      again.feed(frame.data(), frame.size(), [&](const std::uint8_t* q, std::size_t m) {
        if (m != k || !std::equal(p, p + k, q)) std::abort();
        ++back;
      });
      if (back != 1) std::abort();
    });
  }
  if (d.counters().packets != seen) std::abort();
  return 0;
}
