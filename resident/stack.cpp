#include "stack.h"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "capture.h"
#include "core.h"
#include "dns.h"
#include "interface.h"
#include "ping.h"
#include "stack_trace.h"
#include "tcp.h"
#include "threads.h"
#include "udp.h"

namespace resident {

namespace {

std::atomic<bool> g_loaded{false};

// lwIP keeps global state and has no teardown: it is started once per
// process, on the first load.
void start_lwip() {
  static std::once_flag once;
  std::call_once(once, [] {
    // its port allocator draws on rand(), which nobody else seeds
    std::srand(unsigned(std::time(nullptr)) ^ unsigned(getpid()));
    lwip_init();
  });
}

// jmp short over the signature, then IRET; the routine does the work.
const byte kHandlerCode[] = {0xEB, 0x0A, 'T', 'C', 'P', ' ', 'V', '2',
                             '.',  '0',  '0', 0,   0xCF};

constexpr int kMaxClients = 16;

// The idle interrupt, hooked while the stack is loaded.
constexpr byte kIdleVector = 0x28;
const byte kIdleCode[] = {0xCF};


std::string dotted(std::uint32_t net) {
  char b[INET_ADDRSTRLEN];
  in_addr a{net};
  inet_ntop(AF_INET, &a, b, sizeof b);
  return b;
}

const char* entry_name(Entry e) {
  switch (e) {
    case Entry::Status: return "status";
    case Entry::Receive: return "receive";
    case Entry::Transmit: return "transmit";
    case Entry::Ppp: return "ppp";
    case Entry::Ping: return "ping";
    case Entry::Dns: return "dns";
    case Entry::Udp: return "udp";
  }
  return "?";
}

}  // namespace

class Stack::Impl : public Core {
 public:
  Impl(pc::Machine& m, const Settings& s) : m_(m), settings_(s) {}
  ~Impl() override = default;

  bool start(std::string* error);
  // False when the stack could not be taken down from this thread (it holds
  // the CPU the network thread needs to finish): the Impl must then live on.
  bool stop();
  std::uint8_t vector() const { return settings_.vector; }

  // Core
  Client* client(int16 id) override;
  void raise(Client& c, Entry e, void* record) override;
  Interface& net() override { return *net_; }
  Counters& counters() override { return counters_; }
  Data& data() override { return *data_; }
  std::uint32_t dns_server(int i) override { return dns_[i]; }
  std::uint16_t dns_port() override { return settings_.dns_port; }
  std::int32_t bios_ticks() override { return std::int32_t(m_.memory().peek32(0x46C)); }

 private:
  void run();
  void work();
  std::uint32_t timeout_ms();
  void wake();

  void request(pc::Regs& r);
  void idle();
  void hook_idle();
  void unhook_idle();
  int16 dispatch(API_CTRL* h, std::size_t room, char* note, std::size_t note_len);
  int16 do_register(API_REGISTER_STRUCT* b, char* note, std::size_t n);
  int16 do_deregister(API_CTRL* h);
  int16 do_ip(API_IP_STRUCT* b, bool set, char* note, std::size_t n);
  int16 do_str(API_STR_STRUCT* b, bool set, char* note, std::size_t n);
  int16 do_tcp(API_CTRL* h, Client& c, char* note, std::size_t n);
  int16 do_udp_send(API_CTRL* h, std::size_t room, char* note, std::size_t n);
  int16 do_stats(API_CTRL* h);
  int16 do_arp(API_ARP_STRUCT* b, char* note, std::size_t n);
  std::string driver_info() const;
  void trace_event(const Client& c, Entry e, const void* record);
  void trace_line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  pc::Machine& m_;
  Settings settings_;
  far_void handler_{};
  far_void previous_{};
  bool installed_ = false;
  // The INT 28h handler outlives the stack when a later program hooked the
  // vector over it: it then only passes the interrupt on.
  struct IdleHook {
    Impl* stack = nullptr;  // under the CPU
    far_void previous{};
  };
  std::shared_ptr<IdleHook> idle_hook_;
  far_void idle_handler_{};

  struct FreeData {
    void operator()(Data* d) const { std::free(d); }
  };
  static constexpr std::size_t kDataAlign = std::size_t(1) << 15;
  static constexpr std::size_t kDataSize = (sizeof(Data) + kDataAlign - 1) & ~(kDataAlign - 1);
  std::unique_ptr<Data, FreeData> data_;
  word stack_ds_ = 0;
  Counters counters_;
  std::unique_ptr<Capture> capture_;
  std::unique_ptr<Interface> net_;
  std::unique_ptr<Tcp> tcp_;
  std::unique_ptr<Udp> udp_;
  std::unique_ptr<Pinger> ping_;
  std::unique_ptr<Resolver> dns_resolver_;

