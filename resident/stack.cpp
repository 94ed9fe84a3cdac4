#include "resident/stack.h"

#include <arpa/inet.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine.h"
#include "events.h"
#include "loop.h"
#include "stack_impl.h"
#include "stack_trace.h"
#include "threads.h"

namespace resident {

namespace {

std::atomic<bool> g_loaded{false};

// jmp short over the signature, then IRET; the routine does the work.
const byte kHandlerCode[] = {0xEB, 0x0A, 'T', 'C', 'P', ' ', 'V', '2',
                             '.',  '0',  '0', 0,   0xCF};

// The idle interrupt, hooked while the stack is loaded.
constexpr byte kIdleVector = 0x28;
const byte kIdleCode[] = {0xCF};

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

// Frames the link brought, into the engine.
class FramesIn : public Service {
 public:
  explicit FramesIn(Interface& net) : net_(net) {}
  void run(TimePoint) override { net_.drain(256); }
  bool due(TimePoint) const override { return net_.pending(); }
  std::optional<TimePoint> next(TimePoint) const override { return net_.arp_deadline(); }

 private:
  Interface& net_;
};

// lwIP's own timers (on the host's clock).
class EngineTimers : public Service {
 public:
  void run(TimePoint) override { engine::run_timers(); }
  bool due(TimePoint) const override { return false; }
  std::optional<TimePoint> next(TimePoint now) const override {
    std::int64_t ms = engine::next_timer_ms();
    if (ms < 0) return std::nullopt;
    return now + std::chrono::milliseconds(ms);
  }
};

// The link's timers; its descriptors are a Pollable of their own.
class LinkTimers : public Service {
 public:
  explicit LinkTimers(Link& link) : link_(link) {}
  void run(TimePoint) override { link_.run_timers(); }
  bool due(TimePoint) const override { return false; }
  std::optional<TimePoint> next(TimePoint now) const override {
    std::int64_t ms = link_.next_timer_ms();
    if (ms < 0) return std::nullopt;
    return now + std::chrono::milliseconds(ms);
  }

