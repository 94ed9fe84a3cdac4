// A scriptable stand-in for the resident stack, for unit tests of the
// library. It sits in the emulated vector table like the real one, so the
// library finds it by its code bytes and reaches it through its own gate.
//
//   fake::FakeStack stack;                        // "TCP V2.00" at 0x61
//   fake::FakeStack other(0x60, fake::handler_code("KELVAR"));
//   stack.answer(1, 0, {.return_code = 0,
//                       .fills = {fake::at(44, int16(3))}});  // client_id 3
//   stack.answer(6, 0, {.fills = {fake::at(8, int16(5))}});   // tid 5
//   stack.answer_all({.return_code = std::nullopt});          // never writes
//   ... run library code ...
//   fake::Request r = stack.last();               // what the stack received
//   auto open = r.as<API_TCPOPEN_STRUCT>();
//
// Requests. Every INT to the vector is recorded: CX:DX, the header as the
// client left it (return_code shows the gate's preset) and a copy of as many
// bytes as the request kind has (UDP send: 34 + data_len, at most 1024 data
// bytes). Then the programmed Answer for that major/minor (or the default,
// initially return_code 0 and nothing else) is applied: its fills, then its
// `during` hook, then its return_code. A fill outside the block aborts.
//
// Events. The library's entry points are taken from the last registration
// request (1/0) and forgotten on deregistration (1/1); an event with no entry
// point calls nothing and reports false.
//   - raise(e, &rec)              now, on this thread, at interrupt time: from
//                                 a test, or from a `during` hook (then it runs
//                                 inside the request, as a real stack's call
//                                 back would);
//   - raise_from_thread(e, &rec)  on a new interrupt-source thread, joined;
//                                 not from a `during` hook (the CPU is held);
//   - post(e, &rec, sizeof rec)   queued: a worker thread raises a copy as soon
//                                 as it gets the CPU (after the current request
//                                 if posted from inside one); drain() waits for
//                                 the queue to empty and posted_results() gives
//                                 the copies as the entry points left them.
//                                 Never drain() with interrupts disabled.
//                                 Pointers inside a posted record (net_ptr,
//                                 data_ptr) must stay valid until it is raised.
//
// One FakeStack per vector; several may be installed at once. The destructor
// restores the vector and forgets the handler.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "data.h"

namespace fake {

// Code bytes for a handler: NOP filler, then `text` at `offset` (no text at
// all when `text` is empty), then an IRET.
std::vector<byte> handler_code(std::string_view text = "TCP V2.00", std::size_t offset = 0);

// The seven events, in the order of the registration block's entry slots.
enum class Event { status, receive, transmit, ppp, ping, dns, udp };

// A copy of one request block as the stack found it on entry.
struct Request {
  far_void where{0, 0};  // CX:DX
  int16 length = 0;
  int16 clientid = 0;
  byte major = 0;
  byte minor = 0;
  int16 return_code = 0;   // as preset by the client
  std::vector<byte> bytes; // the block: as many bytes as the request kind has

  template <typename T>
  T as() const {
    T t{};
    std::memcpy(&t, bytes.data(), bytes.size() < sizeof(T) ? bytes.size() : sizeof(T));
    return t;
  }
  // Little-endian field reads at a byte offset of the block.
  int16 i16(std::size_t off) const { return int16(bytes.at(off) | (bytes.at(off + 1) << 8)); }
  uint16 u16(std::size_t off) const { return uint16(i16(off)); }
};

// Bytes the stack writes into a block before it returns.
struct Fill {
  std::size_t offset = 0;
  std::vector<byte> bytes;
};
template <typename T>
Fill at(std::size_t offset, const T& value) {
  Fill f{offset, std::vector<byte>(sizeof(T))};
  std::memcpy(f.bytes.data(), &value, sizeof(T));
  return f;
}
Fill at(std::size_t offset, std::string_view text);  // the bytes of text, no NUL

class FakeStack;

// How the stack answers one request kind: fills first, then `during` (with
// the block's host address), then `return_code` (nullopt: the stack never
// writes it, nor anything else unless fills say so).
struct Answer {
  std::optional<int16> return_code = 0;
  std::vector<Fill> fills = {};
  std::function<void(FakeStack&, byte* block)> during = {};
};

class FakeStack {
 public:
  explicit FakeStack(byte vector = 0x61, std::vector<byte> code = handler_code());
  ~FakeStack();
  FakeStack(const FakeStack&) = delete;
  FakeStack& operator=(const FakeStack&) = delete;

  byte vector() const { return vector_; }
  far_void handler() const { return handler_; }

  // Program the answer to major/minor; answer_all() sets the one used for
  // every kind without its own (initially: return_code 0, no fills).
  void answer(byte major, byte minor, Answer a);
  void answer_all(Answer a);

  std::vector<Request> requests() const;
  Request last() const;  // the newest request; an empty one if none came
  std::size_t count() const;
  void clear();  // forget the recorded requests (answers stay)

  // The entry point of an event as the last registration gave it (null if
  // none).
  far_void entry(Event e) const;
  // Each returns false (and calls nothing) when the entry point is null.
  bool raise(Event e, void* record);
  bool raise_from_thread(Event e, void* record);
  void post(Event e, const void* record, std::size_t size);
  void drain();
  // The posted records as the entry points left them, in posting order.
  std::vector<std::vector<byte>> posted_results() const;

 private:
  struct Posted {
    Event e;
    std::vector<byte> record;
  };

  void serve();                // the handler's body
  void work();                 // the posting thread
  bool call_entry(Event e, void* record);

  byte vector_;
  far_void handler_{0, 0};
  far_void old_vector_{0, 0};

  mutable std::mutex m_;
  std::map<int, Answer> answers_;
  Answer default_;
  std::vector<Request> requests_;
  far_void entries_[7] = {};

  std::condition_variable cv_;
  std::deque<Posted> queue_;
  std::vector<std::vector<byte>> done_;
  bool busy_ = false;
  bool stop_ = false;
  std::thread worker_;
};

}  // namespace fake
