// The stack's insides: the parts it owns, its clients, the request
// handlers (requests.cpp), the clients' table (clients.cpp), the loop and
// the load/unload (stack.cpp).
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core.h"
#include "dns.h"
#include "interface.h"
#include "loop.h"
#include "parts.h"
#include "ping.h"
#include "resident/stack.h"
#include "tcp.h"
#include "udp.h"

namespace resident {

// One request as the handlers see it: the block, how much of the client's
// memory it may use, the client it names (if registered), and the trace
// note, built only while tracing.
struct Request {
  API_CTRL* h = nullptr;
  std::size_t room = 0;
  Client* client = nullptr;
  bool traced = false;
  std::string note;
  void say(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  template <typename Block>
  Block* block() const {
    return reinterpret_cast<Block*>(h);
  }
};

// Where the stack's code runs now (under the CPU): the network thread's
// turn, a request, or an event (nested in either); Outside between them.
enum class Site { Outside, Loop, Request, Event };

class Inside {
 public:
  Inside(Site& site, Site now) : site_(site), was_(site) { site_ = now; }
  ~Inside() { site_ = was_; }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  Site& site_;
  Site was_;
};

// The idle interrupt keeps turning the loop this long after a data request
// or a turn of its own that found work.
inline constexpr auto kBusy = std::chrono::milliseconds(2);

// "10.0.2.15" of an address in network order.
std::string dotted(std::uint32_t net);

class Stack::Impl : public Core {
 public:
  Impl(pc::Machine& m, const Settings& s, const Parts& parts)
      : m_(m),
        settings_(s),
        make_link_(parts.link),
        time_(parts.time != nullptr ? *parts.time : host_time()) {}
  ~Impl() override = default;

  bool start(std::string* error);
  // False when the stack could not be taken down from this thread (it holds
  // the CPU the network thread needs to finish): the Impl must then live on.
  bool stop();
  std::uint8_t vector() const { return settings_.vector; }
  pc::Machine& machine() { return m_; }
  // Closed connections' data still to be acknowledged (with the CPU held).
  std::size_t closing_bytes() const;
  // The link's closing exchange on unload, once, within a bound; none once
  // the program ends (leave_link).
  void stop_link();
  void leave_link() { link_stopped_ = true; }
  // On unload: every connection still open is reset, and the resets leave
  // on the link (ahead of what waited for a slow line) before it goes.
  void reset_connections();

  // Core
  Client* client(int16 id) override;
  bool raise(Client& c, Entry e, void* record) override;
  void trace_event(const char* line) override;
  Interface& net() override { return *net_; }
  Counters& counters() override { return counters_; }
  Data& data() override { return *data_; }
  std::uint32_t dns_server(int i) override { return dns_[i]; }
  std::uint16_t dns_port() override { return settings_.dns_port; }
  std::int32_t bios_ticks() override { return std::int32_t(m_.memory().peek32(0x46C)); }
  TimePoint now() const override { return time_.now(); }
  // A test's clock moved: the loop looks at its deadlines again.
  void time_moved();

 private:
  void run();
  void wake();

  void request(pc::Regs& r);
  void network_up(const NetworkUp& up);
  void network_down(int16 status, const std::string& why);
  void idle();
  bool in_place();
  void hook_idle();
  void unhook_idle();

 public:
  // requests.cpp: one handler per row of the request table
  int16 dispatch(Request& q);
  int16 do_register(Request& q);
  int16 do_deregister(Request& q);
  int16 do_set_ip(Request& q);
  int16 do_get_ip(Request& q);
  int16 do_set_str(Request& q);
  int16 do_get_str(Request& q);
  int16 do_tcp_open(Request& q);
  int16 do_tcp_listen(Request& q);
  int16 do_tcp_window(Request& q);
  int16 do_tcp_send(Request& q);
  int16 do_tcp_close(Request& q);
  int16 do_tcp_status(Request& q);
  int16 do_udp_register(Request& q);
  int16 do_udp_send(Request& q);
  int16 do_ping(Request& q);
  int16 do_dns(Request& q);
  int16 do_stats(Request& q);
  int16 do_stats_zero(Request& q);
  int16 do_memstats(Request& q);
  int16 do_arp(Request& q);
  std::string driver_info() const;

 private:

  pc::Machine& m_;
  Settings settings_;
  LinkMaker make_link_;
  HeldClock time_;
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
  std::unique_ptr<Loop> loop_;
  std::unique_ptr<Interface> net_;
  std::vector<std::unique_ptr<Service>> adapters_;  // the interface's, lwIP's, the link's
  std::unique_ptr<Tcp> tcp_;
  // The program's last idle interrupt, by the CPU's count of ended halts.
  bool waiting_ = false;
  std::uint64_t waiting_mark_ = 0;
  std::unique_ptr<Udp> udp_;
  std::unique_ptr<Pinger> ping_;
  std::unique_ptr<Resolver> dns_resolver_;

  std::vector<std::unique_ptr<Client>> clients_;
  int16 next_client_ = 1;
  std::uint32_t dns_[3] = {};
  bool dns_given_[3] = {};  // set by a client: an address the link offers does not replace it
  char domain_[API_STR_SIZE] = {};
  Site site_ = Site::Outside;
  std::vector<std::string> held_trace_;  // events of the request being traced
  std::uint64_t news_ = 0;  // events that gave or took something
  // Connections (by id) whose first bytes since their last status the
  // client has taken: that first data, like a status, is the program's
  // work (see raise()); a stream's later bytes leave its halts alone.
  std::vector<bool> took_bytes_;
  TimePoint busy_until_{};  // the idle interrupt turns the loop until then

  std::thread thread_;
  std::atomic<bool> stop_{false};
  bool link_stopped_ = false;  // its closing exchange has had its chance
  bool resets_sent_ = false;
};


}  // namespace resident
