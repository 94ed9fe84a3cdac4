// The resident stack's request validation: blocks of any code, length,
// contents and connection id from a registered client, handed to the real
// stack through its software interrupt. Each must come back with a return
// code the stack documents, and the stack must touch nothing outside the
// block: the block ends where readable memory ends (a guard page, or the
// end of real-mode memory), so a read or write past it faults.
//
// Input: six bytes the client's entry points answer with (consumed_len and
// window_size for a receive event, filled_len for a transmit event), then
// requests, each
//   flags, majorfunct, minorfunct, length (2), n (2), [clientid (2)], n bytes
// flags bit 0: the clientid field is given (else the registered client's);
// bit 1: the block lies at the very end of real-mode memory, n + 8 bytes
// long whatever its length says (else it lies before the guard page, as
// long as its length says, the library's UDP send block as long as its
// data_len says). The bytes fill the block after its header.
//
// The virtual LAN is isolated; destinations that would reach the host (its
// alias, the DNS proxy) are moved to an address on the LAN nobody has, so a
// run sends nothing off the LAN.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "api.h"
#include "code.h"
#include "cpu.h"
#include "machine.h"
#include "resident/stack.h"

namespace {

constexpr int16 kSentinel = 0x7777;
constexpr int16 kLastCode = 11;  // the highest return_code the stack documents
constexpr std::uint8_t kNobody[4] = {10, 0, 2, 99};

std::atomic<uint16> g_consumed{0}, g_window{0}, g_filled{0};
std::atomic<std::uint32_t> g_touched{0};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "requests fuzz: %s\n", what);
  std::abort();
}

// Reads every byte an event record points at, so a bad pointer or length
// faults here.
void touch(const uint8* p, std::size_t n) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += p[i];
  g_touched.fetch_add(sum, std::memory_order_relaxed);
}

template <typename T>
T* record(pc::Regs& r) {
  return static_cast<T*>(pc_far_resolve(r.dx, r.cx));
}

struct World {
  std::unique_ptr<resident::Stack> stack;
  uint8 vector = 0;
  far_void entries[7];
  byte* guard = nullptr;  // first byte that faults
  API_IP_STRUCT saved_ip[7] = {};

