/*
 * Settles the link's IP addresses, DNS servers and VJ header compression, as the policy behind an
 * Fsm that runs the exchange. reset() loads what we ask for, build_request() writes it out, and
 * on_nak() and on_reject() adjust it for the next request until on_ack() copies it to the public
 * fields. The peer's request is judged by check_request(), which sets peer_ip and the tx_ fields
 * when it answers with an Ack. up() then reports both directions and tells the engine.
 */
#include "ipcp.h"

#include "engine.h"

namespace resident::ppp {

namespace {

enum : std::uint8_t { kAddresses = 1, kCompression = 2, kAddress = 3, kDns1 = 129, kDns2 = 131 };

constexpr std::uint16_t kVj = 0x002D;

void put_addr(Bytes& o, std::uint8_t type, std::uint32_t v) {
  o.insert(o.end(), {type, 6});
  put32(o, v);
}

}  // namespace

// fsm is declared before e_ and so is built first: it has to take the engine from the parameter,
// as e_ is not bound yet.
Ipcp::Ipcp(Engine& e)
    : fsm(e.automaton("ipcp", kProtoIpcp, *this)), e_(e) {}

void Ipcp::reset() {
  want_addr_ = want_dns1_ = want_dns2_ = true;
  addr_ = e_.config().our_ip;
  // A DNS address of 0 asks the peer to name one, which it does in a Nak.
  dns1_ = dns2_ = 0;
  hinted_ = false;
  want_vj_ = e_.config().vj;
  vj_max_slot_ = 15;
  vj_comp_slot_ = 1;
  tx_vj_slots = rx_vj_slots = 0;
  tx_vj_slot_compression = false;
}

void Ipcp::build_request(Bytes& o) {
  if (want_addr_) put_addr(o, kAddress, addr_);
  if (want_dns1_) put_addr(o, kDns1, dns1_);
  if (want_dns2_) put_addr(o, kDns2, dns2_);
  // The slot byte is the highest slot number, not a count: 15 asks for 16 slots.
  if (want_vj_) o.insert(o.end(), {kCompression, 6, 0x00, 0x2D, vj_max_slot_, vj_comp_slot_});
}

Code Ipcp::check_request(const std::uint8_t* p, std::size_t len, bool may_nak, Bytes& reply) {
  Bytes naks, rejects;
  bool has_addr = false;
  std::uint32_t peer = 0;
  int vj_slots = 0;
  bool vj_slot_compression = false;
  bool ok = for_each_option(p, len, [&](std::uint8_t type, const std::uint8_t* o, std::size_t n) {
    if (type == kAddress && n == 6) {
      // Set for address 0 too, so the hint further down does not put a second address into the
      // same Nak.
      has_addr = true;
      peer = get32(o + 2);
      if (peer == 0) {  // the peer asks us for its address
        if (may_nak) {
          e_.trace("ipcp: peer asks for an address, offering it " + dotted(e_.config().default_peer_ip));
          put_addr(naks, kAddress, e_.config().default_peer_ip);
        } else {
          rejects.insert(rejects.end(), o, o + n);
        }
      }
      return;
    }
    // VJ as RFC 1332 has it, with any slot count; the old form (length 4)
    // and other compressions are refused.
    if (type == kCompression && n == 6 && get16(o + 2) == kVj && e_.config().vj) {
      vj_slots = o[4] + 1;
      vj_slot_compression = o[5] != 0;
      return;
    }
    rejects.insert(rejects.end(), o, o + n);  // the old address pair, servers we do not give
  });
  if (!ok) {
    reply.assign(p, p + len);
    return kConfRej;
  }
  // One reply carries one kind of answer and Rejects go first; the Naks are worked out again from
  // the peer's next request, and the hint below is not yet used up.
  if (!rejects.empty()) {
    reply = rejects;
    return kConfRej;
  }
  // Hinted once per negotiation: a peer that leaves the address out again gets its Ack and is
  // taken to be at default_peer_ip.
  if (!has_addr && !hinted_ && may_nak) {
    hinted_ = true;
    e_.trace("ipcp: peer has no address, offering it " + dotted(e_.config().default_peer_ip));
    put_addr(naks, kAddress, e_.config().default_peer_ip);
  }
  if (!naks.empty()) {
    reply = naks;
    return kConfNak;
  }
  // Stored on an Ack alone, so a request answered with a Nak or Reject leaves these fields as they
  // were.
  peer_ip = has_addr ? peer : e_.config().default_peer_ip;
  tx_vj_slots = vj_slots;
  tx_vj_slot_compression = vj_slot_compression;
  if (vj_slots > 0) {
    e_.trace("ipcp: peer takes VJ compressed headers, " + std::to_string(vj_slots) + " slots" +
             (vj_slot_compression ? "" : ", every slot named"));
  }
  e_.trace(has_addr ? "ipcp: peer's address " + dotted(peer_ip) + " acked"
                    : "ipcp: peer keeps no address, taken as " + dotted(peer_ip));
  return kConfAck;
}

bool Ipcp::on_ack(const std::uint8_t*, std::size_t) {
  // An option the peer rejected was not in the acked request: our address falls back to the
  // configured one, a DNS server or the slot count to 0.
  our_ip = want_addr_ ? addr_ : e_.config().our_ip;
  dns1 = want_dns1_ ? dns1_ : 0;
  dns2 = want_dns2_ ? dns2_ : 0;
  rx_vj_slots = want_vj_ ? vj_max_slot_ + 1 : 0;
  return true;
}

bool Ipcp::on_nak(const std::uint8_t* p, std::size_t len) {
  return for_each_option(p, len, [&](std::uint8_t type, const std::uint8_t* o, std::size_t n) {
    if (type == kCompression && want_vj_) {
      // The peer would take VJ with other slots (we keep as many as it
      // says); anything else, and we go without.
      if (n == 6 && get16(o + 2) == kVj) {
        vj_max_slot_ = o[4];
        vj_comp_slot_ = o[5] ? 1 : 0;
      } else {
        want_vj_ = false;
      }
      return;
    }
    // An option of another length is passed over, but the packet still counts as well formed.
    if (n != 6) return;
    std::uint32_t v = get32(o + 2);
    if (type == kAddress && want_addr_) {
      addr_ = v;
      e_.trace("ipcp: peer assigns us " + dotted(v));
    } else if (type == kDns1 && want_dns1_) {
      dns1_ = v;
      e_.trace("ipcp: peer offers primary dns " + dotted(v));
    } else if (type == kDns2 && want_dns2_) {
      dns2_ = v;
      e_.trace("ipcp: peer offers secondary dns " + dotted(v));
    }
  });
}

bool Ipcp::on_reject(const std::uint8_t* p, std::size_t len) {
  return for_each_option(p, len, [&](std::uint8_t type, const std::uint8_t*, std::size_t) {
    if (type == kAddress) want_addr_ = false, e_.trace("ipcp: peer rejects ip-address");
    if (type == kDns1) want_dns1_ = false, e_.trace("ipcp: peer rejects primary dns");
    if (type == kDns2) want_dns2_ = false, e_.trace("ipcp: peer rejects secondary dns");
    if (type == kCompression) want_vj_ = false, e_.trace("ipcp: peer rejects VJ compression");
  });
}

void Ipcp::up() {
  e_.trace("ipcp: our address " + dotted(our_ip) + ", peer " + dotted(peer_ip) +
           (dns1 ? ", dns " + dotted(dns1) : std::string()) +
           (dns2 ? " " + dotted(dns2) : std::string()) +
           ", VJ headers out " + (tx_vj_slots ? "on" : "off") + ", in " +
           (rx_vj_slots ? "on" : "off"));
  e_.ipcp_up();
}
void Ipcp::down() { e_.ipcp_down(); }
void Ipcp::finished() { e_.ipcp_finished(); }

}  // namespace resident::ppp
