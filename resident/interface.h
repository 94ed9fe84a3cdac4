// The stack's one Ethernet interface: an lwIP netif whose wire is the
// virtual LAN. Frames the engine sends pass the isolation filter, the
// counters and the capture on their way to slirp; frames from slirp are
// queued and fed to the engine by the loop (drain), never from inside the
// engine's own output path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "capture.h"
#include "counters.h"
#include "lan.h"
#include "lwip.h"
#include "settings.h"

namespace resident {

class Interface : public Lan::Sink {
 public:
  static std::unique_ptr<Interface> create(const Settings& s, Counters& counters,
                                           Capture* capture, std::function<void()> wake,
                                           std::string* error);
  ~Interface() override;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  netif* nif() { return &nif_; }
  Lan& lan() { return *lan_; }
  const std::uint8_t* mac() const { return nif_.hwaddr; }

  // Addresses in network order (as they lie in the records).
  std::uint32_t ip() const { return ip4_addr_get_u32(netif_ip4_addr(&nif_)); }
  std::uint32_t mask() const { return ip4_addr_get_u32(netif_ip4_netmask(&nif_)); }
  std::uint32_t gateway() const { return ip4_addr_get_u32(netif_ip4_gw(&nif_)); }
  void set_ip(std::uint32_t a);
  void set_mask(std::uint32_t a);
  void set_gateway(std::uint32_t a);

  // Feeds up to `max` queued LAN frames to the engine; returns how many.
  std::size_t drain(std::size_t max);
  bool pending() const { return !rxq_.empty(); }
  // Ethernet header of the frame the engine is reading now.
  const std::uint8_t* current_eth() const { return current_eth_; }

  // Destinations lwIP would hand to its own loopback, which needs a thread
  // this stack does not run: its own address and 127/8.
  bool loops_back(std::uint32_t ip_net) const;
  // Whether isolation lets a datagram or segment to this address out.
  bool allowed(std::uint32_t dst_net, std::uint8_t proto, std::uint16_t dport) const;
  bool isolated() const { return settings_.isolate; }
  // Asked for every SYN from the LAN that would open a connection to the
  // stack (source address in network order, ports in host order); false
  // drops it before the engine answers, as a full listen queue does.
  using SynGate = std::function<bool(std::uint32_t src, std::uint16_t sport, std::uint16_t dport)>;
  void set_syn_gate(SynGate gate) { syn_gate_ = std::move(gate); }

  // Lan::Sink
  void frame_from_lan(const std::uint8_t* frame, std::size_t len) override;
  void wake() override { wake_(); }

 private:
  Interface(const Settings& s, Counters& c, Capture* cap, std::function<void()> wake);
  static err_t init_cb(netif* n);
  static err_t linkoutput_cb(netif* n, pbuf* p);
  err_t output(pbuf* p);
  bool frame_allowed(const std::uint8_t* f, std::size_t n) const;
  bool syn_admitted(const std::uint8_t* f, std::size_t n) const;

  static constexpr std::size_t kQueueLimit = 4096;

  Settings settings_;
  Counters& counters_;
  Capture* capture_;
  std::function<void()> wake_;
  std::unique_ptr<Lan> lan_;
  netif nif_{};
  bool added_ = false;
  bool dns_proxy_on_loopback_ = false;
  std::deque<pbuf*> rxq_;
  std::vector<std::uint8_t> txbuf_;
  std::uint8_t current_eth_[14] = {};
  SynGate syn_gate_;
};

}  // namespace resident
