// LCP's options (RFC 1661, section 6): MRU, ACCM (we ask for 0: no
// escaping of control bytes), authentication (PAP when we have a user),
// magic number (a looped-back line), protocol and address/control field
// compression. Echo, discard and protocol reject packets.
#pragma once

#include <cstdint>

#include "fsm.h"

namespace resident::ppp {

class Engine;

class Lcp : public Fsm::Layer {
 public:
  explicit Lcp(Engine& e);

  Fsm fsm;

  // Agreed, valid while Opened.
  std::uint32_t rx_accm() const { return got_accm_ ? want_accm_ : kAccmAll; }
  std::uint32_t peer_accm = kAccmAll;  // what the peer wants escaped
  std::uint16_t peer_mru = 1500;
  bool peer_pfc = false, peer_acfc = false;
  std::uint16_t peer_auth = 0;
  std::uint32_t magic() const { return want_magic_ ? magic_ : 0; }
  bool declined_auth() const { return auth_refusals_ > 0; }

  void reset() override;
  void build_request(Bytes& o) override;
  Code check_request(const std::uint8_t* p, std::size_t len, bool may_nak, Bytes& reply) override;
  bool on_ack(const std::uint8_t* p, std::size_t len) override;
  bool on_nak(const std::uint8_t* p, std::size_t len) override;
  bool on_reject(const std::uint8_t* p, std::size_t len) override;
  void up() override;
  void down() override;
  void finished() override;
  bool other_code(std::uint8_t code, std::uint8_t id, const std::uint8_t* p, std::size_t len) override;

 private:
  std::uint32_t new_magic();
  Engine& e_;
  bool want_mru_ = false, want_accm_on_ = true, want_magic_ = true, want_pfc_ = true, want_acfc_ = true;
  std::uint16_t want_mru_value_ = 1500;
  std::uint32_t want_accm_ = 0;
  std::uint32_t magic_ = 0;
  bool got_accm_ = false;
  int loops_ = 0;
  int auth_refusals_ = 0;
};

}  // namespace resident::ppp
