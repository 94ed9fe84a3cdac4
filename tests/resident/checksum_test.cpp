// The engine's checksum takes the place of lwIP's own: it must give the
// library's own answer for every length and alignment, and it must be the
// one the library calls.
#include <dlfcn.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "links/frame.h"

extern "C" std::uint16_t lwip_standard_chksum(const void* data, int len);

namespace {

using Sum = std::uint16_t (*)(const void*, int);

// lwIP's own definition, found in the library itself rather than through
// the process's first definition.
Sum library_sum() {
  void* lib = dlopen("liblwip.so.0", RTLD_NOW | RTLD_NOLOAD);
  if (lib == nullptr) return nullptr;
  return reinterpret_cast<Sum>(dlsym(lib, "lwip_standard_chksum"));
}

TEST(EngineChecksum, TheLibraryCallsTheEnginesSum) {
  Sum first = reinterpret_cast<Sum>(dlsym(RTLD_DEFAULT, "lwip_standard_chksum"));
  EXPECT_EQ(first, &lwip_standard_chksum);
  ASSERT_NE(library_sum(), nullptr);
  EXPECT_NE(library_sum(), &lwip_standard_chksum) << "the library's own would be in use";
}

// Every length up to a few segments' worth at every offset of a word,
// over random bytes, all ones (sums that wrap most) and zeros (0, not 0xFFFF).
TEST(EngineChecksum, MatchesTheLibraryAtEveryLengthAndAlignment) {
  Sum lib = library_sum();
  ASSERT_NE(lib, nullptr);
  std::mt19937 rng(36);
  std::vector<std::uint8_t> random(4200);
  for (auto& b : random) b = std::uint8_t(rng());
  std::vector<std::uint8_t> ones(4200, 0xFF), zeros(4200, 0);
  for (const std::vector<std::uint8_t>* data : {&random, &ones, &zeros}) {
    for (int off = 0; off < 8; ++off) {
      for (int len = 0; len <= 4096; ++len) {
        const std::uint8_t* p = data->data() + off;
        ASSERT_EQ(lwip_standard_chksum(p, len), lib(p, len)) << "offset " << off << " length " << len;
      }
    }
  }
  EXPECT_EQ(lwip_standard_chksum(random.data(), -1), lib(random.data(), -1));
}

// The same sum in the machine's byte order as the links' big-endian one.
TEST(EngineChecksum, NativeSumIsTheBigEndianSumInMemoryOrder) {
  const std::uint8_t bytes[] = {0x45, 0x00, 0x00, 0x3c, 0x1c, 0x46, 0x40, 0x00, 0x40, 0x06, 0xff};
  for (std::size_t n = 0; n <= sizeof bytes; ++n) {
    std::uint16_t be = std::uint16_t(~resident::frame::fold(resident::frame::sum(bytes, n)));
    std::uint16_t native = resident::frame::native_sum(bytes, n);
    std::uint8_t stored[2];
    std::memcpy(stored, &native, 2);
    EXPECT_EQ(resident::frame::be16(stored), be) << n << " bytes";
  }
}

}  // namespace