  World() {
    resident::Settings s = resident::Settings::defaults();
    s.isolate = true;
    s.forwards.clear();
    stack = resident::Stack::load(pc::machine(), s);
    check(stack != nullptr, "the stack did not load");
    vector = stack->vector();

    entries[0] = pc::make_entry([](pc::Regs&) {});
    entries[1] = pc::make_entry([](pc::Regs& r) {
      auto* rx = record<API_CB_RX>(r);
      if (rx->net_len > 0) touch(rx->net_ptr.get(), rx->net_len);
      rx->consumed_len = g_consumed.load(std::memory_order_relaxed);
      rx->window_size = g_window.load(std::memory_order_relaxed);
    });
    entries[2] = pc::make_entry([](pc::Regs& r) {
      auto* tx = record<API_CB_TX>(r);
      uint16 claim = g_filled.load(std::memory_order_relaxed);
      // Writes what fits, and may claim more than that.
      if (tx->net_len > 0) std::memset(tx->net_ptr.get(), 'x', std::min(claim, uint16(tx->net_len)));
      tx->filled_len = claim;
    });
    entries[3] = pc::make_entry([](pc::Regs&) {});
    entries[4] = pc::make_entry([](pc::Regs& r) { touch(record<uint8>(r), sizeof(API_CB_PING)); });
    entries[5] = pc::make_entry([](pc::Regs& r) { touch(record<uint8>(r), sizeof(API_CB_DNS)); });
    entries[6] = pc::make_entry([](pc::Regs& r) {
      auto* u = record<API_CB_UDP>(r);
      if (u->data_len > 0) touch(u->data_ptr.get(), u->data_len);
    });

    // Room for the largest block, then a page that faults.
    long page = sysconf(_SC_PAGESIZE);
    std::size_t span = 4 * std::size_t(page);
    void* m = mmap(nullptr, span + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    check(m != MAP_FAILED, "no memory for blocks");
    guard = static_cast<byte*>(m) + span;
    check(mprotect(guard, page, PROT_NONE) == 0, "no guard page");

    // The resolver asks a server nobody is: lookups time out on the LAN.
    API_IP_STRUCT b{};
    std::memcpy(b.ip, kNobody, 4);
    check(call_ip(b, API_MAJOR_SET_IP, API_IPCFG_DNS1) == 0, "DNS1 not set");
    for (uint8 i = API_IPCFG_ADDRESS; i <= API_IPCFG_DNS3; ++i)
      check(call_ip(saved_ip[i], API_MAJOR_GET_IP, i) == 0, "IP item not read");
  }

  int16 call(void* block) {
    auto* h = static_cast<API_CTRL*>(block);
    h->return_code = kSentinel;
    far_void f = far_of(block);
    pc::Regs& r = pc::regs();
    r.cx = f.off;
    r.dx = f.seg;
    pc::int86(vector);
    return h->return_code;
  }

  int16 call_ip(API_IP_STRUCT& b, uint8 major, uint8 item, int16 client = 0) {
    b.ctrl = API_CTRL{API_LEN_IP, client, major, item, 0};
    return call(&b);
  }

  int16 register_client() {
    API_REGISTER_STRUCT reg{};
    reg.ctrl = API_CTRL{API_LEN_REGISTER, 0, API_MAJOR_CLIENT, API_CLIENT_REGISTER, 0};
    far_void* e = &reg.client_tcp_status_notify;
    for (int i = 0; i < 7; ++i) std::memcpy(e + i, &entries[i], sizeof(far_void));
    check(call(&reg) == 0, "the client could not register");
    return reg.client_id;
  }

  void deregister(int16 id) {
    API_CTRL h{API_LEN_CTRL, id, API_MAJOR_CLIENT, API_CLIENT_DEREGISTER, 0};
    call(&h);
  }

  void restore_configuration() {
    for (uint8 i = API_IPCFG_ADDRESS; i <= API_IPCFG_DNS3; ++i) {
      API_IP_STRUCT b = saved_ip[i];
      call_ip(b, API_MAJOR_SET_IP, i);
    }
    API_STR_STRUCT d{};
    d.ctrl = API_CTRL{API_LEN_STR, 0, API_MAJOR_SET_STR, API_STRCFG_DOMAIN, 0};
    call(&d);
  }
};

World* g_world;

World& world() {
  if (g_world == nullptr) {
    g_world = new World();
    // Unloaded before the machine goes: exit handlers run newest first.
    std::atexit([] {
      delete g_world;
      g_world = nullptr;
    });
  }
  return *g_world;
}

uint16 le16(const std::uint8_t* p) { return uint16(p[0] | (p[1] << 8)); }

// Destinations that would leave the LAN for the host go to nobody instead.
void confine(byte* block, std::size_t size) {
  auto* h = reinterpret_cast<API_CTRL*>(block);
  std::size_t at = 0;
  if (h->majorfunct == API_MAJOR_TCP && h->minorfunct == API_TCP_OPEN) at = 46;
  else if (h->majorfunct == API_MAJOR_UDP && h->minorfunct == API_UDP_SEND) at = 22;
  else if (h->majorfunct == API_MAJOR_PING && h->minorfunct == API_PING_SEND) at = 10;
  else if (h->majorfunct == API_MAJOR_SET_IP && h->minorfunct >= API_IPCFG_DNS1) at = 8;
  if (at == 0 || at + 4 > size) return;
  byte* ip = block + at;
  bool host = ip[0] == 10 && ip[1] == 0 && ip[2] == 2 && (ip[3] == 2 || ip[3] == 3);
  if (host) std::memcpy(ip, kNobody, 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  std::size_t i = 0;
  auto answer = [&](std::atomic<uint16>& a) {
    a.store(i + 2 <= size ? le16(data + i) : 0, std::memory_order_relaxed);
    i += 2;
  };
  answer(g_consumed);
  answer(g_window);
  answer(g_filled);

  int16 me = w.register_client();
  std::vector<int16> clients;
  std::vector<std::pair<int16, uint16>> udp_ports;  // registered for others
  bool configured = false;
  byte* const low = static_cast<byte*>(pc::machine().memory().resolve(0, 0));

  for (int count = 0; i + 7 <= size && count < 64; ++count) {
    uint8 flags = data[i];
    uint8 major = data[i + 1], minor = data[i + 2];
    int16 length = int16(le16(data + i + 3));
    std::size_t n = le16(data + i + 5) & 0x7FF;
    i += 7;
    int16 client = me;
    if (flags & 1) {
      if (i + 2 > size) break;
      client = int16(le16(data + i));
      i += 2;
    }
    const std::uint8_t* body = data + i;
    n = std::min(n, size - i);
    i += n;

    std::size_t memsize;
    byte* block;
    if (flags & 2) {
      memsize = std::max<std::size_t>(17, 8 + n);
      block = low + pc::Memory::kLowSize - memsize;
    } else {
      memsize = std::max<std::size_t>(8, std::size_t(std::clamp<int>(length, 0, 4096)));
      if (major == API_MAJOR_UDP && minor == API_UDP_SEND && length == API_LEN_UDPSEND) {
        // the library's block: data_len bytes follow the body whatever
        // length says
        uint16 len = n >= 26 ? le16(body + 24) : 0;
        if (len <= API_UDP_MAX_DATA) memsize = std::max<std::size_t>(memsize, 34 + len);
      }
      block = w.guard - memsize;
    }
    std::memset(block, 0, memsize);
    std::memcpy(block + 8, body, std::min(n, memsize - 8));
    auto* h = reinterpret_cast<API_CTRL*>(block);
    h->length = length;
    h->clientid = client;
    h->majorfunct = major;
    h->minorfunct = minor;
    confine(block, memsize);

    far_void f;
    if (flags & 2) {
      std::size_t linear = pc::Memory::kLowSize - memsize;
      f = far_void{word(linear - 0xFFF0), 0x0FFF};
    } else {
      f = far_of(static_cast<const void*>(block));
    }
    h->return_code = kSentinel;
    pc::Regs& r = pc::regs();
    r.cx = f.off;
    r.dx = f.seg;
    pc::int86(w.vector);
    int16 rc = h->return_code;
    check(rc != kSentinel, "no return code");
    check(rc >= 0 && rc <= kLastCode, "a return code the stack does not document");

    if (major == API_MAJOR_SET_IP || major == API_MAJOR_SET_STR) configured = true;
    if (rc == 0 && major == API_MAJOR_CLIENT && minor == API_CLIENT_REGISTER && memsize >= 46)
      clients.push_back(int16(reinterpret_cast<API_REGISTER_STRUCT*>(block)->client_id));
    if (rc == 0 && major == API_MAJOR_UDP && minor == API_UDP_REGISTER && client != me)
      udp_ports.emplace_back(client, uint16(reinterpret_cast<API_UDPREGISTER_STRUCT*>(block)->src_port));
    std::memset(block, 0, memsize);
  }

  for (auto [id, port] : udp_ports) {
    API_UDPREGISTER_STRUCT u{API_CTRL{API_LEN_UDPREGISTER, id, API_MAJOR_UDP, API_UDP_UNREGISTER, 0},
                             port, port};
    w.call(&u);
  }
  for (int16 id : clients) w.deregister(id);
  w.deregister(me);
  if (configured) w.restore_configuration();
  return 0;
}
