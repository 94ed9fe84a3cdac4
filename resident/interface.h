// The stack's one IP interface: an lwIP netif over one link, in the link's
// framing (Ethernet, or the bare IP packet). Packets pass one ordered
// chain of stages (isolation, the ACK-repeat hold, the 127/8 map, the SYN
// gate, counters, capture, trace: interface.cpp lists them) on their way
// to the link and from it; frames from the link are queued and fed to the
// engine by the loop (drain), never from inside the engine's own output
// path. The interface does not know which link it has.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ack_repeats.h"
#include "capture.h"
#include "counters.h"
#include "link.h"
#include "links/arp_guard.h"
#include "loopback_map.h"
#include "lwip.h"
#include "resident/settings.h"

namespace resident {

class Interface : public LinkHost {
 public:
  // nullptr and a reason when the link cannot be set up. A capture file
  // that cannot be written is said on stderr; the interface runs without.
  static std::unique_ptr<Interface> create(const Settings& s, Counters& counters,
                                           const LinkMaker& make_link,
                                           std::function<void()> wake, std::string* error);
  ~Interface() override;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  netif* nif() { return &nif_; }
  std::uint16_t mtu() const { return nif_.mtu; }
  Link& link() { return *link_; }
  const Link& link() const { return *link_; }
  Framing framing() const { return framing_; }
  // The hardware address: six zeros without Ethernet.
  const std::uint8_t* mac() const { return mac_; }

  // Addresses in network order (as they lie in the records).
  std::uint32_t ip() const { return ip4_addr_get_u32(netif_ip4_addr(&nif_)); }
  std::uint32_t mask() const { return ip4_addr_get_u32(netif_ip4_netmask(&nif_)); }
  std::uint32_t gateway() const { return ip4_addr_get_u32(netif_ip4_gw(&nif_)); }
  void set_ip(std::uint32_t a);
  void set_mask(std::uint32_t a);
  void set_gateway(std::uint32_t a);

  // Feeds up to `max` queued frames to the engine; returns how many. Never
  // from inside the engine's own output path (a link may answer a frame
  // while it is being sent): nothing is fed then, and the loop drains it.
  std::size_t drain(std::size_t max);
  bool pending() const;
  // When a claim the ARP guard holds back is next due (drain runs it).
  std::optional<TimePoint> arp_deadline() const {
    return arp_guard_ ? arp_guard_->deadline() : std::nullopt;
  }
  // What the ARP guard saw (Ethernet only; nullptr otherwise).
  const links::ArpGuard::Counts* arp_counts() const {
    return arp_guard_ ? &arp_guard_->counts() : nullptr;
  }
  // Destination then source hardware address of the frame the engine is
  // reading now (twelve zeros without Ethernet).
  const std::uint8_t* current_macs() const { return current_macs_; }

  // The ARP cache: true and the address when `ip` (network order) is in
  // it; ask() sends a request. Without Ethernet there is no ARP, and every
  // address reads as cached under 02:00 and its four bytes.
  bool arp_find(std::uint32_t ip, std::uint8_t out[6]);
  void arp_ask(std::uint32_t ip);

  // Destinations lwIP would hand to its own loopback, which needs a thread
  // this stack does not run: its own address and 127/8.
  bool loops_back(std::uint32_t ip_net) const;
  // Whether isolation lets a datagram or segment to this address out.
  bool allowed(std::uint32_t dst_net, std::uint8_t proto, std::uint16_t dport) const;
  bool isolated() const { return settings_.isolate; }
  // Asked for every SYN from the link that would open a connection to the
  // stack (source address in network order, ports in host order); false
  // drops it before the engine answers, as a full listen queue does.
  using SynGate = std::function<bool(std::uint32_t src, std::uint16_t sport, std::uint16_t dport)>;
  void set_syn_gate(SynGate gate) { syn_gate_ = std::move(gate); }
  // The stack hears the link's network come and go; the interface has
  // taken the assigned address before `up` is called.
  struct NetworkEvents {
    std::function<void(const NetworkUp&)> up;
    std::function<void(std::int16_t, const std::string&)> down;
  };
  void set_network_events(NetworkEvents e) { network_events_ = std::move(e); }
  // Run by the loop (drain) after the link said it went down.
  void set_down_handler(std::function<void()> h) { down_handler_ = std::move(h); }