 private:
  Link& link_;
};

// The network thread sleeps at most this long with nothing due.
constexpr std::uint32_t kIdleSleepMs = 1000;


}  // namespace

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
  engine::start();
  loop_ = std::make_unique<Loop>(time_);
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
  net_ = Interface::create(settings_, counters_, make_link_, [this] { wake(); }, error);
  if (!net_ || !loop_->waker().ok()) {
    if (!loop_->waker().ok()) *error = "no eventfd";
    net_.reset();
    cpu.restore(was);
    return false;
  }
  net_->on_link_asks([this] {
    loop_->ask_poll();
    wake();
  });
  dns_[0] = htonl(net_->link().plan().dns);
  tcp_ = std::make_unique<Tcp>(*this);
  tcp_->set_program_waits([this] { return waiting_ && m_.cpu().halts_ended() == waiting_mark_; });
  net_->set_down_handler([this] { tcp_->link_down(); });
  net_->set_network_events(
      {[this](const NetworkUp& up) { network_up(up); },
       [this](int16 status, const std::string& why) { network_down(status, why); }});
  udp_ = std::make_unique<Udp>(*this);
  ping_ = std::make_unique<Pinger>(*this);
  dns_resolver_ = std::make_unique<Resolver>(*this);
  // Each turn in this order: frames in, lwIP's and the link's timers, then
  // the parts that raise events.
  adapters_.push_back(std::make_unique<FramesIn>(*net_));
  adapters_.push_back(std::make_unique<EngineTimers>());
  adapters_.push_back(std::make_unique<LinkTimers>(net_->link()));
  for (auto& a : adapters_) loop_->add(*a);
  loop_->add(*tcp_);
  loop_->add(*udp_);
  loop_->add(*ping_);
  loop_->add(*dns_resolver_);
  loop_->add(net_->link());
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

std::size_t Stack::Impl::closing_bytes() const {
  if (!tcp_) return 0;
  return tcp_->closing_bytes() + engine::closed_unacked();
}

bool Stack::Impl::stop() {
  pc::Cpu& cpu = m_.cpu();
  reset_connections();
  stop_link();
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
    loop_->waker().signal();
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
  if (net_) {
    net_->set_down_handler(nullptr);
    net_->set_network_events({});
  }
  tcp_.reset();
  adapters_.clear();
  net_.reset();
  clients_.clear();
  loop_.reset();
  cpu.restore(was);
  return true;
}

namespace {
// How long an unload waits for the link's closing exchange (a peer that
// never answers PPP's Terminate-Request).
constexpr auto kLinkStopBound = std::chrono::milliseconds(1000);
}  // namespace

namespace {
// How long an unload waits for its resets to leave on the link.
constexpr auto kResetsBound = std::chrono::milliseconds(1000);
}  // namespace

// Torn down with the stack, the connections' resets would be handed to a
// link that is closed with it: a serial line would never carry them, and
// the host's client would wait for a peer that is gone.
void Stack::Impl::reset_connections() {
  pc::Cpu& cpu = m_.cpu();
  if (resets_sent_ || !net_ || !tcp_ || !thread_.joinable() || !cpu.interrupts_enabled() ||
      std::this_thread::get_id() == thread_.get_id())
    return;
  resets_sent_ = true;
  bool was = cpu.save_and_cli();
  std::size_t open = tcp_->established();
  if (open > 0) {
    net_->link().drop_backlog();
    tcp_->link_down();  // a reset for each
  }
  bool done = net_->link().output_drained();
  wake();
  cpu.restore(was);
  auto until = Clock::now() + kResetsBound;
  while (!done && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    was = cpu.save_and_cli();
    done = net_->link().output_drained();
    cpu.restore(was);
  }
}

// The link's closing exchange needs the network thread and the line's
// interrupts, so it runs before either is stopped, and only from a thread
// that can let go of the CPU.
void Stack::Impl::stop_link() {
  pc::Cpu& cpu = m_.cpu();
  if (link_stopped_ || !net_ || !thread_.joinable() || !cpu.interrupts_enabled() ||
      std::this_thread::get_id() == thread_.get_id())
    return;
  link_stopped_ = true;  // once: a silent peer costs the bound once
  bool was = cpu.save_and_cli();
  net_->link().stop();
  bool done = net_->link().stopped();
  wake();
  cpu.restore(was);
  auto until = Clock::now() + kLinkStopBound;
  while (!done && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    was = cpu.save_and_cli();
    done = net_->link().stopped();
    cpu.restore(was);
  }
}

void Stack::Impl::network_up(const NetworkUp& up) {
  // Offered servers replace those no client set; one on the far side's
  // loopback (slirp offers the server its .slirprc names) is no use here.
  auto usable = [&](std::uint32_t a) { return a != 0 && (a >> 24) != 127 && a != up.ip; };
  int k = 0;
  for (std::uint32_t a : {up.dns1, up.dns2}) {
    if (!usable(a)) continue;
    while (k < 3 && dns_given_[k]) ++k;
    if (k == 3) break;
    dns_[k++] = htonl(a);
  }
  tracef("link: network up: address %s, peer %s, DNS %s", dotted(htonl(up.ip)).c_str(),
         dotted(htonl(up.peer)).c_str(), dotted(dns_[0]).c_str());
  for (auto& c : clients_) events::ppp(*this, *c, ppp_status::kUp, "");
}

void Stack::Impl::network_down(int16 status, const std::string& why) {
  tracef("link: network down (%s): %s", ppp_status::name(status), why.c_str());
  for (auto& c : clients_) events::ppp(*this, *c, status, why);
}

std::unique_ptr<Stack> Stack::load(pc::Machine& machine, const Settings& settings) {
  return load(machine, settings, Parts{});
}

std::unique_ptr<Stack> Stack::load(pc::Machine& machine, const Settings& settings,
                                   const Parts& parts) {
  if (g_loaded.exchange(true)) {
    std::fprintf(stderr, "resident: a stack is already loaded\n");
    return nullptr;
  }
  std::unique_ptr<Stack> s(new Stack());
  s->impl_ = std::make_unique<Impl>(machine, settings, parts);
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

// A resident driver of the time stayed loaded from one program to the next;
// here each program loads the stack again, and finds the link as the last
// one left it. slirp's PPP, told Terminate, stays closed and answers every
// later Configure-Request with a Terminate-Ack: the next program over the
// same call could never come up.
void Stack::ending() {
  if (!impl_) return;
  impl_->reset_connections();  // while the line's interrupts still come
  impl_->leave_link();
}

void Stack::finish_closed(std::chrono::milliseconds quiet) {
  pc::Cpu& cpu = impl_->machine().cpu();
  if (!cpu.interrupts_enabled()) return;  // the loop and the line could not run
  auto last_progress = std::chrono::steady_clock::now();
  std::size_t last = SIZE_MAX;
  for (;;) {
    cpu.cli();
    std::size_t left = impl_->closing_bytes();
    cpu.sti();
    if (left == 0) return;
    auto now = std::chrono::steady_clock::now();
    if (left < last) {
      last = left;
      last_progress = now;
    } else if (now - last_progress >= quiet) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void time_moved(Stack& s) {
  pc::Cpu& cpu = pc::machine().cpu();
  bool was = cpu.save_and_cli();
  s.impl_->time_moved();
  cpu.restore(was);
}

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
// announcement, and what came back for it is worked on here, on its own
// thread. An idle interrupt that moved something lets the program run on
// instead of halting; one with nothing to do wakes nobody and the halt sleeps.
void Stack::Impl::idle() {
  if (site_ != Site::Outside) return;
  HeldClock::Hold instant(time_);
  pc::SigpipeTurn writes;  // slirp's host writes in it, one mask change
  std::uint64_t before = news_;
  bool moved;
  {
    Inside at(site_, Site::Loop);
    moved = tcp_->pull_waiting();
  }
  waiting_ = true;  // until its halt ends, nothing more to ask it
  waiting_mark_ = m_.cpu().halts_ended();
  // While data moves the idle interrupt finishes the work itself; a quiet
  // program's halts leave it to the network thread, which sleeps on the
  // same descriptors.
  TimePoint now = time_.now();
  if (moved || net_->pending() || now < busy_until_) {
    if (in_place()) {
      busy_until_ = time_.now() + kBusy;
      loop_->hold(busy_until_);
    }
  }
  if (moved || news_ != before) m_.cpu().note_interrupt_work();
}

// A turn of the loop on the caller's thread, without waiting: slirp's
// replies (ACKs, the peer's data) go into the engine and on to the client
// now; the network thread is woken only if the turn left it a reason.
bool Stack::Impl::in_place() {
  Inside at(site_, Site::Loop);
  return loop_->turn(std::nullopt, [] {}, [] {});
}

// ---------------------------------------------------------------------------
// The network thread: holds the CPU while it turns the loop, lets go only
// in its poll().

// Only from outside the stack's own code: a turn in progress looks at
// everything again before it sleeps, and a request or an idle interrupt
// ends by settling the loop (Loop::settle, or the check that ends a turn
// that did not wait), which wakes it exactly when it must look again.
void Stack::Impl::wake() {
  if (site_ != Site::Outside) return;
  loop_->waker().signal();
}

void Stack::Impl::time_moved() {
  if (loop_ && loop_->needs_wake()) loop_->waker().signal();
}

void Stack::Impl::run() {
  pc::InterruptContext ctx(m_.cpu());
  while (!stop_.load(std::memory_order_acquire)) {
    site_ = Site::Loop;
    bool slept = false;
    loop_->turn(
        kIdleSleepMs,
        [&] {
          site_ = Site::Outside;
          ctx.unlock();
          slept = true;
        },
        [&] {
          ctx.lock();
          site_ = Site::Loop;
        });
    site_ = Site::Outside;
    // A turn with work still due does not poll: it gives the CPU back here,
    // as a handler returns, or a link that never goes quiet (a peer that
    // stopped reading) would keep the program and its break from ever running.
    if (!slept) {
      ctx.unlock();
      ctx.lock();
    }
  }
}

// ---------------------------------------------------------------------------
// Events

bool Stack::Impl::raise(Client& c, Entry e, void* record) {
  far_void entry = c.entry[int(e)];
  if (entry.is_null()) return false;  // the client does not take this event
  if (!m_.code().has_routine(entry)) {
    tracef("ev %s client=%d: entry %04X:%04X holds no code; not called", entry_name(e), c.id,
           entry.seg, entry.off);
    return false;
  }
  pc::Regs& r = pc::regs();
  pc::Regs saved = r;
  far_void where = far_of(static_cast<const void*>(record));
  r.cx = where.off;
  r.dx = where.seg;
  {
    Inside at(site_, Site::Event);
    m_.code().call(entry);
  }
  // News for the client: anything but an offer it took nothing of or an
  // ask it had nothing for.
  bool news = true;
  if (e == Entry::Transmit) news = static_cast<API_CB_TX*>(record)->filled_len > 0;
  else if (e == Entry::Receive) news = static_cast<API_CB_RX*>(record)->consumed_len > 0;
  if (news) ++news_;
  // A status (a connection up or ended, a look-up or ping answered, a
  // datagram) and a connection's first bytes are work for the program:
  // its next keyboard poll does not halt. A loop that polls the keyboard
  // before its socket (echo_server's) otherwise slept to the next
  // interrupt with a new connection's first bytes unread. A stream's
  // later bytes and the program's own data going out leave it as it was.
  const int16 id = static_cast<API_CB_CTRL*>(record)->id;
  const std::size_t at = id >= 0 ? std::size_t(id) : 0;
  if (e == Entry::Status || e == Entry::Receive) {
    if (took_bytes_.size() <= at) took_bytes_.resize(at + 1, false);
  }
  if (e == Entry::Status) {
    took_bytes_[at] = false;
    m_.cpu().note_work();
  } else if (e == Entry::Receive) {
    if (news && id >= 0 && !took_bytes_[at]) {
      took_bytes_[at] = true;
      m_.cpu().note_work();
    }
  } else if (e != Entry::Transmit) {
    m_.cpu().note_work();
  }
  r = saved;
  return true;
}

// Events raised inside a request are traced after the request's own line.
void Stack::Impl::trace_event(const char* line) {
  if (site_ == Site::Request) held_trace_.push_back(line);
  else tracef("%s", line);
}

}  // namespace resident
