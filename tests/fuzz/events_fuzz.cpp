// The library's event entry points, called as the stack calls them (at
// interrupt time, through the entry points the library registered with the
// fake stack), with arbitrary status, receive, transmit, PPP, ping, DNS and
// UDP records, for connection ids that are live and ids that are not.
//
// Input: four socket records, 12 bytes each:
//   kind (bit 0 stream, else datagram; bit 1 connected; bit 2 bound),
//   tid (a table id for a stream), port (2), peer address (4), peer port (2),
//   bytes already waiting to be sent (1, times 8)
// then events, each: which (1), id (2), status (2), len (2), then for a
// receive event len bytes offered, for a UDP event 14 bytes (source port,
// source address, destination port, in the record's network order, then
// pad) and len data bytes, for a ping 16 and a DNS event 58 record bytes.
// Every record lies at the end of memory of its own size, and the data an
// event points at is exactly as long as the event says, so a read or write
// past either is caught.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fake_stack.h"
#include "sockint.h"
#include "sockutil.h"

namespace {

constexpr int kRecords = 4;
constexpr std::size_t kMaxData = 8192;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "events fuzz: %s\n", what);
  std::abort();
}

byte* block() {
  alignas(16) static byte b[kRecords * SOCK_SLICE_SIZE];
  return b;
}

// Memory that ends at a page that faults. The areas stay put, so their far
// addresses do not use up the machine's selectors as heap blocks would.
class Guarded {
 public:
  explicit Guarded(std::size_t room) {
    std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    std::size_t span = (room + page - 1) / page * page;
    void* m = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(m != MAP_FAILED, "no memory");
    end_ = static_cast<byte*>(m) + span;
    check(mprotect(end_, page, PROT_NONE) == 0, "no guard page");
  }
  // n zeroed bytes that end where readable memory ends.
  byte* take(std::size_t n) {
    std::memset(end_ - n, 0, n);
    return end_ - n;
  }
  template <typename T>
  T* record() {
    return reinterpret_cast<T*>(take(sizeof(T)));
  }

 private:
  byte* end_;
};

struct World {
  fake::FakeStack stack{0x61};
  Guarded records{4096}, data{kMaxData};
  uint8 queued[256 * 8];
  std::vector<byte> fresh;  // the records as the library laid them out