  // LinkHost
  void frame_from_link(const std::uint8_t* frame, std::size_t len) override;
  // The link asks for a poll of its descriptors soon (slirp's notify, a
  // timer moved); until on_link_asks() is given, it only wakes the loop.
  void wake() override {
    if (asks_) asks_();
    else wake_();
  }
  void on_link_asks(std::function<void()> f) { asks_ = std::move(f); }
  void network_up(const NetworkUp& up) override;
  void network_down(std::int16_t status, const std::string& why) override;
  void rx_fault(RxFault f, std::uint32_t n) override;
  void tx_dropped(std::uint32_t n) override { counters_.t().net_tx_timeouts += n; }
  void link_down() override;

 private:
  Interface(const Settings& s, Counters& c, std::function<void()> wake);
  static err_t init_cb(netif* n);
  static err_t linkoutput_cb(netif* n, pbuf* p);
  static err_t ipoutput_cb(netif* n, pbuf* p, const ip4_addr_t* next_hop);
  err_t output(pbuf* p);

  // A packet on its way through the stages (interface.cpp lists them in
  // order): the frame in the link's framing and, from the link, its buffer.
  struct Packet {
    const std::uint8_t* f = nullptr;
    std::size_t n = 0;
    pbuf* p = nullptr;
  };
  // Lets the packet on (true) or keeps it (false: dropped, held or
  // answered; the stage counts and traces why).
  using Stage = bool (Interface::*)(Packet&);
  static const Stage kOut[], kArrive[], kFeed[];
  bool isolation_out(Packet& k);
  bool ack_hold_out(Packet& k);
  bool map_out(Packet& k);
  bool count_out(Packet& k);
  bool capture_one(Packet& k);
  bool trace_out(Packet& k);
  bool buffer_in(Packet& k);
  bool map_in(Packet& k);
  bool count_in(Packet& k);
  bool trace_in(Packet& k);
  bool martian_in(Packet& k);
  bool arp_in(Packet& k);
  bool syn_gate_in(Packet& k);
  bool udp_lite_in(Packet& k);
  bool packet_allowed(const std::uint8_t* f, std::size_t n) const;
  bool to_far_end(std::uint32_t dst_net) const;
  void trace_drop(const std::uint8_t* f, std::size_t n, bool answered) const;
  bool syn_admitted(const std::uint8_t* f, std::size_t n) const;
  bool martian(const std::uint8_t* f, std::size_t n) const;
  bool udp_lite(const std::uint8_t* f, std::size_t n) const;

  static constexpr std::size_t kQueueLimit = 4096;

  Settings settings_;
  Counters& counters_;
  std::function<void()> wake_;
  std::function<void()> asks_;
  std::unique_ptr<Capture> capture_;
  std::unique_ptr<Link> link_;
  Framing framing_ = Framing::Ethernet;
  std::uint8_t mac_[6] = {};
  netif nif_{};
  bool added_ = false;
  bool in_output_ = false;  // inside lwIP's output path (output())
  std::deque<pbuf*> rxq_;
  std::vector<std::uint8_t> txbuf_;
  std::uint8_t current_macs_[12] = {};
  Counters::Local local_;  // the interface as drain found it, for the stages
  TimePoint now_{};
  SynGate syn_gate_;
  NetworkEvents network_events_;
  LoopbackMap loopback_;
  AckRepeats ack_repeats_;
  bool down_pending_ = false;
  std::function<void()> down_handler_;
  // ARP from the wire, before lwIP's etharp (which takes any claim) sees it.
  std::unique_ptr<links::ArpGuard> arp_guard_;
};

}  // namespace resident
