// IPCP (RFC 1332) with the DNS addresses of RFC 1877: we ask for our
// configured address (or none) and take what the peer assigns; a peer with
// no address of its own is given the configured default through a Nak.
// VJ header compression (RFC 1144, option 2) is asked for and accepted
// unless the configuration says no: each side says how many slots it keeps
// and whether a compressed header may leave out the slot number.
#pragma once

#include <cstdint>

#include "fsm.h"

namespace resident::ppp {

class Engine;

class Ipcp : public Fsm::Layer {
 public:
  explicit Ipcp(Engine& e);

  Fsm fsm;
  std::uint32_t our_ip = 0, peer_ip = 0, dns1 = 0, dns2 = 0;  // agreed, valid while Opened
  // VJ compression agreed, valid while Opened: slots each way, 0 for none.
  int tx_vj_slots = 0, rx_vj_slots = 0;
  bool tx_vj_slot_compression = false;

  void reset() override;
  void build_request(Bytes& o) override;
  Code check_request(const std::uint8_t* p, std::size_t len, bool may_nak, Bytes& reply) override;
  bool on_ack(const std::uint8_t* p, std::size_t len) override;
  bool on_nak(const std::uint8_t* p, std::size_t len) override;
  bool on_reject(const std::uint8_t* p, std::size_t len) override;
  void up() override;
  void down() override;
  void finished() override;

 private:
  Engine& e_;
  bool want_addr_ = true, want_dns1_ = true, want_dns2_ = true;
  std::uint32_t addr_ = 0, dns1_ = 0, dns2_ = 0;
  bool hinted_ = false;  // we gave the peer an address it did not ask for
  bool want_vj_ = true;
  std::uint8_t vj_max_slot_ = 15, vj_comp_slot_ = 1;  // what we ask for
};

}  // namespace resident::ppp