  World() {
    char name[] = "/dev/shm/socklib_events_fuzzXXXXXX";
    char fallback[] = "/tmp/socklib_events_fuzzXXXXXX";
    const char* dir = mkdtemp(name);
    if (dir == nullptr) dir = mkdtemp(fallback);
    check(dir != nullptr && chdir(dir) == 0, "no directory for SOCKET.CFG");
    FILE* f = std::fopen("SOCKET.CFG", "wb");
    check(f != nullptr, "SOCKET.CFG not written");
    std::fputs("IP 10.0.2.15\r\nSUBNET 255.255.255.0\r\nGW 10.0.2.2\r\n", f);
    std::fclose(f);
    stack.answer(1, 0, {.return_code = 0, .fills = {fake::at(44, int16(4))}});
    check(open_sock_lib(block(), kRecords * SOCK_SLICE_SIZE) == kRecords, "library not opened");
    fresh.assign(block(), block() + kRecords * SOCK_SLICE_SIZE);
    stack.clear();
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

class Reader {
 public:
  Reader(const std::uint8_t* d, std::size_t n) : d_(d), n_(n) {}
  bool more(std::size_t k) const { return i_ + k <= n_; }
  uint8 u8() { return i_ < n_ ? d_[i_++] : 0; }
  uint16 u16() { return uint16(u8() | (u8() << 8)); }
  // Up to n bytes into out (zeros past the input's end).
  void bytes(uint8* out, std::size_t n) {
    std::size_t k = std::min(n, n_ - std::min(i_, n_));
    if (k > 0) std::memcpy(out, d_ + i_, k);
    if (n > k) std::memset(out + k, 0, n - k);
    i_ += k;
  }

 private:
  const std::uint8_t* d_;
  std::size_t n_;
  std::size_t i_ = 0;
};

void check_queues() {
  for (int i = 0; i < kRecords; ++i) {
    const socket_struct* s = sock_lib_s_tab[i].get();
    // an index may stand at the end of the storage, the next byte going to 0
    check(s->rx_count <= SOCK_QUEUE_SIZE && s->tx_count <= SOCK_QUEUE_SIZE, "a queue overfilled");
    check(s->rx_front <= SOCK_QUEUE_SIZE && s->rx_rear <= SOCK_QUEUE_SIZE, "receive queue index");
    check(s->tx_front <= SOCK_QUEUE_SIZE && s->tx_rear <= SOCK_QUEUE_SIZE, "transmit queue index");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::memcpy(block(), w.fresh.data(), w.fresh.size());
  for (auto& e : sock_lib_t_tab) table_set(e, far_ptr<socket_struct>::null());
  init_hostcache();
  shared_set(sock_lib_check_connection_flag, 0);
  shared_set(ping_done_flag, 0);
  shared_set(dns_done_flag, 0);

  Reader in(data, size);
  for (int i = 0; i < kRecords; ++i) {
    socket_struct* s = sock_lib_s_tab[i].get();
    uint8 kind = in.u8();
    uint8 tid = in.u8();
    s->inuse = 1;
    s->sock_type = (kind & 1) ? SOCK_STREAM : SOCK_DGRAM;
    s->connect = (kind >> 1) & 1;
    s->bind = (kind >> 2) & 1;
    s->sock_port = in.u16();
    in.bytes(s->peer_ip, 4);
    s->peer_port = in.u16();
    uint16 waiting = uint16(in.u8() * 8);
    if (s->sock_type == SOCK_STREAM) {
      s->tcp_tid = tid;
      s->tcp.tid = int16(tid);
      shared_set(s->conn_state, CONN_ESTABLISHED);
      if (tid <= SOCK_MAX_TID) table_set(sock_lib_t_tab[tid], far_of(s));
    }
    std::memset(w.queued, 'q', waiting);
    if (waiting > 0) transmit_q_add(far_of(s), far_of(&w.queued[0]), waiting);
  }

  for (int count = 0; in.more(7) && count < 64; ++count) {
    uint8 which = in.u8() % 7;
    int16 id = int16(in.u16());
    int16 status = int16(in.u16());
    uint16 len = in.u16();
    std::size_t n = std::min<std::size_t>(len, kMaxData);
    switch (which) {
      case 0:
      case 3: {
        auto* r = w.records.record<API_CB_CTRL>();
        *r = API_CB_CTRL{int16(sizeof(API_CB_CTRL)), 0, status, id};
        check(w.stack.raise(which == 0 ? fake::Event::status : fake::Event::ppp, r),
              "no entry point");
        break;
      }
      case 1: {
        uint8* net = w.data.take(n);
        in.bytes(net, n);
        auto* r = w.records.record<API_CB_RX>();
        r->ctrl = API_CB_CTRL{int16(sizeof(API_CB_RX)), 0, status, id};
        r->net_len = uint16(n);
        r->net_ptr = far_of(net);
        r->consumed_len = r->window_size = 0xEEEE;
        check(w.stack.raise(fake::Event::receive, r), "no entry point");
        check(r->consumed_len <= r->net_len, "consumed more than offered");
        break;
      }
      case 2: {
        uint8* net = w.data.take(n);
        auto* r = w.records.record<API_CB_TX>();
        r->ctrl = API_CB_CTRL{int16(sizeof(API_CB_TX)), 0, status, id};
        r->net_len = uint16(n);
        r->net_ptr = far_of(net);
        r->filled_len = r->urgent_flag = 0xEEEE;
        check(w.stack.raise(fake::Event::transmit, r), "no entry point");
        check(r->filled_len <= r->net_len, "filled more than there is room for");
        break;
      }
      case 4: {
        auto* r = w.records.record<API_CB_PING>();
        in.bytes(reinterpret_cast<uint8*>(r) + sizeof(API_CB_CTRL),
                 sizeof(API_CB_PING) - sizeof(API_CB_CTRL));
        r->ctrl = API_CB_CTRL{int16(sizeof(API_CB_PING)), 0, status, id};
        check(w.stack.raise(fake::Event::ping, r), "no entry point");
        check(shared_get(ping_done_flag) == 1, "ping not marked done");
        break;
      }
      case 5: {
        // The name may fill its 40 bytes with no end; count may be anything.
        auto* r = w.records.record<API_CB_DNS>();
        in.bytes(reinterpret_cast<uint8*>(r) + sizeof(API_CB_CTRL),
                 sizeof(API_CB_DNS) - sizeof(API_CB_CTRL));
        r->ctrl = API_CB_CTRL{int16(sizeof(API_CB_DNS)), 0, status, id};
        check(w.stack.raise(fake::Event::dns, r), "no entry point");
        check(shared_get(dns_done_flag) == 1, "lookup not marked done");
        break;
      }
      case 6: {
        auto* r = w.records.record<API_CB_UDP>();
        r->ctrl = API_CB_CTRL{int16(sizeof(API_CB_UDP)), 0, status, id};
        r->src_port = in.u16();
        in.bytes(r->src_ip, 4);
        r->dst_port = in.u16();
        uint8 pad[6];
        in.bytes(pad, sizeof pad);
        uint8* payload = w.data.take(n);
        in.bytes(payload, n);
        r->data_len = uint16(n);
        r->data_ptr = far_of(payload);
        check(w.stack.raise(fake::Event::udp, r), "no entry point");
        break;
      }
    }
    check_queues();
  }
  for (const HOST_CACHE_ENTRY& e : hostcache.entry)
    check(std::memchr(e.name, 0, sizeof e.name) != nullptr, "a cached name unended");
  w.stack.clear();
  return 0;
}
