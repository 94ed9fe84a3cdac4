/*
 * Settles the framing options of the link (MRU, ACCM, authentication, magic number, PFC and ACFC)
 * and handles the LCP packets beyond the basic automaton. The want_ fields hold our side: reset()
 * fills them, build_request() encodes them, and Naks and Rejects from the peer change them before
 * the next request. The peer_ fields hold the other side and are rewritten by each
 * check_request(). The magic number ties the parts together: it shows a looped-back line during
 * negotiation and filters our own echo packets once the link is open.
 */
#include "lcp.h"

#include <cstdio>

#include "engine.h"

namespace resident::ppp {

namespace {

enum : std::uint8_t { kMru = 1, kAccm = 2, kAuth = 3, kQuality = 4, kMagic = 5, kPfc = 7, kAcfc = 8 };
constexpr std::uint16_t kMinMru = 68;  // the smallest MTU IPv4 allows

std::string hex32(std::uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

}  // namespace

// As in Ipcp, fsm is built before e_ is bound and must use the parameter.
Lcp::Lcp(Engine& e)
    : fsm(e.automaton("lcp", kProtoLcp, *this)), e_(e) {}

// Draws until the number is neither 0, which magic() returns for "none", nor the current one. The
// caller stores it; magic_ is not changed here.
std::uint32_t Lcp::new_magic() {
  std::uint32_t m;
  do m = e_.random32();
  while (m == 0 || m == magic_);
  return m;
}

void Lcp::reset() {
  std::uint16_t mru = e_.config().mru;
  // 1500 is the default a peer assumes without the option, so it is asked for only when the
  // configuration differs.
  want_mru_ = mru != 1500;
  want_mru_value_ = mru;
  want_accm_on_ = true;
  want_accm_ = 0;
  want_magic_ = true;
  magic_ = new_magic();
  want_pfc_ = want_acfc_ = true;
  // Until our request is acked, rx_accm() stays at kAccmAll.
  got_accm_ = false;
  loops_ = 0;
  auth_refusals_ = 0;
}

void Lcp::build_request(Bytes& o) {
  if (want_mru_) {
    o.insert(o.end(), {kMru, 4});
    put16(o, want_mru_value_);
  }
  if (want_accm_on_) {
    o.insert(o.end(), {kAccm, 6});
    put32(o, want_accm_);
  }
  if (want_magic_) {
    o.insert(o.end(), {kMagic, 6});
    put32(o, magic_);
  }
  if (want_pfc_) o.insert(o.end(), {kPfc, 2});
  if (want_acfc_) o.insert(o.end(), {kAcfc, 2});
}

Code Lcp::check_request(const std::uint8_t* p, std::size_t len, bool may_nak, Bytes& reply) {
  // An option missing from a request means its default, so values from an earlier request must not
  // linger. Unlike in IPCP, the fields are filled during the walk, before the answer is known.
  peer_accm = kAccmAll;
  peer_mru = 1500;
  peer_pfc = peer_acfc = false;
  peer_auth = 0;
  Bytes naks, rejects;
  bool have_credentials = !e_.config().user.empty() || !e_.config().password.empty();
  auto reject = [&](const std::uint8_t* o, std::size_t n) { rejects.insert(rejects.end(), o, o + n); };
  // Once Naks are no longer allowed, the peer's option itself is rejected in place of the
  // counter-offer, so that the exchange can end.
  auto nak = [&](const std::uint8_t* o, std::size_t n, const Bytes& with) {
    if (may_nak) naks.insert(naks.end(), with.begin(), with.end());
    else reject(o, n);
  };
  bool ok = for_each_option(p, len, [&](std::uint8_t type, const std::uint8_t* o, std::size_t n) {
    switch (type) {
      case kMru:
        if (n != 4) return reject(o, n);
        if (get16(o + 2) < kMinMru) {
          Bytes w{kMru, 4};
          put16(w, kMinMru);
          return nak(o, n, w);
        }
        peer_mru = get16(o + 2);
        return;
      case kAccm:
        if (n != 6) return reject(o, n);
        peer_accm = get32(o + 2);
        return;
      case kAuth: {
        if (n < 4) return reject(o, n);
        std::uint16_t proto = get16(o + 2);
        if (proto == kProtoPap && n == 4 && have_credentials) {
          peer_auth = kProtoPap;
          return;
        }
        // The count lasts for the whole negotiation. With a login set, a first request for CHAP
        // gets a Nak naming PAP; if PAP comes back it is accepted above, while a second CHAP fails
        // the link.
        ++auth_refusals_;
        const char* what = proto == kProtoPap ? "PAP" : proto == kProtoChap ? "CHAP" : "an unknown";
        if (auth_refusals_ > 1) {  // asked again after our answer: it insists
          e_.fail(Reason::auth_refused,
                  have_credentials ? std::string("peer insists on ") + what +
                                         " authentication; this link has PAP only"
                                   : std::string("peer insists on ") + what +
                                         " authentication and no user name is set");
        }
        if (have_credentials) {
          e_.trace(std::string("lcp: peer asks for ") + what + " authentication, offering PAP");
          return nak(o, n, Bytes{kAuth, 4, kProtoPap >> 8, kProtoPap & 0xFF});
        }
        e_.trace(std::string("lcp: peer asks for ") + what + " authentication, no user name set");
        return reject(o, n);
      }
      case kMagic: {
        if (n != 6) return reject(o, n);
        std::uint32_t m = get32(o + 2);
        if (want_magic_ && m == magic_) {  // our own number back: maybe a looped-back line
          // With max_failure at 5, the fifth return of our number in one negotiation ends it; a
          // chance match costs one extra round.
          if (++loops_ >= e_.config().timing.max_failure)
            e_.fail(Reason::negotiation_failed, "the line is looped back (our own magic number returns)");
          magic_ = new_magic();
          Bytes w{kMagic, 6};
          // Called after magic_ has changed, so the number suggested to the peer differs from our
          // new one.
          put32(w, new_magic());
          return nak(o, n, w);
        }
        return;
      }
      case kPfc:
        if (n != 2) return reject(o, n);
        peer_pfc = true;
        return;
      case kAcfc:
        if (n != 2) return reject(o, n);
        peer_acfc = true;
        return;
      default: return reject(o, n);  // quality protocol and anything unknown
    }
  });
  if (!ok) {  // malformed list: reject it whole
    reply.assign(p, p + len);
    return kConfRej;
  }
  // Rejects go out before Naks; an option due a Nak is judged again when the peer repeats its
  // request.
  if (!rejects.empty()) {
    reply = rejects;
    return kConfRej;
  }
  if (!naks.empty()) {
    reply = naks;
    return kConfNak;
  }
  return kConfAck;
}

bool Lcp::on_ack(const std::uint8_t*, std::size_t) {
  got_accm_ = want_accm_on_;
  e_.trace("lcp: our options acked: " +
           (want_mru_ ? "mru " + std::to_string(want_mru_value_) + " " : std::string()) +
           (want_accm_on_ ? "accm " + hex32(want_accm_) + " " : std::string()) +
           (want_magic_ ? "magic " + hex32(magic_) + " " : std::string()) +
           (want_pfc_ ? "pfc " : "") + (want_acfc_ ? "acfc" : ""));
  return true;
}

bool Lcp::on_nak(const std::uint8_t* p, std::size_t len) {
  // The peer may raise our MRU to 1500 even if less is configured. With 1400 set, a Nak of 1500 is
  // taken, while one of 60 or 1600 drops the option and leaves 1500.
  std::size_t cap = e_.config().mru > 1500 ? e_.config().mru : 1500;
  return for_each_option(p, len, [&](std::uint8_t type, const std::uint8_t* o, std::size_t n) {
    if (type == kMru && n == 4) {
      std::uint16_t v = get16(o + 2);
      want_mru_ = v >= kMinMru && v <= cap;
      want_mru_value_ = want_mru_ ? v : 1500;
      e_.trace("lcp: peer naks our mru, now " + std::to_string(want_mru_value_));
    } else if (type == kAccm && n == 6) {
      // Bits are added and not removed, so repeated Naks cannot make the map swing back and forth:
      // 0 answered by 0x000a0000 becomes 0x000a0000.
      want_accm_ |= get32(o + 2);
      e_.trace("lcp: peer naks our accm, now " + hex32(want_accm_));
    } else if (type == kMagic && n == 6) {
      // The peer's suggestion is ignored in favour of a fresh number of our own.
      magic_ = new_magic();
    } else if (type == kPfc) {
      // A flag without a value leaves nothing to bargain over, so a Nak counts as a refusal.
      want_pfc_ = false;
    } else if (type == kAcfc) {
      want_acfc_ = false;
    }
  });
}

// A rejected option stays out of our requests until reset(). Without the magic number, magic()
// gives 0 and the loop checks are off; without ACCM, rx_accm() remains kAccmAll.
bool Lcp::on_reject(const std::uint8_t* p, std::size_t len) {
  return for_each_option(p, len, [&](std::uint8_t type, const std::uint8_t*, std::size_t) {
    const char* name = nullptr;
    switch (type) {
      case kMru: want_mru_ = false; name = "mru"; break;
      case kAccm: want_accm_on_ = false; name = "accm"; break;
      case kMagic: want_magic_ = false; name = "magic number"; break;
      case kPfc: want_pfc_ = false; name = "pfc"; break;
      case kAcfc: want_acfc_ = false; name = "acfc"; break;
      default: break;
    }
    if (name) e_.trace(std::string("lcp: peer rejects ") + name);
  });
}

void Lcp::up() {
  e_.trace("lcp: peer's options: mru " + std::to_string(peer_mru) + " accm " + hex32(peer_accm) +
           (peer_pfc ? " pfc" : "") + (peer_acfc ? " acfc" : "") +
           (peer_auth == kProtoPap ? " auth pap" : ""));
  e_.lcp_up();
}
void Lcp::down() { e_.lcp_down(); }
void Lcp::finished() { e_.lcp_finished(); }

// True means the code is known, even if the packet is dropped for being short or arriving before
// Opened; false makes the automaton send a Code-Reject.
bool Lcp::other_code(std::uint8_t code, std::uint8_t id, const std::uint8_t* p, std::size_t len) {
  bool open = fsm.state() == State::opened;
  switch (code) {
    case kEchoReq: {
      if (!open || len < 4) return true;
      if (magic() != 0 && get32(p) == magic()) return true;  // our own request come back
      std::size_t rest = len - 4;
      // The reply must fit the peer's MRU: 4 bytes of packet header and 4 of magic number leave
      // 1492 of 1500 for the echoed data, and the rest is cut off.
      std::size_t room = peer_mru > 8 ? peer_mru - 8 : 0;
      Bytes data;
      data.reserve(4 + room);  // one allocation (and no false overflow warning at -O3)
      put32(data, magic());
      data.insert(data.end(), p + 4, p + 4 + (rest < room ? rest : room));
      fsm.send_packet(kEchoRep, id, data.data(), data.size());
      return true;
    }
    case kEchoRep:
      // A reply bearing our own number is our packet looped back and does not show that the peer
      // is alive.
      if (open && len >= 4 && !(magic() != 0 && get32(p) == magic())) e_.echo_reply();
      return true;
    case kDiscardReq: return true;
    case kProtoRej:
      // The data starts with the number of the protocol the peer refused.
      if (open && len >= 2) e_.protocol_rejected(get16(p));
      return true;
    default: return false;
  }
}

}  // namespace resident::ppp
