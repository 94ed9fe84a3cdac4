/*
 * Plays the resident stack for tests: an INT to the chosen vector lands in serve(), which records
 * the request block and then applies the programmed answer to it. Events go the other way, through
 * call_entry(), to the entry points remembered from the last registration. Posted events wait in a
 * queue for one worker thread. A single mutex guards the answers, requests, entry points and
 * queue, and it is released before any hook or entry point runs, because those may come back into
 * this object.
 */
#include "fake_stack.h"

#include <cstdio>
#include <cstdlib>

#include "api.h"
#include "code.h"
#include "cpu.h"
#include "machine.h"

namespace fake {

namespace {

constexpr std::size_t kHeader = 8;

// How many bytes of a block a stack reads for each request kind.
std::size_t block_size(byte major, byte minor, const byte* block) {
  switch (major) {
    case 1: return minor == 0 ? 48 : 8;
    case 2: case 3: return 12;
    case 4: case 5: return 56;
    case 6:
      switch (minor) {
        case 0: case 1: case 6: return 62;
        case 3: return 14;
        default: return 12;
      }
    case 7:
      if (minor == 2) {  // header fields, then data_len bytes
        // data_len is read low byte first and capped, so a bad length cannot make the copy run on:
        // 300 gives 334 bytes.
        std::size_t n = std::size_t(block[32] | (block[33] << 8));
        return 34 + (n > API_UDP_MAX_DATA ? API_UDP_MAX_DATA : n);
      }
      return 12;
    case 8: return 26;
    case 9: return 74;
    case 10: return minor == 0 ? 156 : minor == 4 ? 282 : 8;
    case 12: return 20;
    default: return kHeader;
  }
}

// Minor fits in the low byte, so no two kinds share a key: 5/1 becomes 0x0501.
int key(byte major, byte minor) { return (major << 8) | minor; }

}  // namespace

std::vector<byte> handler_code(std::string_view text, std::size_t offset) {
  std::vector<byte> code;
  // With no text the offset is ignored too, and the handler is a lone IRET.
  if (!text.empty()) {
    code.assign(offset, 0x90);
    code.insert(code.end(), text.begin(), text.end());
  }
  code.push_back(0xCF);
  return code;
}

Fill at(std::size_t offset, std::string_view text) {
  return Fill{offset, std::vector<byte>(text.begin(), text.end())};
}

FakeStack::FakeStack(byte vector, std::vector<byte> code) : vector_(vector) {
  pc::Machine& m = pc::machine();
  handler_ = m.code().install(code, [this](pc::Regs&) { serve(); });
  old_vector_ = pc::get_vector(vector_);
  pc::set_vector(vector_, handler_);
}

FakeStack::~FakeStack() {
  {
    // Set under the lock, so the worker cannot miss it between testing its condition and going to
    // sleep.
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without the lock, which the worker needs to finish. Events still queued are raised
  // first, while the handler is in place.
  if (worker_.joinable()) worker_.join();
  pc::set_vector(vector_, old_vector_);
  pc::machine().code().remove(handler_);
}

void FakeStack::answer(byte major, byte minor, Answer a) {
  std::lock_guard<std::mutex> g(m_);
  answers_[key(major, minor)] = std::move(a);
}

void FakeStack::answer_all(Answer a) {
  std::lock_guard<std::mutex> g(m_);
  default_ = std::move(a);
}

std::vector<Request> FakeStack::requests() const {
  std::lock_guard<std::mutex> g(m_);
  return requests_;
}

Request FakeStack::last() const {
  std::lock_guard<std::mutex> g(m_);
  return requests_.empty() ? Request{} : requests_.back();
}

std::size_t FakeStack::count() const {
  std::lock_guard<std::mutex> g(m_);
  return requests_.size();
}

void FakeStack::clear() {
  std::lock_guard<std::mutex> g(m_);
  requests_.clear();
}

far_void FakeStack::entry(Event e) const {
  std::lock_guard<std::mutex> g(m_);
  return entries_[int(e)];
}

// Runs inside INT n: the CPU is held, CX:DX is the block.
void FakeStack::serve() {
  pc::Regs& r = pc::regs();
  Request q;
  q.where = far_void{r.cx, r.dx};
  byte* block = static_cast<byte*>(pc_far_resolve(r.dx, r.cx));
  // An address that does not resolve is still recorded, with only `where` filled in, so the call
  // is counted.
  if (block == nullptr) {
    std::lock_guard<std::mutex> g(m_);
    requests_.push_back(q);
    return;
  }
  std::memcpy(&q.length, block + 0, 2);
  std::memcpy(&q.clientid, block + 2, 2);
  q.major = block[4];
  q.minor = block[5];
  std::memcpy(&q.return_code, block + 6, 2);
  std::size_t size = block_size(q.major, q.minor, block);
  q.bytes.assign(block, block + size);

  // The answer is copied out under the lock and applied after it is released. A `during` hook may
  // call raise() or requests(), which take the same non-recursive mutex.
  Answer a;
  {
    std::lock_guard<std::mutex> g(m_);
    requests_.push_back(q);
    if (q.major == 1 && q.minor == 0) {
      // Slot i lies at 8 + 4 * i, in the order of Event: status at 8, udp at 32.
      for (int i = 0; i < 7; ++i) std::memcpy(&entries_[i], block + 8 + 4 * i, 4);
    } else if (q.major == 1 && q.minor == 1) {
      for (auto& e : entries_) e = far_void{0, 0};
    }
    auto it = answers_.find(key(q.major, q.minor));
    a = it != answers_.end() ? it->second : default_;
  }
  for (const Fill& f : a.fills) {
    if (f.offset + f.bytes.size() > size) {
      std::fprintf(stderr, "fake stack: fill at %zu+%zu outside the %zu-byte block %d/%d\n",
                   f.offset, f.bytes.size(), size, q.major, q.minor);
      std::abort();
    }
    std::memcpy(block + f.offset, f.bytes.data(), f.bytes.size());
  }
  if (a.during) a.during(*this, block);
  // Written last, so it wins over anything a fill or the hook put in bytes 6 and 7.
  if (a.return_code) std::memcpy(block + 6, &*a.return_code, 2);
}

bool FakeStack::call_entry(Event e, void* record) {
  // entry() drops the lock before the far call, so the entry point is free to issue requests of
  // its own.
  far_void target = entry(e);
  if (target.is_null()) return false;
  pc::InterruptContext ic(pc::machine().cpu());
  pc::Regs& r = pc::regs();
  pc::Regs saved = r;  // as an interrupt would leave the interrupted registers
  far_void rec = far_of(record);
  r.cx = rec.off;
  r.dx = rec.seg;
  pc::far_call(target);
  r = saved;
  return true;
}

bool FakeStack::raise(Event e, void* record) { return call_entry(e, record); }

bool FakeStack::raise_from_thread(Event e, void* record) {
  bool called = false;
  std::thread t([&] { called = call_entry(e, record); });
  // Joining before the return keeps `record` and `called` alive for as long as the thread uses
  // them.
  t.join();
  return called;
}

void FakeStack::post(Event e, const void* record, std::size_t size) {
  const byte* p = static_cast<const byte*>(record);
  std::lock_guard<std::mutex> g(m_);
  queue_.push_back(Posted{e, std::vector<byte>(p, p + size)});
  // The worker starts with the first post; the check is made under the lock, so two posters cannot
  // both start one.
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  cv_.notify_all();
}

void FakeStack::work() {
  std::unique_lock<std::mutex> g(m_);
  for (;;) {
    cv_.wait(g, [&] { return stop_ || !queue_.empty(); });
    // Reached with an empty queue only when stop_ is set, so stopping never drops a posted event.
    if (queue_.empty()) return;  // stopping, nothing left
    Posted p = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released; otherwise drain() could see an empty queue while this event
    // is still running.
    busy_ = true;
    g.unlock();
    call_entry(p.e, p.record.data());
    g.lock();
    // Stored before busy_ clears, so after drain() the results include this record as the entry
    // point left it.
    done_.push_back(std::move(p.record));
    busy_ = false;
    cv_.notify_all();
  }
}

void FakeStack::drain() {
  std::unique_lock<std::mutex> g(m_);
  // Must not be called from a posted event's entry point: busy_ stays true until that returns, so
  // the wait would not end.
  cv_.wait(g, [&] { return queue_.empty() && !busy_; });
}

std::vector<std::vector<byte>> FakeStack::posted_results() const {
  std::lock_guard<std::mutex> g(m_);
  return done_;
}

}  // namespace fake
