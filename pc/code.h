// Code in the PC: an entry point is a block of real code bytes at a far
// address (so a scan for a signature near a handler reads real bytes) plus the
// C++ routine those bytes stand for. The interrupt vector table at 0000:0000
// holds far addresses of such blocks.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "cpu.h"
#include "data.h"
#include "memory.h"

namespace pc {

using Routine = std::function<void(Regs&)>;

class Code {
 public:
  explicit Code(Memory& mem);
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;

  // Places `bytes` (padded with zeros to at least kMinBlock, so reads a little
  // past a short block stay inside it) and binds the routine to its start.
  far_void install(std::span<const byte> bytes, Routine routine);
  // The routine at `entry` stops existing; its bytes stay readable.
  void remove(far_void entry);
  // Runs the routine at `entry` with the calling thread's registers; a call to
  // an address that holds no routine is a fatal machine error.
  void call(far_void entry);
  bool has_routine(far_void entry) const;

  static constexpr std::size_t kMinBlock = 64;

 private:
  struct FreeArena {
    void operator()(byte* p) const;
  };
  using Arena = std::unique_ptr<byte, FreeArena>;

  Memory& mem_;
  mutable std::mutex m_;
  // Code lives in 32 KiB arenas on 32 KiB boundaries, one memory window
  // each, so its segments do not depend on where the host heap puts things
  // and every later far address (a stack's data segment) comes out the same
  // from run to run.
  std::vector<Arena> arenas_;
  std::size_t arena_used_ = 0;
  std::unordered_map<dword, std::shared_ptr<Routine>> routines_;
};

// Interrupt vector table access (the 4-byte entries at 0000:0000).
far_void get_vector(byte vector);
void set_vector(byte vector, far_void handler);

// INT n: pushes the flags, disables interrupts, runs the handler at the
// vector with the calling thread's registers, and the IRET restores the
// caller's interrupt flag.
void int86(byte vector);
// PUSHF; CLI; CALL FAR entry -- how a handler is entered without INT.
void call_as_interrupt(far_void entry);
// CALL FAR entry: the interrupt state is left as the caller has it.
void far_call(far_void entry);

// An entry point for a plain routine, with default code bytes (an IRET).
far_void make_entry(Routine routine);

}  // namespace pc
