#include "engine.h"

#include <algorithm>

#include "ipcp.h"
#include "lcp.h"
#include "pap.h"

namespace resident::ppp {

namespace {

// An MRU of 576 still gives 1504 bytes, one of 2000 gives 2004.
std::size_t receive_capacity(const Config& c) {
  // The peer may always send 1500 bytes until it has agreed to less, and
  // every frame may carry address/control and a two-byte protocol.
  return std::max<std::size_t>(c.mru, 1500) + 4;
}

}  // namespace

// settle() also hands this text to LCP's close() as the reason, so it is not just for the trace.
const char* reason_name(Reason r) {
  switch (r) {
    case Reason::closed: return "closed";
    case Reason::peer_terminated: return "terminated by the peer";
    case Reason::lost_carrier: return "lost carrier";
    case Reason::keepalive_failed: return "keep-alive failed";
    case Reason::no_answer: return "no answer";
    case Reason::auth_refused: return "authentication refused";
    case Reason::negotiation_failed: return "negotiation failed";
  }
  return "?";
}

const char* phase_name(Phase p) {
  switch (p) {
    case Phase::dead: return "dead";
    case Phase::establish: return "establish";
    case Phase::authenticate: return "authenticate";
    case Phase::network: return "network";
    case Phase::terminate: return "terminate";
  }
  return "?";
}

// Gives the first problem found. PAP carries the name and password lengths in one byte each, hence
// 255. An echo interval of 0 passes and turns the keep-alive off.
std::string check_config(const Config& c) {
  if (c.user.size() > 255) return "the PPP user name is longer than 255 bytes";
  if (c.password.size() > 255) return "the PPP password is longer than 255 bytes";
  if (c.mru < 128) return "the PPP MRU must be at least 128";
  if (c.timing.restart.count() <= 0 || c.timing.max_configure < 1 || c.timing.max_terminate < 1 ||
      c.timing.max_failure < 1)
    return "the PPP restart time and counters must be positive";
  if (c.echo_interval.count() < 0 || c.echo_failures < 1)
    return "the PPP keep-alive interval must not be negative, its failure count positive";
  return "";
}

// Members are built in the order the class declares them, so config_, events_, rng_ and deframer_
// are ready when the layers receive the engine. phase_ and the flags come later and must not be
// used from a layer's constructor.
Engine::Engine(Config config, Events events)
    : config_(std::move(config)),
      events_(std::move(events)),
      rng_(config_.seed ? config_.seed : std::random_device{}()),
      deframer_(receive_capacity(config_), [this](const std::uint8_t* p, std::size_t n) { frame_in(p, n); }),
      lcp_(std::make_unique<Lcp>(*this)),
      ipcp_(std::make_unique<Ipcp>(*this)),
      pap_(std::make_unique<Pap>(*this)) {}

// Defined here because the header just forward-declares the layers, and unique_ptr needs their
// full types to delete them.
Engine::~Engine() = default;

std::uint32_t Engine::random32() { return static_cast<std::uint32_t>(rng_()); }

bool Engine::ip_up() const { return ip_announced_; }
Counters Engine::counters() const {
  Counters c = counters_;
  c.frames = deframer_.counters();
  if (vj_tx_) c.vj_out = vj_tx_->counters();
  if (vj_rx_) c.vj_in = vj_rx_->counters();
  c.vj_out_in_all = vj_done_out_ + c.vj_out;
  c.vj_in_in_all = vj_done_in_ + c.vj_in;
  return c;
}
State Engine::lcp_state() const { return lcp_->fsm.state(); }
State Engine::ipcp_state() const { return ipcp_->fsm.state(); }

LinkInfo Engine::info() const {
  LinkInfo i;
  i.our_ip = ipcp_->our_ip;
  i.peer_ip = ipcp_->peer_ip;
  i.dns1 = ipcp_->dns1;
  i.dns2 = ipcp_->dns2;
  i.peer_mru = peer_mru_;
  i.vj_out = vj_tx_ != nullptr;
  i.vj_in = vj_rx_ != nullptr;
  return i;
}

void Engine::set_phase(Phase p) {
  if (p == phase_) return;
  trace(std::string("ppp: phase ") + phase_name(phase_) + " -> " + phase_name(p));
  phase_ = p;
}

void Engine::start(Time now) {
  now_ = now;
  // A second start() during a session changes nothing but the time.
  if (session_) return;
  session_ = true;
  line_up_ = true;
  fail_reason_.reset();
  set_phase(Phase::establish);
  // A Terminate exchange still running is cut short: the new link starts
  // from a fresh Configure-Request.
  State s = lcp_->fsm.state();
  if (s != State::initial && s != State::closed) lcp_->fsm.down(now);
  // Read again, since down() may have moved it. By RFC 1661 an Open in Closed sends the
  // Configure-Request itself, the line being up there; from Initial or Starting it takes the Up as
  // well.
  s = lcp_->fsm.state();
  lcp_->fsm.open(now);
  if (s != State::closed) lcp_->fsm.up(now);
  // A finish left over from the old link would make settle() end the new session.
  lcp_finished_ = false;
  settle(now);
}

void Engine::stop(Time now) {
  now_ = now;
  // Reported before the Terminate exchange, which then runs on through line_in() and tick(); by
  // then session_ is false, so its outcome is not reported again.
  if (session_) end(Reason::closed, "closed here");
  lcp_->fsm.close(now, "closed");
  settle(now);
}

void Engine::carrier_lost(Time now) {
  now_ = now;
  line_up_ = false;
  if (session_) end(Reason::lost_carrier, "the line is gone");
  // Down comes before Close so that LCP does not try a Terminate exchange on a line that is gone.
  lcp_->fsm.down(now);
  lcp_->fsm.close(now, "");
  settle(now);
}

void Engine::line_in(const std::uint8_t* p, std::size_t len, Time now) {
  now_ = now;
  FrameCounters before = deframer_.counters();
  deframer_.input(p, len);
  // A frame lost to the line: compressed headers after it wait for their
  // slot to be named or reloaded.
  const FrameCounters& after = deframer_.counters();
  if (vj_rx_ && (after.fcs_errors != before.fcs_errors || after.runts != before.runts ||
                 after.oversize != before.oversize || after.aborts != before.aborts))
    vj_rx_->toss();
  settle(now);
}

void Engine::tick(Time now) {
  now_ = now;
  lcp_->fsm.tick(now);
  ipcp_->fsm.tick(now);
  pap_->tick(now);
  if (echo_at_ && now >= *echo_at_ && lcp_->fsm.state() == State::opened) {
    // With 10 s and 3 failures, requests go out 10, 20 and 30 s after LCP opened, and the link
    // fails at 40 s. echo_reply() sets the count back to 0.
    if (echo_pending_ >= config_.echo_failures) {
      echo_at_.reset();
      fail(Reason::keepalive_failed,
           "no answer to " + std::to_string(echo_pending_) + " echo requests");
    } else {
      Bytes data;
      put32(data, lcp_->magic());
      lcp_->fsm.send_packet(kEchoReq, ++echo_id_, data.data(), data.size());
      ++echo_pending_;
      echo_at_ = now + config_.echo_interval;
    }
  }
  settle(now);
}

// The earliest of the timers that are set; empty when none is.
std::optional<Time> Engine::deadline() const {
  std::optional<Time> d;
  for (auto t : {lcp_->fsm.deadline(), ipcp_->fsm.deadline(), pap_->deadline(), echo_at_})
    if (t && (!d || *t < *d)) d = t;
  return d;
}

bool Engine::send_ip(const std::uint8_t* p, std::size_t len, Time now) {
  now_ = now;
  if (!ip_announced_ || len > peer_mru_ || len == 0) {
    ++counters_.ip_dropped;
    return false;
  }
  Bytes pkt;
  std::uint16_t protocol = kProtoIp;
  if (vj_tx_) {
    vj::Type t = vj_tx_->compress(p, len, &pkt);
    if (t == vj::Type::CompressedTcp) protocol = kProtoVjCompressed;
    if (t == vj::Type::UncompressedTcp) protocol = kProtoVjUncompressed;
  } else {
    pkt.assign(p, p + len);
  }
  send_packet(protocol, pkt);
  ++counters_.ip_out;
  return true;
}

// The callbacks hold this engine's address, which stays good because the engine cannot be copied
// or moved.
Fsm Engine::automaton(const char* name, std::uint16_t protocol, Fsm::Layer& layer) {
  return Fsm(name, protocol, layer, [this](std::uint16_t pr, const Bytes& p) { send_packet(pr, p); },
             [this](const std::string& s) { trace(s); }, config_.timing);
}

void Engine::send_packet(std::uint16_t protocol, const Bytes& packet) {
  Bytes content;
  content.reserve(packet.size() + 4);
  bool lcp = protocol == kProtoLcp;  // LCP always goes whole, with every control byte escaped
  if (lcp || !tx_acfc_) content.insert(content.end(), {0xFF, 0x03});
  // Just protocols below 0x100 fit in one byte. An IP packet starts with 21 when both compressions
  // are agreed and with FF 03 00 21 when neither is; IPCP (0x8021) keeps two bytes.
  if (!lcp && tx_pfc_ && protocol < 0x100) {
    content.push_back(static_cast<std::uint8_t>(protocol));
  } else {
    put16(content, protocol);
  }
  content.insert(content.end(), packet.begin(), packet.end());
  Bytes out;
  encode_frame(content.data(), content.size(), lcp ? kAccmAll : tx_accm_, out);
  ++counters_.frames_out;
  if (events_.line_out) events_.line_out(out.data(), out.size());
}

void Engine::frame_in(const std::uint8_t* p, std::size_t len) {
  if (len >= 1 && p[0] == 0xFF) {
    if (len < 2 || p[1] != 0x03) {
      ++counters_.bad_header;
      return;
    }
    p += 2;
    len -= 2;
  }
  // Address and control may be left out, and a protocol below 0x100 sent
  // in one byte; accepted whether agreed or not.
  if (len < 1) {
    ++counters_.bad_header;
    return;
  }
  std::uint16_t protocol;
  if (p[0] & 1) {
    protocol = p[0];
    p += 1;
    len -= 1;
  } else {
    if (len < 2 || !(p[1] & 1)) {
      ++counters_.bad_header;
      return;
    }
    protocol = get16(p);
    p += 2;
    len -= 2;
  }
  if (protocol == kProtoLcp) {
    lcp_->fsm.input(p, len, now_);
    return;
  }
  if (lcp_->fsm.state() != State::opened) {
    ++counters_.discarded;
    return;
  }
  switch (protocol) {
    case kProtoPap: pap_->input(p, len); return;
    case kProtoIpcp:
      if (phase_ == Phase::network) ipcp_->fsm.input(p, len, now_);
      else ++counters_.discarded;
      return;
    case kProtoIp:
      if (ip_announced_ && events_.ip_in) {
        ++counters_.ip_in;
        events_.ip_in(p, len);
      } else {
        ++counters_.discarded;
      }
      return;
    case kProtoVjCompressed:
    case kProtoVjUncompressed: {
      if (!ip_announced_ || !vj_rx_) {
        ++counters_.discarded;
        return;
      }
      vj::Type t = protocol == kProtoVjCompressed ? vj::Type::CompressedTcp
                                                 : vj::Type::UncompressedTcp;
      Bytes ip;
      if (!vj_rx_->decompress(t, p, len, &ip)) return;  // counted there
      ++counters_.ip_in;
      if (events_.ip_in) events_.ip_in(ip.data(), ip.size());
      return;
    }
    default: reject_protocol(protocol, p, len); return;
  }
}

void Engine::reject_protocol(std::uint16_t protocol, const std::uint8_t* p, std::size_t len) {
  ++counters_.protocol_rejects;
  Bytes data;
  put16(data, protocol);
  // For a peer MRU of 1500 up to 1494 bytes are quoted, so the whole reject is at most 1500. The
  // identifier counter is shared with the Echo-Requests.
  std::size_t room = peer_mru_ > 6 ? peer_mru_ - 6u : 0;  // code, id, length and the protocol
  data.insert(data.end(), p, p + std::min(len, room));
  lcp_->fsm.send_packet(kProtoRej, ++echo_id_, data.data(), data.size());
}

void Engine::protocol_rejected(std::uint16_t protocol) {
  if (protocol == kProtoIpcp || protocol == kProtoIp) {
    trace("ppp: peer rejects " + std::string(protocol == kProtoIp ? "IP" : "IPCP"));
    ipcp_->fsm.rejected(now_);
    // settle() looks at fail_reason_ before the IPCP flags, so this is the reason reported even if
    // IPCP finishes too.
    fail(Reason::negotiation_failed, "the peer does not carry IP (protocol rejected)");
  } else if (protocol == kProtoPap) {
    fail(Reason::auth_refused, "the peer rejects PAP");
  }
}

void Engine::fail(Reason r, const std::string& why) {
  // The first failure wins; later ones are often just its consequences.
  if (fail_reason_) return;
  fail_reason_ = r;
  fail_text_ = why;
}

// Stops IP and reports the session down at most once per start(). The automata are left alone:
// closing LCP is up to the caller.
void Engine::end(Reason r, const std::string& why) {
  ip_announced_ = false;
  if (!session_) return;
  session_ = false;
  trace(std::string("ppp: link down (") + reason_name(r) + "): " + why);
  if (events_.down) events_.down(r, why);
}

// The agreed options are put in force before PAP or IPCP sends its first packet.
void Engine::lcp_up() {
  tx_accm_ = lcp_->peer_accm;
  tx_pfc_ = lcp_->peer_pfc;
  tx_acfc_ = lcp_->peer_acfc;
  peer_mru_ = lcp_->peer_mru;
  deframer_.set_accm(lcp_->rx_accm());
  echo_pending_ = 0;
  if (config_.echo_interval.count() > 0) echo_at_ = now_ + config_.echo_interval;
  if (lcp_->peer_auth == kProtoPap) {
    set_phase(Phase::authenticate);
    pap_->start(now_);
  } else {
    auth_done();
  }
}

// Called directly by lcp_up() when the peer asks for no PAP.
void Engine::auth_done() {
  set_phase(Phase::network);
  ipcp_->fsm.open(now_);
  ipcp_->fsm.up(now_);
}

// Goes back to the defaults, which both sides must assume until LCP agrees again. If the peer did
// not terminate, the session stays open, and a renegotiation that succeeds raises the up event
// once more.
void Engine::lcp_down() {
  tx_accm_ = kAccmAll;
  tx_pfc_ = tx_acfc_ = false;
  peer_mru_ = 1500;
  deframer_.set_accm(kAccmAll);
  echo_at_.reset();
  pap_->stop();
  // Down first, so IPCP sends no Terminate-Request over a closed LCP.
  ipcp_->fsm.down(now_);
  ipcp_->fsm.close(now_, "");
  ipcp_finished_ = false;  // taken down with LCP, not failed on its own
  ip_announced_ = false;
  State s = lcp_->fsm.state();
  set_phase(s == State::closing || s == State::stopping ? Phase::terminate : Phase::establish);
  if (lcp_->fsm.terminated_by_peer()) {
    std::string text = lcp_->fsm.peer_reason();
    end(Reason::peer_terminated, text.empty() ? "the peer ended the link" : "the peer ended the link: " + text);
  }
}

void Engine::lcp_finished() { lcp_finished_ = true; }

void Engine::ipcp_up() {
  if (ipcp_->our_ip == 0) {
    fail(Reason::negotiation_failed, "the peer assigned us no address");
    return;
  }
  ip_announced_ = true;
  if (vj_tx_) vj_done_out_ += vj_tx_->counters();
  if (vj_rx_) vj_done_in_ += vj_rx_->counters();
  vj_tx_.reset();
  vj_rx_.reset();
  if (ipcp_->tx_vj_slots > 0)
    vj_tx_ = std::make_unique<vj::Compressor>(ipcp_->tx_vj_slots, ipcp_->tx_vj_slot_compression);
  if (ipcp_->rx_vj_slots > 0) vj_rx_ = std::make_unique<vj::Decompressor>(ipcp_->rx_vj_slots);
  if (events_.up) events_.up(info());
}

void Engine::ipcp_down() {
  ip_announced_ = false;
  // A mere renegotiation pauses IP until ipcp_up(); a Terminate from the peer ends the whole link.
  if (ipcp_->fsm.terminated_by_peer()) ipcp_went_down_ = true;
}

void Engine::ipcp_finished() { ipcp_finished_ = true; }

void Engine::settle(Time now) {
  for (int pass = 0; pass < 4; ++pass) {
    bool work = false;
    if (fail_reason_) {
      Reason r = *fail_reason_;
      fail_reason_.reset();
      end(r, fail_text_);
      pap_->stop();
      lcp_->fsm.close(now, reason_name(r));
      work = true;
    }
    if (ipcp_went_down_ || ipcp_finished_) {
      bool by_peer = ipcp_went_down_;
      ipcp_went_down_ = ipcp_finished_ = false;
      if (session_ && lcp_->fsm.state() == State::opened) {
        std::string text = ipcp_->fsm.peer_reason();
        if (by_peer) {
          end(Reason::peer_terminated, text.empty() ? "the peer closed IPCP" : "the peer closed IPCP: " + text);
        } else {
          const std::string& no = ipcp_->fsm.no_agreement();
          end(Reason::negotiation_failed, !no.empty()              ? "no IPCP agreement: " + no
                                          : ipcp_->fsm.timed_out() ? "no answer to IPCP"
                                                                   : "IPCP failed");
        }
        lcp_->fsm.close(now, "ipcp down");
        work = true;
      }
    }
    if (lcp_finished_) {
      lcp_finished_ = false;
      set_phase(Phase::dead);
      if (session_) {
        const Fsm& f = lcp_->fsm;
        if (f.terminated_by_peer()) {
          std::string text = f.peer_reason().empty() ? "" : ": " + f.peer_reason();
          if (lcp_->declined_auth())
            end(Reason::auth_refused, "the peer ended the link after we declined its authentication" + text);
          else
            end(Reason::peer_terminated, "the peer ended the link" + text);
        } else if (!f.no_agreement().empty()) {
          end(Reason::negotiation_failed, "no LCP agreement: " + f.no_agreement());
        } else if (f.timed_out()) {
          end(lcp_->declined_auth() ? Reason::auth_refused : Reason::no_answer,
              "no LCP agreement after " + std::to_string(config_.timing.max_configure) +
                  " configure requests" +
                  (lcp_->declined_auth() ? " (we declined the peer's authentication)" : ""));
        } else {
          end(Reason::negotiation_failed, "LCP ended");
        }
      }
      // A stopped automaton would take the next Configure-Request as a
      // new link; this one is over until start().
      if (lcp_->fsm.state() == State::stopped) lcp_->fsm.close(now, "");
      work = true;
    }
    if (!work) break;
  }
}

}  // namespace resident::ppp
