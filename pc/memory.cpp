/*
 * Translates between far addresses and host pointers, in both directions. Segments below
 * kFirstSelector are computed inside low_; the others index bases_, which far_address() fills on
 * demand and resolve() reads, both under m_. Entries are never removed, so a selector keeps its
 * meaning once given.
 */
#include "memory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine.h"

namespace pc {

Memory::Memory() : low_(kLowSize, 0) {}

void* Memory::resolve(word seg, word off) const {
  if (seg < kFirstSelector) {
    // 0040:006C becomes 400h + 6Ch = 46Ch. The highest case, 0FFF:FFFF, is 1FFEFh, still inside
    // low_.
    return const_cast<byte*>(low_.data()) + (std::uint32_t(seg) << 4) + off;
  }
  std::lock_guard<std::mutex> g(m_);
  std::size_t i = seg - kFirstSelector;
  if (i >= bases_.size()) return nullptr;
  return reinterpret_cast<void*>(bases_[i] + off);
}

void Memory::far_address(const void* p, word* seg, word* off) {
  auto a = reinterpret_cast<std::uintptr_t>(p);
  auto lo = reinterpret_cast<std::uintptr_t>(low_.data());
  if (a >= lo && a < lo + 0x10000) {  // real-mode memory keeps segment 0
    *seg = 0;
    *off = word(a - lo);
    return;
  }
  // Windows start every 32 KiB but reach 64 KiB, so at least 32 KiB after any object's start share
  // its selector. Address 12345678h is in region 2468h, base 12340000h, offset 5678h.
  std::uintptr_t region = a >> kRegionShift;
  std::lock_guard<std::mutex> g(m_);
  auto it = by_region_.find(region);
  word s;
  if (it != by_region_.end()) {
    s = it->second;
  } else {
    if (bases_.size() >= 0x10000u - kFirstSelector) {
      std::fprintf(stderr, "pc: out of selectors\n");
      std::abort();
    }
    s = word(kFirstSelector + bases_.size());
    bases_.push_back(region << kRegionShift);
    by_region_.emplace(region, s);
  }
  *seg = s;
  *off = word(a - (region << kRegionShift));
}

// The caller keeps linear + 1 below kLowSize; there is no range check.
word Memory::peek16(std::uint32_t linear) const {
  return word(low_[linear] | (low_[linear + 1] << 8));
}
void Memory::poke16(std::uint32_t linear, word v) {
  low_[linear] = byte(v);
  low_[linear + 1] = byte(v >> 8);
}
dword Memory::peek32(std::uint32_t linear) const {
  return dword(peek16(linear)) | (dword(peek16(linear + 2)) << 16);
}
void Memory::poke32(std::uint32_t linear, dword v) {
  poke16(linear, word(v));
  poke16(linear + 2, word(v >> 16));
}

}  // namespace pc

void* pc_far_resolve(word seg, word off) {
  return pc::machine().memory().resolve(seg, off);
}
void pc_far_address(const void* p, word* seg, word* off) {
  pc::machine().memory().far_address(p, seg, off);
}
