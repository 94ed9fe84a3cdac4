/*
 * Pairs blocks of bytes in machine memory with C++ routines, keyed by the block's far address.
 * install() makes the pair, set_vector() can put its address in the interrupt table, and int86()
 * reads that address back and has Code::call() run the routine on the calling thread. One mutex
 * covers the arenas and the routine map; vector writes are made with interrupts off instead.
 */
#include "code.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "machine.h"
#include "trace.h"

namespace pc {

Code::Code(Memory& mem) : mem_(mem) {}

namespace {
constexpr std::size_t kArena = std::size_t(1) << 15;  // one memory window's region
}

void Code::FreeArena::operator()(byte* p) const { std::free(p); }

far_void Code::install(std::span<const byte> bytes, Routine routine) {
  std::size_t n = bytes.size() < kMinBlock ? kMinBlock : bytes.size();
  // Rounded up to whole 16-byte paragraphs, so every block starts on one: 5 bytes take 64, 70 take
  // 80.
  n = (n + 15) & ~std::size_t(15);
  std::lock_guard<std::mutex> g(m_);
  if (arenas_.empty() || arena_used_ + n > kArena) {
    // a block larger than an arena gets one of its own, as large as it needs
    std::size_t size = (std::max(n, kArena) + kArena - 1) & ~(kArena - 1);
    arenas_.emplace_back(static_cast<byte*>(std::aligned_alloc(kArena, size)));
    arena_used_ = 0;
  }
  byte* block = arenas_.back().get();
  if (block != nullptr) block += arena_used_;
  // After an oversized block of 40000 bytes this exceeds kArena, so the next install opens a new
  // arena.
  arena_used_ += n;
  if (block == nullptr) {
    std::fprintf(stderr, "pc: no memory for code\n");
    std::abort();
  }
  std::memset(block, 0, n);
  if (!bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
  far_void entry;
  mem_.far_address(block, &entry.seg, &entry.off);
  routines_[entry.linear_key()] = std::make_shared<Routine>(std::move(routine));
  return entry;
}

void Code::remove(far_void entry) {
  std::lock_guard<std::mutex> g(m_);
  routines_.erase(entry.linear_key());
}

bool Code::has_routine(far_void entry) const {
  std::lock_guard<std::mutex> g(m_);
  return routines_.count(entry.linear_key()) != 0;
}

void Code::call(far_void entry) {
  // The shared copy keeps the routine alive if it is removed while running. The lock ends before
  // the call, so a routine may itself install, remove or call code.
  std::shared_ptr<Routine> r;
  {
    std::lock_guard<std::mutex> g(m_);
    auto it = routines_.find(entry.linear_key());
    if (it != routines_.end()) r = it->second;
  }
  if (!r) {
    std::fprintf(stderr, "pc: call to %04X:%04X, where no code is\n", entry.seg,
                 entry.off);
    std::abort();
  }
  (*r)(regs());
}

far_void get_vector(byte vector) {
  Memory& m = machine().memory();
  return far_void{m.peek16(vector * 4u), m.peek16(vector * 4u + 2)};
}

void set_vector(byte vector, far_void handler) {
  Memory& m = machine().memory();
  Cpu& cpu = machine().cpu();
  bool was = cpu.save_and_cli();  // the entry is written whole
  m.poke16(vector * 4u, handler.off);
  m.poke16(vector * 4u + 2, handler.seg);
  cpu.restore(was);
}

void call_as_interrupt(far_void entry) {
  Cpu& cpu = machine().cpu();
  bool was = cpu.save_and_cli();
  machine().code().call(entry);
  cpu.restore(was);
}

void int86(byte vector) {
  Cpu& cpu = machine().cpu();
  // If interrupts were already off, `was` is false and restore() leaves them off, so a nested INT
  // does not end the caller's section.
  bool was = cpu.save_and_cli();
  far_void h = get_vector(vector);
  if (trace_on(Trace::Int)) {
    Regs& r = regs();
    tracef(Trace::Int, "INT %02Xh AX=%04X BX=%04X CX=%04X DX=%04X -> %04X:%04X",
           vector, r.ax, r.bx, r.cx, r.dx, h.seg, h.off);
  }
  machine().code().call(h);
  cpu.restore(was);
}

void far_call(far_void entry) { machine().code().call(entry); }

far_void make_entry(Routine routine) {
  static const byte iret[] = {0xCF};
  return machine().code().install(iret, std::move(routine));
}

}  // namespace pc
