// IPCP (RFC 1332) with the DNS addresses of RFC 1877: we ask for our
// configured address (or none) and take what the peer assigns; a peer with
// no address of its own is given the configured default through a Nak.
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
};

}  // namespace resident::ppp
