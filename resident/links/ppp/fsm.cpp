#include "fsm.h"

#include <algorithm>
#include <cstdio>

namespace resident::ppp {

const char* state_name(State s) {
  switch (s) {
    case State::initial: return "Initial";
    case State::starting: return "Starting";
    case State::closed: return "Closed";
    case State::stopped: return "Stopped";
    case State::closing: return "Closing";
    case State::stopping: return "Stopping";
    case State::req_sent: return "Req-Sent";
    case State::ack_rcvd: return "Ack-Rcvd";
    case State::ack_sent: return "Ack-Sent";
    case State::opened: return "Opened";
  }
  return "?";
}

bool for_each_option(const std::uint8_t* p, std::size_t len,
                     const std::function<void(std::uint8_t, const std::uint8_t*, std::size_t)>& visit) {
  // The first pass checks the whole list before visit sees any of it. A length below 2 must fail
  // here, since 0 would keep the second pass on the same option forever.
  for (std::size_t i = 0; i < len;) {
    if (len - i < 2 || p[i + 1] < 2 || p[i + 1] > len - i) return false;
    i += p[i + 1];
  }
  for (std::size_t i = 0; i < len; i += p[i + 1]) visit(p[i], p + i, p[i + 1]);
  return true;
}

std::string dotted(std::uint32_t ip) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return b;
}

Fsm::Fsm(const char* name, std::uint16_t protocol, Layer& layer, Send send, Trace trace,
         const Timing& timing)
    : name_(name), protocol_(protocol), layer_(layer), send_(std::move(send)),
      trace_(std::move(trace)), timing_(timing) {}

void Fsm::set_state(State s) {
  if (s == state_) return;
  if (trace_) trace_(std::string(name_) + ": " + state_name(state_) + " -> " + state_name(s));
  state_ = s;
  if (s == State::opened) {
    by_peer_ = false;
    started_.reset();
  }
  bool timed = s == State::closing || s == State::stopping || s == State::req_sent ||
               s == State::ack_rcvd || s == State::ack_sent;
  if (!timed) timer_.reset();
}

void Fsm::irc(bool configure) {
  restart_count_ = configure ? timing_.max_configure : timing_.max_terminate;
}

void Fsm::fresh(Time now) {
  layer_.reset();
  failures_ = naks_received_ = rejects_sent_ = 0;
  started_ = now;
  heard_ = false;
}

std::optional<Time> Fsm::deadline() const {
  if (timer_ && started_ && heard_) return std::min(*timer_, *started_ + timing_.restart * timing_.max_configure);
  return timer_;
}

// A peer still silent is the restart counter's (no answer); one that
// answers is given as long as the counter would give a silent one.
bool Fsm::over_time(Time now) const {
  return started_ && heard_ && now >= *started_ + timing_.restart * timing_.max_configure;
}

void Fsm::give_up(const std::string& why) {
  no_agreement_ = why;
  if (trace_) trace_(std::string(name_) + ": gives up: " + why);
  set_state(State::stopped);
  tlf();
}

// With the count at zero the next expiry takes the TO- branch of tick(): one restart period of
// waiting, with nothing sent again.
void Fsm::zrc(Time now) {
  restart_count_ = 0;
  start_timer(now);
}

void Fsm::send_packet(std::uint8_t code, std::uint8_t id, const std::uint8_t* data, std::size_t len) {
  Bytes pkt;
  pkt.reserve(len + 4);
  pkt.push_back(code);
  pkt.push_back(id);
  put16(pkt, static_cast<std::uint16_t>(len + 4));
  pkt.insert(pkt.end(), data, data + len);
  send_(protocol_, pkt);
}

// Sends a new Configure-Request under a fresh id and keeps a copy of its options, against which
// receive_answer() compares the Ack. The count drops with each send: with the default timing ten
// requests go out 3 s apart, and tick() gives up 30 s after the first.
void Fsm::scr(Time now) {
  Bytes opts;
  layer_.build_request(opts);
  last_request_ = opts;
  req_id_ = next_id_++;
  req_outstanding_ = true;
  --restart_count_;
  start_timer(now);
  send_packet(kConfReq, req_id_, opts.data(), opts.size());
}

// A repeated Terminate-Request also takes a new id and uses up one count; the default of 2 gives
// two requests and an end after 6 s.
void Fsm::str(Time now) {
  term_id_ = next_id_++;
  --restart_count_;
  start_timer(now);
  send_packet(kTermReq, term_id_, reinterpret_cast<const std::uint8_t*>(close_reason_.data()),
              close_reason_.size());
}

void Fsm::sta(std::uint8_t id) { send_packet(kTermAck, id, nullptr, 0); }

void Fsm::tlu() { layer_.up(); }
void Fsm::tld() { layer_.down(); }
void Fsm::tlf() { layer_.finished(); }

void Fsm::begin(Time now) {
  fresh(now);
  irc(true);
  set_state(State::req_sent);
  scr(now);
}

