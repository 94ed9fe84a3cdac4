// What carries the interface's frames: a link. The interface owns one and
// does everything that is the same for every link (framing, counters,
// capture, trace, the isolation filter); a link only moves frames, tells
// its address plan, and may have descriptors and timers for the loop.
// Links live in links/, one file each; links/factory.cpp picks one from
// the settings. Used only under the PC's CPU lock.
#pragma once

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "links/frame.h"
#include "loop.h"
#include "resident/settings.h"

namespace resident {

// The link's own network, host order: where the stack sits by default,
// its gateway, and the DNS server the far side offers (0: none).
struct AddressPlan {
  std::uint32_t network = 0, mask = 0, gateway = 0, dns = 0, guest = 0;
};

// 10.0.2.0/24 as slirp lays it out: host alias and gateway .2, DNS .3, the
// PC .15. The private LAN, the switch's gateway and a dial-up slirp all
// use it, so SOCKET.CFG files and forwards mean the same on each.
inline constexpr AddressPlan kSlirpPlan{0x0A000200, 0xFFFFFF00, 0x0A000202, 0x0A000203,
                                        0x0A00020F};

// What a link that negotiates its network (PPP) was given when it came up,
// host order; 0 where nothing was offered.
struct NetworkUp {
  std::uint32_t ip = 0, peer = 0, dns1 = 0, dns2 = 0;
  std::uint16_t mtu = 0;  // the far side's limit; 0: unchanged
};

// Frames a link dropped on the way in, for the stack's frame counters.
enum class RxFault { Crc, Runt, Framing };

class LinkHost {
 public:
  virtual ~LinkHost() = default;
  // A frame (in the link's framing) arrived; copied before it returns.
  virtual void frame_from_link(const std::uint8_t* frame, std::size_t len) = 0;
  // The link has work for the loop (a frame queued, a timer moved).
  virtual void wake() = 0;
  // The network over the link came up (the far side assigned an address)
  // or went down: `status` is the PPP event's value (resident/README.md).
  // A network that went down is a link_down() as well.
  virtual void network_up(const NetworkUp& up) { (void)up; }
  virtual void network_down(std::int16_t status, const std::string& why) {
    (void)status;
    (void)why;
  }
  virtual void rx_fault(RxFault f, std::uint32_t n) {
    (void)f;
    (void)n;
  }
  // Frames the link could not send (a busy switch's port was full): given
  // up, as a card gives up a transmit that timed out.
  virtual void tx_dropped(std::uint32_t n) { (void)n; }
  // The link went down (a serial line lost its carrier): the connections
  // over it end. Called at interrupt time, never from inside send().
  virtual void link_down() {}
};

class Link : public Pollable {
 public:
  ~Link() override = default;

  virtual Framing framing() const = 0;
  virtual const AddressPlan& plan() const = 0;
  // The first six bytes of the interface's hardware address (Ethernet).
  virtual void mac(std::uint8_t out[6]) const {
    static constexpr std::uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
    for (int i = 0; i < 6; ++i) out[i] = kMac[i];
  }

  // The largest packet the link carries: the interface's MTU.
  virtual std::uint16_t mtu() const { return 1500; }
  // A far side that ends every TCP connection itself (slirp) and is set up
  // to take segments this big says so; 0: what each connection
  // negotiated. The engine is built to negotiate 1460 at most.
  virtual std::uint16_t far_mss() const { return 0; }

  // A frame from the engine, already counted, captured and let through.
  virtual void send(const std::uint8_t* frame, std::size_t len) = 0;
  // Around the engine's work on a batch of frames from the link: a link
  // may keep what is sent meanwhile and hand it over at the end at once.
  virtual void batch_begin() {}
  virtual void batch_end() {}

  // Pollable: the link's descriptors, if it has any.
  void fill(std::vector<pollfd>& fds, std::uint32_t* timeout_ms) override {
    (void)fds;
    (void)timeout_ms;
  }
  void dispatch(const std::vector<pollfd>& fds, bool poll_failed) override {
    (void)fds;
    (void)poll_failed;
  }
  virtual void run_timers() {}
  // Milliseconds until the link's next timer, or -1.
  virtual std::int64_t next_timer_ms() const { return -1; }

  // Isolation (PC_ISOLATE) for links whose far side reaches beyond this
  // machine: whether a packet to dst (network order) may leave. Links that
  // stay on the machine let everything through.
  virtual bool isolation_allows(std::uint32_t dst_net, std::uint8_t proto,
                                std::uint16_t dport) const {
    (void)dst_net;
    (void)proto;
    (void)dport;
    return true;
  }
  // The interface's address moved (host order): forwards follow it.
  virtual void address_changed(std::uint32_t guest_ip) { (void)guest_ip; }
  // An address the far side assigned (host order), 0 if none: the
  // interface keeps it, and an address the stack is then asked for is
  // only the link's request for its next negotiation.
  virtual std::uint32_t assigned_ip() const { return 0; }
  virtual void address_requested(std::uint32_t ip) { (void)ip; }

  // Unload, for a link that queues for a slow line: what waits for it
  // (the data of connections about to be reset) goes; and whether all it
  // was handed has left.
  virtual void drop_backlog() {}
  virtual bool output_drained() { return true; }

  // Unload: a link that ends with an exchange (PPP's Terminate) starts it
  // here; the stack waits a moment for stopped() before tearing it down.
  virtual void stop() {}
  virtual bool stopped() const { return true; }

  // The driver name (text item 3) and its one-line description (item 4).
  virtual std::string driver() const = 0;
  virtual std::string describe() const = 0;
};

// Builds the link for these settings, talking to `host`; nullptr and a
// reason when it cannot be set up.
using LinkMaker =
    std::function<std::unique_ptr<Link>(const Settings&, LinkHost&, std::string* error)>;

namespace links {
std::unique_ptr<Link> make(const Settings& s, LinkHost& host, std::string* error);
}  // namespace links

}  // namespace resident
