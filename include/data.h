// Integer type names and the 4-byte far pointer of the kit.
#ifndef SOCKLIB_DATA_H
#define SOCKLIB_DATA_H

#include <cstdint>

typedef std::uint8_t uint8;
typedef std::uint8_t byte;
typedef std::uint16_t uint16;
typedef std::uint16_t word;
typedef std::uint32_t uint32;
typedef std::uint32_t dword;
typedef std::int32_t sint32;
typedef std::int16_t int16;
typedef std::int32_t int32;

// Resolution of far addresses is the PC's (pc/memory.cpp): a segment names a
// 64 KiB window of host memory.
void* pc_far_resolve(word seg, word off);
void pc_far_address(const void* p, word* seg, word* off);

// A far pointer as it lies in the stack's records: offset, then segment.
// Trivially copyable so it can sit in packed records.
template <typename T>
struct far_ptr {
  word off;
  word seg;

  static far_ptr null() { return far_ptr{0, 0}; }
  static far_ptr from(const T* p) {
    far_ptr f{0, 0};
    if (p != nullptr) pc_far_address(p, &f.seg, &f.off);
    return f;
  }
  template <typename U>
  static far_ptr cast(far_ptr<U> o) {
    return far_ptr{o.off, o.seg};
  }
  T* get() const {
    return (off == 0 && seg == 0) ? nullptr
                                  : static_cast<T*>(pc_far_resolve(seg, off));
  }
  T* operator->() const { return get(); }
  bool is_null() const { return off == 0 && seg == 0; }
  dword linear_key() const { return (dword(seg) << 16) | off; }
  friend bool operator==(far_ptr a, far_ptr b) {
    return a.off == b.off && a.seg == b.seg;
  }
};

typedef far_ptr<void> far_void;
typedef far_ptr<char> far_text;

static_assert(sizeof(far_ptr<void>) == 4, "a far pointer is 4 bytes");

// Classic helpers for code written against segmented memory.
inline word FP_SEG(far_void p) { return p.seg; }
inline word FP_OFF(far_void p) { return p.off; }
inline far_void MK_FP(word seg, word off) { return far_void{off, seg}; }
template <typename T>
inline far_ptr<T> far_of(const T* p) {
  return far_ptr<T>::from(p);
}

// The BSD short names. The C library's <sys/types.h> has u_int and u_long
// at the host's widths; the kit's are 16 and 32 bits, as on the machine it
// targets, so kit code sees its own under those names. The emulated PC and
// the resident stack (SOCKLIB_HOST_SIDE) talk to host libraries whose
// headers use the host's meaning, and keep it.
#ifndef SOCKLIB_HOST_SIDE
#include <sys/types.h>
typedef std::uint8_t u_char;
typedef std::uint16_t u_short;
typedef std::uint16_t socklib_u_int;
typedef std::uint32_t socklib_u_long;
#define u_int socklib_u_int
#define u_long socklib_u_long
#endif

#endif