void Fsm::restart_from_opened(Time now) {
  set_state(State::req_sent);
  tld();
  fresh(now);
  scr(now);
}

void Fsm::terminate_from_opened(State next, Time now) {
  set_state(next);
  tld();
  // The count still holds the Configure allowance here and must be replaced before the first
  // Terminate-Request.
  irc(false);
  str(now);
}

void Fsm::up(Time now) {
  switch (state_) {
    case State::initial: set_state(State::closed); break;
    case State::starting: begin(now); break;
    default: break;  // an illegal event for these states: ignored
  }
}

void Fsm::down(Time) {
  switch (state_) {
    case State::closed: set_state(State::initial); break;
    case State::stopped: set_state(State::starting); break;
    case State::closing: set_state(State::initial); break;
    case State::stopping:
    case State::req_sent:
    case State::ack_rcvd:
    case State::ack_sent: set_state(State::starting); break;
    case State::opened:
      set_state(State::starting);
      tld();
      break;
    default: break;
  }
}

void Fsm::open(Time now) {
  by_peer_ = false;
  timed_out_ = false;
  no_agreement_.clear();
  peer_reason_.clear();
  switch (state_) {
    case State::initial: set_state(State::starting); break;
    case State::closed: begin(now); break;
    case State::closing: set_state(State::stopping); break;
    default: break;
  }
}

void Fsm::close(Time now, const std::string& why) {
  close_reason_ = why;
  switch (state_) {
    case State::starting:
      set_state(State::initial);
      tlf();
      break;
    case State::stopped: set_state(State::closed); break;
    // The Terminate exchange already runs, so its timer and count are kept; only the final state
    // changes.
    case State::stopping: set_state(State::closing); break;
    case State::req_sent:
    case State::ack_rcvd:
    case State::ack_sent:
      irc(false);
      set_state(State::closing);
      str(now);
      break;
    case State::opened: terminate_from_opened(State::closing, now); break;
    default: break;
  }
}

void Fsm::rejected(Time now) {
  switch (state_) {
    case State::closed:
    case State::stopped: tlf(); break;
    case State::closing: set_state(State::closed); tlf(); break;
    case State::stopping:
    case State::req_sent:
    case State::ack_rcvd:
    case State::ack_sent: set_state(State::stopped); tlf(); break;
    case State::opened: terminate_from_opened(State::stopping, now); break;
    default: break;
  }
}

void Fsm::tick(Time now) {
  if (over_time(now) && (state_ == State::req_sent || state_ == State::ack_rcvd ||
                         state_ == State::ack_sent)) {
    give_up("no agreement within " +
            std::to_string((timing_.restart * timing_.max_configure).count() / 1000) + " s");
    return;
  }
  if (!timer_ || now < *timer_) return;
  timer_.reset();
  if (restart_count_ > 0) {  // TO+
    switch (state_) {
      case State::closing:
      case State::stopping: str(now); break;
      case State::ack_rcvd: set_state(State::req_sent); scr(now); break;
      case State::req_sent:
      case State::ack_sent: scr(now); break;
      default: break;
    }
    return;
  }
  switch (state_) {  // TO-
    case State::closing: set_state(State::closed); tlf(); break;
    case State::stopping: set_state(State::stopped); tlf(); break;
    case State::req_sent:
    case State::ack_rcvd:
    case State::ack_sent:
      timed_out_ = true;
      set_state(State::stopped);
      tlf();
      break;
    default: break;
  }
}

void Fsm::input(const std::uint8_t* p, std::size_t len, Time now) {
  if (state_ == State::initial || state_ == State::starting) return;  // lower layer not up
  if (len < 4) return;
  std::size_t plen = get16(p + 2);
  // A length field of 10 in a 16-byte buffer gives 6 data bytes, and the last 6 bytes are ignored.
  if (plen < 4 || plen > len) return;  // bytes past length are padding
  std::uint8_t code = p[0], id = p[1];
  const std::uint8_t* data = p + 4;
  std::size_t dlen = plen - 4;
  switch (code) {
    case kConfReq: receive_request(id, data, dlen, now); return;
    case kConfAck:
    case kConfNak:
    case kConfRej: receive_answer(code, id, data, dlen, now); return;
    case kTermReq:
      peer_reason_.assign(reinterpret_cast<const char*>(data), dlen);
      switch (state_) {
        case State::req_sent:
        case State::ack_rcvd:
        case State::ack_sent:
          by_peer_ = true;
          sta(id);
          set_state(State::req_sent);
          return;
        case State::opened:
          by_peer_ = true;
          // set_state() and tld() come first, then zrc() starts a single waiting period. The
          // peer's Terminate-Request is acked, and tick() later moves to Stopped and reports the
          // layer finished.
          set_state(State::stopping);
          tld();
          zrc(now);
          sta(id);
          return;
        default: sta(id); return;
      }
    case kTermAck:
      switch (state_) {
        case State::closing: set_state(State::closed); tlf(); return;
        case State::stopping: set_state(State::stopped); tlf(); return;
        case State::ack_rcvd: set_state(State::req_sent); return;
        case State::opened: restart_from_opened(now); return;
        default: return;
      }
    case kCodeRej:
      // Only the codes of this automaton are fatal when rejected (RXJ-).
      if (dlen >= 1 && data[0] >= kConfReq && data[0] <= kCodeRej) {
        rejected(now);
      } else if (state_ == State::ack_rcvd) {
        set_state(State::req_sent);
      }
      return;
    default:
      // A packet the layer doesn't know is sent back cut to 1496 bytes, which with the 4-byte
      // header makes 1500.
      if (layer_.other_code(code, id, data, dlen)) return;
      // RUC: the whole packet back, within the peer's default MRU
      send_packet(kCodeRej, next_id_++, p, plen > 1496 ? 1496 : plen);
      return;
  }
}

