// The virtual Ethernet LAN: one libslirp instance (NAT to host sockets,
// BOOTP/DHCP server, DNS proxy, host port forwards) seen as a wire. Frames
// the guest puts on the wire go to input(); frames slirp sends back arrive
// at the Sink. Used only under the PC's CPU lock, from the network thread
// or from a thread inside a request.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <slirp/libslirp.h>

#include "settings.h"

namespace resident {

// The LAN's fixed plan (network order where it is an address).
struct LanPlan {
  static constexpr std::uint32_t kNetwork = 0x0A000200;  // 10.0.2.0, host order
  static constexpr std::uint32_t kMask = 0xFFFFFF00;
  static constexpr std::uint32_t kHost = 0x0A000202;     // the host alias, also the gateway
  static constexpr std::uint32_t kDns = 0x0A000203;      // slirp's DNS proxy
  static constexpr std::uint32_t kGuest = 0x0A00020F;    // first DHCP address
};

class Lan {
 public:
  class Sink {
   public:
    virtual ~Sink() = default;
    virtual void frame_from_lan(const std::uint8_t* frame, std::size_t len) = 0;
    virtual void wake() = 0;  // slirp has new work for the loop
  };

  // nullptr and a reason if slirp cannot be set up.
  static std::unique_ptr<Lan> create(const Settings& s, std::uint32_t guest_ip, Sink& sink,
                                     std::string* error);
  ~Lan();
  Lan(const Lan&) = delete;
  Lan& operator=(const Lan&) = delete;

  void input(const std::uint8_t* frame, std::size_t len);

  // One turn of the loop: fill() before poll(), dispatch() after it;
  // fds[0..base) belong to the caller.
  void fill(std::vector<pollfd>& fds, std::uint32_t* timeout_ms);
  void dispatch(const std::vector<pollfd>& fds, bool poll_failed);
  void run_timers();
  // Milliseconds until the next slirp timer, or -1.
  std::int64_t next_timer_ms() const;

  // The forwards follow the guest's address.
  void set_guest_ip(std::uint32_t guest_ip);
  // The forwards in effect, for the driver information text.
  const std::vector<Forward>& forwards() const { return active_; }

  static std::int64_t now_ms();

 private:
  struct Timer;
  Lan(const Settings& s, Sink& sink);
  void add_forwards(std::uint32_t guest_ip, bool report);
  void remove_forwards();

  // slirp's callbacks
  static const SlirpCb* table();
  static ssize_t cb_send(const void* buf, size_t len, void* opaque);
  static void cb_guest_error(const char* msg, void* opaque);
  static int64_t cb_clock(void* opaque);
  static void* cb_timer_new(void (*cb)(void*), void* cb_opaque, void* opaque);
  static void* cb_timer_new_opaque(SlirpTimerId id, void* cb_opaque, void* opaque);
  static void cb_timer_free(void* timer, void* opaque);
  static void cb_timer_mod(void* timer, int64_t expire_ms, void* opaque);
  static void cb_register_fd(int fd, void* opaque);
  static void cb_unregister_fd(int fd, void* opaque);
  static void cb_notify(void* opaque);
  static int cb_add_poll(int fd, int events, void* opaque);
  static int cb_get_revents(int idx, void* opaque);
  bool aborted_host_connection(int fd, short revents);

  Settings settings_;
  Sink& sink_;
  Slirp* slirp_ = nullptr;
  std::vector<std::unique_ptr<Timer>> timers_;
  std::vector<Forward> active_;
  std::vector<std::string> refused_said_;  // forwards whose host port failed, said once
  std::uint32_t guest_ip_ = 0;
  std::vector<pollfd>* fds_ = nullptr;  // during fill/dispatch
  std::size_t base_ = 0;
  // Host TCP sockets slirp has asked to read: connected ones, not those
  // still connecting (slirp asks those for writing only).
  std::vector<int> reading_;
};

}  // namespace resident
