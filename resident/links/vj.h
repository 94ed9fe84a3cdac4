// Van Jacobson TCP/IP header compression (RFC 1144) as pure code, for a
// serial link to put under its framing: CSLIP marks the packet's type in
// its first byte, PPP in its protocol number.
//
// The compressor keeps the last header of each of up to `slots` TCP
// connections and sends a packet whose header it can rebuild from that as
// a few bytes of changes; every other packet of a tracked connection goes
// whole, with its slot number in the IP protocol field, to (re)load the
// far end's slot. The decompressor rebuilds every header byte for byte.
// After a lost or damaged frame (toss()) it drops compressed packets until
// one names its slot again or an uncompressed one reloads it: the TCP
// sender's retransmission, which goes uncompressed, ends the gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace resident::vj {

enum class Type { Ip, UncompressedTcp, CompressedTcp };

// The first byte of a compressed packet: which fields changed.
constexpr std::uint8_t kNewC = 0x40;  // the slot number follows
constexpr std::uint8_t kNewI = 0x20;
constexpr std::uint8_t kPush = 0x10;
constexpr std::uint8_t kNewS = 0x08;
constexpr std::uint8_t kNewA = 0x04;
constexpr std::uint8_t kNewW = 0x02;
constexpr std::uint8_t kNewU = 0x01;
// Combinations that cannot happen as changes stand for two common cases:
// echoed interactive data (sequence and ack both move by the last length)
// and one-way data (the sequence moves by the last length).
constexpr std::uint8_t kSpecialI = kNewS | kNewW | kNewU;
constexpr std::uint8_t kSpecialD = kNewS | kNewA | kNewW | kNewU;

constexpr int kMaxSlots = 256;
constexpr std::size_t kMaxHeader = 120;  // 60 bytes of IP and 60 of TCP

// CSLIP's marking of the type in the packet's first byte.
Type slip_type(std::uint8_t first);
// Marks *packet (the compressor's output, not empty) for CSLIP.
void mark_for_slip(Type t, std::vector<std::uint8_t>* packet);

struct Counters {
  std::uint64_t ip = 0;            // not TCP, or not compressible: as it was
  std::uint64_t uncompressed = 0;  // a whole TCP packet loading a slot
  std::uint64_t compressed = 0;
  std::uint64_t misses = 0;        // a connection took over the oldest slot
  std::uint64_t tossed = 0;        // dropped after a loss, waiting for a slot
  std::uint64_t errors = 0;        // malformed or naming an unloaded slot
};

// The counts for a trace or a closing line: "40 compressed, 1 uncompressed,
// 2 as they were" for what a compressor sent; for what a decompressor took,
// its compressed and uncompressed packets and any it dropped.
std::string sent_tally(const Counters& c);
std::string received_tally(const Counters& c);
inline bool any(const Counters& c) {
  return c.ip + c.uncompressed + c.compressed + c.tossed + c.errors > 0;
}
inline Counters& operator+=(Counters& a, const Counters& b) {
  a.ip += b.ip;
  a.uncompressed += b.uncompressed;
  a.compressed += b.compressed;
  a.misses += b.misses;
  a.tossed += b.tossed;
  a.errors += b.errors;
  return a;
}
inline Counters operator+(Counters a, const Counters& b) { return a += b; }

class Compressor {
 public:
  // compress_slot: may leave out the slot number when it is the last one's.
  explicit Compressor(int slots = 16, bool compress_slot = true);

  // *out gets the bytes to send for the IPv4 packet (its type returned).
  Type compress(const std::uint8_t* packet, std::size_t n, std::vector<std::uint8_t>* out);

  const Counters& counters() const { return counters_; }

 private:
  struct Slot {
    std::uint8_t hdr[kMaxHeader];
    std::size_t hlen = 0;
  };
  int find_slot(const std::uint8_t* packet, bool* found);

  std::vector<Slot> slots_;
  std::vector<int> order_;  // slot numbers, the most recently used first
  bool compress_slot_;
  int last_sent_ = -1;
  Counters counters_;
};

class Decompressor {
 public:
  explicit Decompressor(int slots = 16);

  // *out gets the IPv4 packet; false if the packet is dropped (tossed, or
  // bad: then later packets are tossed too, as after a loss).
  bool decompress(Type t, const std::uint8_t* p, std::size_t n, std::vector<std::uint8_t>* out);
  // The link lost or damaged a frame.
  void toss() { toss_ = true; }

  const Counters& counters() const { return counters_; }

 private:
  struct Slot {
    std::uint8_t hdr[kMaxHeader];
    std::size_t hlen = 0;  // 0: never loaded
  };
  bool bad();

  std::vector<Slot> slots_;
  int last_ = -1;
  bool toss_ = false;
  Counters counters_;
};

}  // namespace resident::vj