void Fsm::receive_request(std::uint8_t id, const std::uint8_t* p, std::size_t len, Time now) {
  if (state_ == State::closed) {
    sta(id);
    return;
  }
  if (state_ == State::closing || state_ == State::stopping) return;
  if (state_ != State::stopped && state_ != State::opened) heard_ = true;
  Bytes reply;
  Code verdict = layer_.check_request(p, len, failures_ < timing_.max_failure, reply);
  bool good = verdict == kConfAck;
  auto answer = [&] {
    if (good) {
      failures_ = rejects_sent_ = 0;
      send_packet(kConfAck, id, p, len);
    } else {
      if (verdict == kConfNak) ++failures_;
      else ++rejects_sent_;
      send_packet(verdict, id, reply.data(), reply.size());
    }
  };
  // Naks that did not converge became Rejects; a peer that still asks for
  // what we refuse will never agree.
  auto insists = [&] {
    if (rejects_sent_ <= timing_.max_failure + timing_.max_configure) return false;
    give_up("the peer keeps asking for options refused " + std::to_string(rejects_sent_ - 1) +
            " times");
    return true;
  };
  switch (state_) {
    case State::stopped:
      fresh(now);
      heard_ = true;
      irc(true);
      scr(now);
      answer();
      set_state(good ? State::ack_sent : State::req_sent);
      return;
    case State::req_sent:
    case State::ack_sent:
      answer();
      if (insists()) return;
      set_state(good ? State::ack_sent : State::req_sent);
      return;
    case State::ack_rcvd:
      answer();
      if (insists()) return;
      if (good) {
        set_state(State::opened);
        tlu();
      }
      return;
    case State::opened:
      set_state(good ? State::ack_sent : State::req_sent);
      tld();
      fresh(now);
      heard_ = true;
      irc(true);
      scr(now);
      answer();
      return;
    default: return;
  }
}

void Fsm::receive_answer(std::uint8_t code, std::uint8_t id, const std::uint8_t* p, std::size_t len,
                         Time now) {
  if (state_ == State::closed || state_ == State::stopped) {
    sta(id);
    return;
  }
  if (state_ == State::closing || state_ == State::stopping) return;
  if (!req_outstanding_ || id != req_id_) return;  // not an answer to our latest request
  if (code == kConfAck &&
      (len != last_request_.size() || !std::equal(p, p + len, last_request_.begin())))
    return;  // an Ack repeats the request exactly
  bool ok = code == kConfAck ? layer_.on_ack(p, len)
            : code == kConfNak ? layer_.on_nak(p, len)
                               : layer_.on_reject(p, len);
  if (!ok) return;
  req_outstanding_ = false;
  heard_ = true;
  if (code == kConfAck) naks_received_ = 0;
  else if (++naks_received_ > timing_.max_configure) {
    give_up("the peer answered " + std::to_string(naks_received_) +
            " configure requests with " + (code == kConfNak ? "Naks" : "Rejects") +
            " and never an Ack");
    return;
  }
  if (code != kConfAck && over_time(now)) {
    give_up("no agreement within " +
            std::to_string((timing_.restart * timing_.max_configure).count() / 1000) + " s");
    return;
  }
  if (code == kConfAck) {
    switch (state_) {
      case State::req_sent:
        irc(true);
        set_state(State::ack_rcvd);
        return;
      case State::ack_rcvd:  // a second Ack: crossed packets, start again
        set_state(State::req_sent);
        scr(now);
        return;
      case State::ack_sent:
        irc(true);
        set_state(State::opened);
        tlu();
        return;
      case State::opened: restart_from_opened(now); return;
      default: return;
    }
  }
  switch (state_) {  // Nak or Reject
    case State::req_sent:
    case State::ack_sent:
      irc(true);
      scr(now);
      return;
    case State::ack_rcvd:
      set_state(State::req_sent);
      scr(now);
      return;
    case State::opened: restart_from_opened(now); return;
    default: return;
  }
}

}  // namespace resident::ppp
