// The PC's memory as far addresses see it: real-mode conventional memory for
// the low segments (interrupt table at 0000:0000, BIOS data area at 0040:0000)
// and a selector table that gives every other segment a 64 KiB window of host
// memory, so any host object has a 4-byte far address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "data.h"

namespace pc {

class Memory {
 public:
  // Segments below this are real-mode memory: linear = seg * 16 + off.
  static constexpr word kFirstSelector = 0x1000;
  static constexpr std::size_t kLowSize = 0x20000;  // covers 0000:0000..0FFF:FFFF

  Memory();
  Memory(const Memory&) = delete;
  Memory& operator=(const Memory&) = delete;

  // Host address of seg:off, or nullptr for a segment nobody was given.
  void* resolve(word seg, word off) const;
  // The canonical far address of a host object (one address per object, so
  // far addresses can be compared and used as keys).
  void far_address(const void* p, word* seg, word* off);

  byte* low() { return low_.data(); }
  // Little-endian access to real-mode memory by linear address.
  word peek16(std::uint32_t linear) const;
  void poke16(std::uint32_t linear, word v);
  dword peek32(std::uint32_t linear) const;
  void poke32(std::uint32_t linear, dword v);

 private:
  static constexpr unsigned kRegionShift = 15;  // windows start on 32 KiB

  std::vector<byte> low_;
  mutable std::mutex m_;
  std::vector<std::uintptr_t> bases_;  // index: seg - kFirstSelector
  std::unordered_map<std::uintptr_t, word> by_region_;
};

}  // namespace pc