  std::vector<std::unique_ptr<Client>> clients_;
  int16 next_client_ = 1;
  std::uint32_t dns_[3] = {};
  char domain_[API_STR_SIZE] = {};
  bool in_event_ = false;
  bool in_request_ = false;
  std::vector<std::string> held_trace_;  // events of the request being traced
  std::uint32_t alloc_fails_ = 0;
  std::size_t peak_held_ = 0;

  std::thread thread_;
  std::thread::id thread_id_{};
  std::atomic<bool> stop_{false};
  std::atomic<bool> wake_pending_{false};
  int efd_ = -1;
};

// ---------------------------------------------------------------------------
// Loading and unloading

bool Stack::Impl::start(std::string* error) {
  if (settings_.vector < 0x60 || settings_.vector > 0x6F) {
    *error = "the vector must be 0x60..0x6F";
    return false;
  }
  pc::Cpu& cpu = m_.cpu();
  bool was = cpu.save_and_cli();
  far_void cur{m_.memory().peek16(settings_.vector * 4u),
               m_.memory().peek16(settings_.vector * 4u + 2)};
  if (!cur.is_null() && m_.code().has_routine(cur)) {
    cpu.restore(was);
    char b[64];
    std::snprintf(b, sizeof b, "vector 0x%02x is taken", settings_.vector);
    *error = b;
    return false;
  }
  previous_ = cur;
  start_lwip();
  efd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The data segment on a window boundary of its own, addressed before
  // anything else the stack owns: its event records all share the one
  // segment stack_ds names, and that segment is the same from run to run.
  data_.reset(static_cast<Data*>(std::aligned_alloc(kDataAlign, kDataSize)));
  if (!data_) {
    *error = "no memory";
    cpu.restore(was);
    return false;
  }
  std::memset(static_cast<void*>(data_.get()), 0, sizeof(Data));
  stack_ds_ = far_of(data_.get()).seg;
  if (!settings_.pcap.empty()) {
    std::string why;
    capture_ = Capture::open(settings_.pcap, &why);
    if (!capture_)  // said once; the stack runs on without a capture
      std::fprintf(stderr, "resident: PC_PCAP=%s: cannot write: %s; no capture\n",
                   settings_.pcap.c_str(), why.c_str());
  }
  net_ = Interface::create(settings_, counters_, capture_.get(), [this] { wake(); }, error);
  if (!net_ || efd_ < 0) {
    if (efd_ < 0) *error = "no eventfd";
    net_.reset();
    cpu.restore(was);
    return false;
  }
  dns_[0] = htonl(LanPlan::kDns);
  tcp_ = std::make_unique<Tcp>(*this);
  udp_ = std::make_unique<Udp>(*this);
  ping_ = std::make_unique<Pinger>(*this);
  dns_resolver_ = std::make_unique<Resolver>(*this);
  handler_ = m_.code().install(kHandlerCode, [this](pc::Regs& r) { request(r); });
  m_.memory().poke16(settings_.vector * 4u, handler_.off);
  m_.memory().poke16(settings_.vector * 4u + 2, handler_.seg);
  installed_ = true;
  hook_idle();
  cpu.restore(was);
  thread_ = pc::start_thread([this] { run(); });
  tracef("loaded at vector 0x%02x: %s", settings_.vector, driver_info().c_str());
  return true;
}

bool Stack::Impl::stop() {
  pc::Cpu& cpu = m_.cpu();
  if (installed_) {
    bool was = cpu.save_and_cli();
    m_.memory().poke16(settings_.vector * 4u, previous_.off);
    m_.memory().poke16(settings_.vector * 4u + 2, previous_.seg);
    m_.code().remove(handler_);
    installed_ = false;
    unhook_idle();
    cpu.restore(was);
  }
  if (thread_.joinable()) {
    stop_.store(true, std::memory_order_release);
    std::uint64_t one = 1;
    if (write(efd_, &one, sizeof one) < 0) {
    }
    // Unloading from interrupt-time code (exit from a handler) or from the
    // network thread itself: the thread cannot finish its turn while this
    // one holds the CPU. It stops when it next gets the CPU; nothing is
    // torn down under it.
    if (!cpu.interrupts_enabled() || std::this_thread::get_id() == thread_.get_id()) {
      thread_.detach();
      return false;
    }
    thread_.join();
  }
  bool was = cpu.save_and_cli();
  dns_resolver_.reset();
  ping_.reset();
  udp_.reset();
  tcp_.reset();
  net_.reset();
  if (capture_) capture_->flush();
  capture_.reset();
  clients_.clear();
  cpu.restore(was);
  if (efd_ >= 0) close(efd_);
  efd_ = -1;
  return true;
}

std::unique_ptr<Stack> Stack::load(pc::Machine& machine, const Settings& settings) {
  if (g_loaded.exchange(true)) {
    std::fprintf(stderr, "resident: a stack is already loaded\n");
    return nullptr;
  }
  std::unique_ptr<Stack> s(new Stack());
  s->impl_ = std::make_unique<Impl>(machine, settings);
  std::string error;
  if (!s->impl_->start(&error)) {
    std::fprintf(stderr, "resident: not loaded: %s\n", error.c_str());
    s->impl_->stop();
    s->impl_.reset();
    g_loaded.store(false);
    return nullptr;
  }
  return s;
}

Stack::~Stack() {
  if (!impl_) return;
  if (impl_->stop()) {
    impl_.reset();
    g_loaded.store(false);
  } else {
    (void)impl_.release();  // its thread still runs; the process is ending
  }
}

std::uint8_t Stack::vector() const { return impl_->vector(); }

// With the CPU held.
void Stack::Impl::hook_idle() {
  idle_hook_ = std::make_shared<IdleHook>();
  idle_hook_->stack = this;
  idle_hook_->previous = pc::get_vector(kIdleVector);
  idle_handler_ = m_.code().install(kIdleCode, [hook = idle_hook_](pc::Regs&) {
    if (hook->stack != nullptr) hook->stack->idle();
    far_void next = hook->previous;
    if (!next.is_null() && pc::machine().code().has_routine(next)) pc::call_as_interrupt(next);
  });
  pc::set_vector(kIdleVector, idle_handler_);
}

void Stack::Impl::unhook_idle() {
  if (!idle_hook_) return;
  idle_hook_->stack = nullptr;
  if (pc::get_vector(kIdleVector) == idle_handler_) {
    pc::set_vector(kIdleVector, idle_hook_->previous);
    m_.code().remove(idle_handler_);
  }
  idle_hook_.reset();
}

// INT 28h: the program waits, so what it queued goes now, not at its next
// announcement. Nothing to send wakes nobody: an idle program's halt sleeps.
void Stack::Impl::idle() {
  if (in_event_ || in_request_ || std::this_thread::get_id() == thread_id_) return;
  if (tcp_->pull_waiting()) wake();
}

// ---------------------------------------------------------------------------
// The network thread: holds the CPU while it works, lets go only in poll().

void Stack::Impl::wake() {
  if (std::this_thread::get_id() == thread_id_) return;  // it looks again anyway
  if (wake_pending_.exchange(true)) return;
  std::uint64_t one = 1;
  if (write(efd_, &one, sizeof one) < 0) {
  }
}

void Stack::Impl::work() {
  net_->drain(256);
  sys_check_timeouts();
  net_->lan().run_timers();
  tcp_->service();
  udp_->service();
  ping_->service();
  dns_resolver_->service();
  peak_held_ = std::max(peak_held_, tcp_->held_bytes());
}

std::uint32_t Stack::Impl::timeout_ms() {
  if (net_->pending() || tcp_->urgent() || udp_->pending() || ping_->urgent() ||
      dns_resolver_->urgent())
    return 0;
  std::int64_t t = 1000;
  auto consider = [&](std::int64_t v) {
    if (v >= 0 && v < t) t = v;
  };
  std::uint32_t lw = sys_timeouts_sleeptime();
  if (lw != SYS_TIMEOUTS_SLEEPTIME_INFINITE) consider(lw);
  consider(net_->lan().next_timer_ms());
  consider(tcp_->next_ms());
  consider(ping_->next_ms());
  consider(dns_resolver_->next_ms());
  return std::uint32_t(t);
}

void Stack::Impl::run() {
  pc::InterruptContext ctx(m_.cpu());
  thread_id_ = std::this_thread::get_id();
  std::vector<pollfd> fds;
  while (!stop_.load(std::memory_order_acquire)) {
    work();
    std::uint32_t t = timeout_ms();
    fds.clear();
    fds.push_back(pollfd{efd_, POLLIN, 0});
    net_->lan().fill(fds, &t);
    ctx.unlock();
    int n = ::poll(fds.data(), nfds_t(fds.size()), int(t));
    ctx.lock();
    if (fds[0].revents & POLLIN) {
      std::uint64_t v;
      if (read(efd_, &v, sizeof v) < 0) {
      }
    }
    wake_pending_.store(false);
    net_->lan().dispatch(fds, n < 0);
  }
  thread_id_ = std::thread::id();
}

// ---------------------------------------------------------------------------
// Events

Client* Stack::Impl::client(int16 id) {
  for (auto& c : clients_)
    if (c->id == id) return c.get();
  return nullptr;
}

void Stack::Impl::raise(Client& c, Entry e, void* record) {
  far_void entry = c.entry[int(e)];
  if (entry.is_null()) return;  // the client does not take this event
  if (!m_.code().has_routine(entry)) {
    tracef("ev %s client=%d: entry %04X:%04X holds no code; not called", entry_name(e), c.id,
           entry.seg, entry.off);
    return;
  }
  pc::Regs& r = pc::regs();
  pc::Regs saved = r;
  far_void where = far_of(static_cast<const void*>(record));
  r.cx = where.off;
  r.dx = where.seg;
  in_event_ = true;
  m_.code().call(entry);
  in_event_ = false;
  r = saved;
  if (tracing()) trace_event(c, e, record);
}

// Events raised inside a request are traced after the request's own line.
void Stack::Impl::trace_line(const char* fmt, ...) {
  char line[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (in_request_) held_trace_.push_back(line);
  else tracef("%s", line);
}

void Stack::Impl::trace_event(const Client& c, Entry e, const void* record) {
  switch (e) {
    case Entry::Status: {
      auto* r = static_cast<const API_CB_CTRL*>(record);
      trace_line("ev status client=%d tid=%d status=%d (%s)", c.id, r->id, r->status,
             tcp_status::name(r->status));
      break;
    }
    case Entry::Receive: {
      auto* r = static_cast<const API_CB_RX*>(record);
      trace_line("ev receive client=%d tid=%d offered=%u -> consumed=%u window=%u", c.id,
             r->ctrl.id, r->net_len, r->consumed_len, r->window_size);
      break;
    }
    case Entry::Transmit: {
      auto* r = static_cast<const API_CB_TX*>(record);
      trace_line("ev transmit client=%d tid=%d room=%u -> filled=%u", c.id, r->ctrl.id, r->net_len,
             r->filled_len);
      break;
    }
    case Entry::Ping: {
      auto* r = static_cast<const API_CB_PING*>(record);
      trace_line("ev ping client=%d id=%d %u.%u.%u.%u status=%d replies=%u ttl=%u ticks=%d..%d",
             c.id, r->ctrl.id, r->ip[0], r->ip[1], r->ip[2], r->ip[3], r->ctrl.status, r->count,
             r->ttl, r->start_tick, r->end_tick);
      break;
    }
    case Entry::Dns: {
      auto* r = static_cast<const API_CB_DNS*>(record);
      trace_line("ev dns client=%d id=%d '%.40s' status=%d count=%d first=%u.%u.%u.%u", c.id,
             r->ctrl.id, reinterpret_cast<const char*>(r->name), r->ctrl.status, r->count,
             r->ip1[0], r->ip1[1], r->ip1[2], r->ip1[3]);
      break;
    }
    case Entry::Udp: {
      auto* r = static_cast<const API_CB_UDP*>(record);
      trace_line("ev udp client=%d %u.%u.%u.%u:%u -> port %u, %u bytes", c.id, r->src_ip[0],
             r->src_ip[1], r->src_ip[2], r->src_ip[3], ntohs(r->src_port), ntohs(r->dst_port),
             r->data_len);
      break;
    }
    case Entry::Ppp:
      break;
  }
}

// ---------------------------------------------------------------------------
// Requests

namespace {

// Which length each request must declare; 0 for an unknown code.
int16 expected_length(uint8 major, uint8 minor) {
  switch (major) {
    case API_MAJOR_CLIENT:
      if (minor == API_CLIENT_REGISTER) return API_LEN_REGISTER;
      if (minor == API_CLIENT_DEREGISTER) return API_LEN_CTRL;
      return 0;
    case API_MAJOR_SET_IP:
    case API_MAJOR_GET_IP:
      return minor >= 1 && minor <= 6 ? API_LEN_IP : 0;
    case API_MAJOR_SET_STR:
    case API_MAJOR_GET_STR:
      return minor >= 1 && minor <= 6 ? API_LEN_STR : 0;
    case API_MAJOR_TCP:
      switch (minor) {
        case API_TCP_OPEN:
        case API_TCP_LISTEN:
        case API_TCP_STATUS: return API_LEN_TCPOPEN;
        case API_TCP_READ: return API_LEN_TCPREAD;
        case API_TCP_SEND: return API_LEN_TCPSEND;
        case API_TCP_CLOSE:
        case API_TCP_ABORT: return API_LEN_TCPCLOSE;
      }
      return 0;
    case API_MAJOR_UDP:
      if (minor == API_UDP_REGISTER || minor == API_UDP_UNREGISTER) return API_LEN_UDPREGISTER;
      if (minor == API_UDP_SEND) return API_LEN_UDPSEND;  // or more, see do_udp_send
      return 0;
    case API_MAJOR_PING:
      return minor == API_PING_SEND || minor == API_PING_ABORT ? API_LEN_PING : 0;
    case API_MAJOR_DNS:
      return minor == API_DNS_RESOLVE || minor == API_DNS_ABORT ? API_LEN_DNS : 0;
    case API_MAJOR_STAT:
      if (minor == API_STAT_READ) return API_LEN_STAT;
      if (minor == API_STAT_ZERO) return API_LEN_CTRL;
      if (minor == API_STAT_MEMORY) return API_LEN_MEMSTAT;
      return 0;
    case API_MAJOR_ARP:
      return minor == API_ARP_LOOKUP ? API_LEN_ARP : 0;
  }
  return 0;
}

const char* request_name(uint8 major, uint8 minor) {
  switch (major) {
    case API_MAJOR_CLIENT: return minor == 0 ? "register" : minor == 1 ? "deregister" : "?";
    case API_MAJOR_SET_IP: return "set-ip";
    case API_MAJOR_GET_IP: return "get-ip";
    case API_MAJOR_SET_STR: return "set-text";
    case API_MAJOR_GET_STR: return "get-text";
    case API_MAJOR_TCP: return "tcp";
    case API_MAJOR_UDP:
      return minor == 0 ? "udp-register" : minor == 1 ? "udp-unregister" : minor == 2 ? "udp" : "?";
    case API_MAJOR_PING: return minor == 0 ? "ping" : minor == 1 ? "ping-abort" : "?";
    case API_MAJOR_DNS: return minor == 0 ? "dns" : minor == 1 ? "dns-abort" : "?";
    case API_MAJOR_STAT:
      return minor == 0 ? "stats" : minor == 1 ? "stats-zero" : minor == 4 ? "memstats" : "?";
    case API_MAJOR_ARP: return "arp";
  }
  return "?";
}

// How many bytes from seg:off the client's memory holds.
std::size_t addressable(word seg, word off) {
  if (seg < pc::Memory::kFirstSelector)
    return pc::Memory::kLowSize - ((std::size_t(seg) << 4) + off);
  return 0x10000u - off;
}

}  // namespace

void Stack::Impl::request(pc::Regs& r) {
  word seg = r.dx, off = r.cx;
  std::size_t room = addressable(seg, off);
  auto* h = static_cast<API_CTRL*>(pc_far_resolve(seg, off));
  if (h == nullptr || room < sizeof(API_CTRL)) {
    tracef("req at %04X:%04X: no block there", seg, off);
    return;  // nowhere to answer
  }
  char note[160] = "";
  int16 code;
  if (in_event_) {
    code = rc::kReentered;
  } else {
    in_request_ = true;
    code = dispatch(h, room, note, sizeof note);
    in_request_ = false;
  }
  h->return_code = code;
  if (tracing()) {
    tracef("req %u/%u %s client=%d len=%d%s -> rc=%d", h->majorfunct, h->minorfunct,
           request_name(h->majorfunct, h->minorfunct), h->clientid, h->length, note, code);
    for (const std::string& l : held_trace_) tracef("  %s", l.c_str());
  }
  held_trace_.clear();
  wake();
}

int16 Stack::Impl::dispatch(API_CTRL* h, std::size_t room, char* note, std::size_t n) {
  int16 want = expected_length(h->majorfunct, h->minorfunct);
  if (want == 0) return rc::kUnknownRequest;
  bool udp_send = h->majorfunct == API_MAJOR_UDP && h->minorfunct == API_UDP_SEND;
  if (udp_send ? h->length < want : h->length != want) return rc::kBadLength;
  if (std::size_t(h->length) > room) return rc::kBadLength;
  if (Client* c = client(h->clientid)) ++c->requests;
  switch (h->majorfunct) {
    case API_MAJOR_CLIENT:
      if (h->minorfunct == API_CLIENT_REGISTER)
        return do_register(reinterpret_cast<API_REGISTER_STRUCT*>(h), note, n);
      return do_deregister(h);
    case API_MAJOR_SET_IP:
    case API_MAJOR_GET_IP:
      return do_ip(reinterpret_cast<API_IP_STRUCT*>(h), h->majorfunct == API_MAJOR_SET_IP, note,
                   n);
    case API_MAJOR_SET_STR:
    case API_MAJOR_GET_STR:
      return do_str(reinterpret_cast<API_STR_STRUCT*>(h), h->majorfunct == API_MAJOR_SET_STR,
                    note, n);
    case API_MAJOR_TCP: {
      Client* c = client(h->clientid);
      if (c == nullptr) return rc::kNotRegistered;
      return do_tcp(h, *c, note, n);
    }
    case API_MAJOR_UDP: {
      if (udp_send) return do_udp_send(h, room, note, n);
      auto* b = reinterpret_cast<API_UDPREGISTER_STRUCT*>(h);
      std::snprintf(note, n, " port=%u", b->src_port);
      if (b->src_port != b->dst_port) return rc::kBadArgument;
      if (h->minorfunct == API_UDP_REGISTER) return udp_->add(h->clientid, b->src_port);
      return udp_->remove(h->clientid, b->src_port);
    }
    case API_MAJOR_PING: {
      Client* c = client(h->clientid);
      if (c == nullptr) return rc::kNotRegistered;
      auto* b = reinterpret_cast<API_PING_STRUCT*>(h);
      std::snprintf(note, n, " %u.%u.%u.%u count=%u retries=%u len=%u ttl=%u", b->ip[0],
                    b->ip[1], b->ip[2], b->ip[3], b->count, b->retries, b->len, b->ttl);
      if (h->minorfunct == API_PING_SEND) return ping_->start(*c, b);
      return ping_->abort(*c, b);
    }
    case API_MAJOR_DNS: {
      Client* c = client(h->clientid);
      if (c == nullptr) return rc::kNotRegistered;
      auto* b = reinterpret_cast<API_DNS_STRUCT*>(h);
      std::snprintf(note, n, " '%.64s'", b->name);
      if (h->minorfunct == API_DNS_RESOLVE) return dns_resolver_->start(*c, b);
      return dns_resolver_->abort(*c, b);
    }
    case API_MAJOR_STAT:
      return do_stats(h);
    case API_MAJOR_ARP:
      return do_arp(reinterpret_cast<API_ARP_STRUCT*>(h), note, n);
  }
  return rc::kUnknownRequest;
}

int16 Stack::Impl::do_register(API_REGISTER_STRUCT* b, char* note, std::size_t n) {
  if (clients_.size() >= std::size_t(kMaxClients)) return rc::kNoRoom;
  auto c = std::make_unique<Client>();
  // ids are not reused while the stack is loaded, so a stale id names nobody
  do {
    c->id = next_client_++;
    if (next_client_ == 0x7FFF) next_client_ = 1;
  } while (client(c->id) != nullptr);
  const far_void* e[kEntries] = {&b->client_tcp_status_notify, &b->client_tcp_receive_notify,
                                 &b->client_tcp_transmit_notify, &b->client_ppp_notify,
                                 &b->client_ping_notify, &b->client_dns_notify,
                                 &b->client_udp_notify};
  for (int i = 0; i < kEntries; ++i) c->entry[i] = *e[i];
  b->stack_ds = int16(stack_ds_);
  b->client_id = c->id;
  b->client_vm = 1;
  std::snprintf(note, n, " -> id=%d", c->id);
  clients_.push_back(std::move(c));
  return rc::kOk;
}

int16 Stack::Impl::do_deregister(API_CTRL* h) {
  for (auto it = clients_.begin(); it != clients_.end(); ++it) {
    if ((*it)->id != h->clientid) continue;
    Client& c = **it;
    tcp_->forget(c);
    udp_->forget(c.id);
    ping_->forget(c.id);
    dns_resolver_->forget(c.id);
    clients_.erase(it);
    return rc::kOk;
  }
  return rc::kNotRegistered;
}

int16 Stack::Impl::do_ip(API_IP_STRUCT* b, bool set, char* note, std::size_t n) {
  int i = b->ctrl.minorfunct;
  if (set) {
    std::uint32_t a = load_ip(b->ip);
    std::snprintf(note, n, " item=%d %s", i, dotted(a).c_str());
    switch (i) {
      case API_IPCFG_ADDRESS: net_->set_ip(a); break;
      case API_IPCFG_SUBNET: net_->set_mask(a); break;
      case API_IPCFG_GATEWAY: net_->set_gateway(a); break;
      default: dns_[i - API_IPCFG_DNS1] = a; break;
    }
    return rc::kOk;
  }
  std::uint32_t a;
  switch (i) {
    case API_IPCFG_ADDRESS: a = net_->ip(); break;
    case API_IPCFG_SUBNET: a = net_->mask(); break;
    case API_IPCFG_GATEWAY: a = net_->gateway(); break;
    default: a = dns_[i - API_IPCFG_DNS1]; break;
  }
  store_ip(b->ip, a);
  std::snprintf(note, n, " item=%d -> %s", i, dotted(a).c_str());
  return rc::kOk;
}

std::string Stack::Impl::driver_info() const {
  std::string s = "NAT LAN 10.0.2.0/24";
  if (settings_.isolate) s += " isolated";
  const auto& fw = net_->lan().forwards();
  if (fw.empty()) s += ", no forwards";
  for (const Forward& f : fw) {
    char b[48];
    if (f.host_addr == 0x7F000001)
      std::snprintf(b, sizeof b, ", %s:%u:%u", f.udp ? "udp" : "tcp", f.host_port,
                    f.guest_port);
    else
      std::snprintf(b, sizeof b, ", %s", f.text().c_str());
    s += b;
  }
  if (s.size() > API_STR_SIZE - 1) s = s.substr(0, API_STR_SIZE - 4) + "...";
  return s;
}

int16 Stack::Impl::do_str(API_STR_STRUCT* b, bool set, char* note, std::size_t n) {
  int i = b->ctrl.minorfunct;
  if (set) {
    if (i != API_STRCFG_DOMAIN) return rc::kReadOnly;
    std::size_t len = strnlen(b->string, sizeof b->string);
    if (len == sizeof b->string) len = sizeof b->string - 1;
    std::memset(domain_, 0, sizeof domain_);
    std::memcpy(domain_, b->string, len);
    std::snprintf(note, n, " item=5 '%s'", domain_);
    return rc::kOk;
  }
  std::memset(b->string, 0, sizeof b->string);
  std::string text;
  switch (i) {
    case API_STRCFG_VERSION: text = std::string("TCP V2.00 lwIP ") + LWIP_VERSION_STRING; break;
    case API_STRCFG_VECTOR: {
      char v[8];
      std::snprintf(v, sizeof v, "0x%02x", settings_.vector);
      text = v;
      break;
    }
    case API_STRCFG_DRIVER: text = std::string("libslirp ") + slirp_version_string(); break;
    case API_STRCFG_DRIVER_INFO: text = driver_info(); break;
    case API_STRCFG_DOMAIN: text = domain_; break;
    case API_STRCFG_ETHERNET:
      std::memcpy(b->string, net_->mac(), 6);
      std::snprintf(note, n, " item=6 -> %02x:%02x:%02x:%02x:%02x:%02x", net_->mac()[0],
                    net_->mac()[1], net_->mac()[2], net_->mac()[3], net_->mac()[4],
                    net_->mac()[5]);
      return rc::kOk;
  }
  std::memcpy(b->string, text.data(), std::min<std::size_t>(text.size(), sizeof b->string - 1));
  std::snprintf(note, n, " item=%d -> '%s'", i, b->string);
  return rc::kOk;
}

int16 Stack::Impl::do_tcp(API_CTRL* h, Client& c, char* note, std::size_t n) {
  switch (h->minorfunct) {
    case API_TCP_OPEN:
    case API_TCP_LISTEN: {
      auto* b = reinterpret_cast<API_TCPOPEN_STRUCT*>(h);
      bool listen = h->minorfunct == API_TCP_LISTEN;
      std::string dst = dotted(load_ip(b->dst_ip));
      int16 code = listen ? tcp_->listen(c, b) : tcp_->open(c, b);
      if (listen)
        std::snprintf(note, n, " listen port=%u max=%u -> tid=%d", b->dst_port,
                      b->max_rxbuf_size, b->tid);
      else
        std::snprintf(note, n, " open %s:%u rx=%u/%u -> tid=%d src_port=%u", dst.c_str(),
                      b->dst_port, b->init_rxbuf_size, b->max_rxbuf_size, b->tid, b->src_port);
      return code;
    }
    case API_TCP_READ: {
      auto* b = reinterpret_cast<API_TCPREAD_STRUCT*>(h);
      std::snprintf(note, n, " window tid=%d size=%u", b->tid, b->window_size);
      int16 code = tcp_->window(c, b->tid, b->window_size);
      if (code == rc::kOk) tcp_->service(c, b->tid);
      return code;
    }
    case API_TCP_SEND: {
      auto* b = reinterpret_cast<API_TCPSEND_STRUCT*>(h);
      std::snprintf(note, n, " send tid=%d datalen=%u flag=%u", b->tid, b->datalen, b->flag);
      int16 code = tcp_->send(c, b->tid, b->datalen, b->flag == 1);
      if (code == rc::kOk) tcp_->service(c, b->tid);
      return code;
    }
    case API_TCP_CLOSE:
    case API_TCP_ABORT: {
      auto* b = reinterpret_cast<API_TCPCLOSE_STRUCT*>(h);
      bool abort = h->minorfunct == API_TCP_ABORT;
      std::snprintf(note, n, " %s tid=%d", abort ? "abort" : "close", b->tid);
      return tcp_->close(c, b->tid, abort);
    }
    case API_TCP_STATUS: {
      auto* b = reinterpret_cast<API_TCPOPEN_STRUCT*>(h);
      int16 code = tcp_->status(c, b);
      std::snprintf(note, n, " status tid=%d -> %s:%u - %s:%u", b->tid,
                    dotted(load_ip(b->src_ip)).c_str(), b->src_port,
                    dotted(load_ip(b->dst_ip)).c_str(), b->dst_port);
      return code;
    }
  }
  return rc::kUnknownRequest;
}

int16 Stack::Impl::do_udp_send(API_CTRL* h, std::size_t room, char* note, std::size_t n) {
  auto* b = reinterpret_cast<API_UDPSEND_STRUCT*>(h);
  // data_len bytes follow the 26-byte body. The library's block says 546
  // whatever it carries (its record has room for 1024 there); the stack
  // tester's says data_len + 546.
  uint16 len = b->data_len;
  std::snprintf(note, n, " %u -> %u.%u.%u.%u:%u, %u bytes", b->src_port, b->dst_ip[0],
                b->dst_ip[1], b->dst_ip[2], b->dst_ip[3], b->dst_port, len);
  if (len > API_UDP_MAX_DATA) return rc::kBadLength;
  if (h->length != API_LEN_UDPSEND && h->length != int(len) + API_LEN_UDPSEND)
    return rc::kBadLength;
  if (offsetof(API_UDPSEND_STRUCT, data) + std::size_t(len) > room) return rc::kBadLength;
  return udp_->send(b, b->data, len);
}

int16 Stack::Impl::do_stats(API_CTRL* h) {
  switch (h->minorfunct) {
    case API_STAT_READ: {
      auto* b = reinterpret_cast<API_STAT_STRUCT*>(h);
      counters_.t().tcp_curr_estab = tcp_->established();
      static_assert(sizeof(API_STAT_STRUCT) - sizeof(API_CTRL) == sizeof(Tally));
      std::memcpy(reinterpret_cast<uint8*>(b) + sizeof(API_CTRL), &counters_.t(), sizeof(Tally));
      return rc::kOk;
    }
    case API_STAT_ZERO:
      counters_.zero();
      return rc::kOk;
    case API_STAT_MEMORY: {
      // The stack's memory as blocks of its data segment plus what it holds
      // for its connections: received data not yet taken, sent data not yet
      // taken by the engine.
      auto* b = reinterpret_cast<API_MEMSTAT_STRUCT*>(h);
      constexpr std::size_t kBlock = 256;
      far_void base = far_of(static_cast<const void*>(data_.get()));
      b->base = base;
      b->end = far_void{word(base.off + std::min<std::size_t>(sizeof(Data), 0xFFFFu - base.off)),
                        base.seg};
      b->ds = int16(base.seg);
      b->blocksize = int16(kBlock);
      b->allocfails = int16(std::min<std::uint32_t>(alloc_fails_, 0x7FFF));
      b->badfreeptr = 0;
      std::size_t used = (tcp_->held_bytes() + kBlock - 1) / kBlock;
      std::size_t peak = (peak_held_ + kBlock - 1) / kBlock;
      b->maxbatindex = int16(std::min<std::size_t>(peak, sizeof b->bat));
      std::memset(b->bat, 0, sizeof b->bat);
      for (std::size_t i = 0; i < used && i < sizeof b->bat; ++i) b->bat[i] = 1;
      return rc::kOk;
    }
  }
  return rc::kUnknownRequest;
}

int16 Stack::Impl::do_arp(API_ARP_STRUCT* b, char* note, std::size_t n) {
  ip4_addr_t ip;
  ip4_addr_set_u32(&ip, load_ip(b->target_ip));
  eth_addr* eth = nullptr;
  const ip4_addr_t* found_ip = nullptr;
  ssize_t i = etharp_find_addr(net_->nif(), &ip, &eth, &found_ip);
  if (i >= 0 && eth != nullptr) {
    std::memcpy(b->target_eth, eth->addr, 6);
    std::snprintf(note, n, " %s -> %02x:%02x:%02x:%02x:%02x:%02x",
                  dotted(load_ip(b->target_ip)).c_str(), eth->addr[0], eth->addr[1],
                  eth->addr[2], eth->addr[3], eth->addr[4], eth->addr[5]);
    return rc::kOk;
  }
  bool ask = b->send_arp_request != 0 && load_ip(b->target_ip) != 0;
  if (ask) etharp_request(net_->nif(), &ip);
  std::snprintf(note, n, " %s -> not cached%s", dotted(load_ip(b->target_ip)).c_str(),
                ask ? ", asked" : "");
  return rc::kOk;
}

}  // namespace resident
