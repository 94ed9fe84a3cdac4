// The option-negotiation automaton shared by LCP and IPCP (RFC 1661,
// section 4): ten states, the restart timer and its counters, and the
// packets of the Configure/Terminate/Code-Reject exchanges. What a layer
// asks for and accepts is its own (the Layer); time is given by the caller.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "framing.h"

namespace resident::ppp {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

enum class State : std::uint8_t {
  initial, starting, closed, stopped, closing, stopping, req_sent, ack_rcvd, ack_sent, opened
};
const char* state_name(State s);

enum Code : std::uint8_t {
  kConfReq = 1, kConfAck, kConfNak, kConfRej, kTermReq, kTermAck, kCodeRej, kProtoRej,
  kEchoReq, kEchoRep, kDiscardReq
};

struct Timing {
  std::chrono::milliseconds restart{3000};
  int max_terminate = 2;
  int max_configure = 10;
  int max_failure = 5;  // Naks sent without an Ack before they become Rejects
  // A peer that answers but never agrees ends the negotiation: after
  // max_configure of its Naks or Rejects in a row, after max_failure of our
  // Rejects beyond the Naks, or when it has not opened within
  // restart * max_configure of its start.
};

class Fsm {
 public:
  class Layer {
   public:
    virtual ~Layer() = default;
    virtual void reset() = 0;  // a negotiation starts over: ask for everything again
    virtual void build_request(Bytes& options) = 0;
    // The peer's request: kConfAck, kConfNak or kConfRej, with the options of
    // a Nak or Reject in reply. may_nak is false once Naks have not converged.
    virtual Code check_request(const std::uint8_t* p, std::size_t len, bool may_nak, Bytes& reply) = 0;
    // Answers to our request; false: malformed, the packet is dropped.
    virtual bool on_ack(const std::uint8_t* p, std::size_t len) = 0;
    virtual bool on_nak(const std::uint8_t* p, std::size_t len) = 0;
    virtual bool on_reject(const std::uint8_t* p, std::size_t len) = 0;
    virtual void up() = 0;
    virtual void down() = 0;
    virtual void finished() = 0;
    // Codes beyond the automaton's own (echo, discard, protocol reject);
    // false: unknown here, answered with a Code-Reject.
    virtual bool other_code(std::uint8_t, std::uint8_t, const std::uint8_t*, std::size_t) {
      return false;
    }
  };
  using Send = std::function<void(std::uint16_t protocol, const Bytes& packet)>;
  using Trace = std::function<void(const std::string&)>;

  Fsm(const char* name, std::uint16_t protocol, Layer& layer, Send send, Trace trace,
      const Timing& timing);

  // The events of the automaton's table.
  void up(Time now);
  void down(Time now);
  void open(Time now);
  void close(Time now, const std::string& why);
  void input(const std::uint8_t* p, std::size_t len, Time now);  // one packet: code, id, length, data
  void tick(Time now);
  void rejected(Time now);  // the peer rejected our protocol (RXJ-)

  State state() const { return state_; }
  std::optional<Time> deadline() const;
  const char* name() const { return name_; }
  // Why the peer ended it: the text of its Terminate-Request, if any.
  const std::string& peer_reason() const { return peer_reason_; }
  bool terminated_by_peer() const { return by_peer_; }
  bool timed_out() const { return timed_out_; }
  // Why it gave up on a peer that answers but never agrees; "" if it did not.
  const std::string& no_agreement() const { return no_agreement_; }

  void send_packet(std::uint8_t code, std::uint8_t id, const std::uint8_t* data, std::size_t len);

 private:
  void set_state(State s);
  void fresh(Time now);  // a new negotiation: the layer's wants and the failure counts start over
  void give_up(const std::string& why);  // the peer answers but never agrees
  bool over_time(Time now) const;
  void irc(bool configure);
  void zrc(Time now);
  void start_timer(Time now) { timer_ = now + timing_.restart; }
  void scr(Time now);
  void str(Time now);
  void sta(std::uint8_t id);
  void tlu();
  void tld();
  void tlf();
  // Runs of actions the table repeats.
  void begin(Time now);                              // Closed or Starting: ask
  void restart_from_opened(Time now);                // Opened, a packet out of turn: ask again
  void terminate_from_opened(State next, Time now);  // Opened, we end it: Terminate
  void receive_request(std::uint8_t id, const std::uint8_t* p, std::size_t len, Time now);
  void receive_answer(std::uint8_t code, std::uint8_t id, const std::uint8_t* p, std::size_t len,
                      Time now);

  const char* name_;
  std::uint16_t protocol_;
  Layer& layer_;
  Send send_;
  Trace trace_;
  Timing timing_;
  State state_ = State::initial;
  int restart_count_ = 0;
  int failures_ = 0;
  int naks_received_ = 0;  // the peer's Naks and Rejects since it last acked our request
  int rejects_sent_ = 0;   // our Rejects since we last acked the peer's request
  std::optional<Time> started_;  // the negotiation's start; reset once opened
  bool heard_ = false;     // the peer answered in this negotiation
  std::optional<Time> timer_;
  std::uint8_t next_id_ = 1;
  Bytes last_request_;
  std::uint8_t req_id_ = 0;  // id of our outstanding Configure-Request
  std::uint8_t term_id_ = 0;
  bool req_outstanding_ = false;
  std::string close_reason_;
  std::string peer_reason_;
  bool by_peer_ = false;
  bool timed_out_ = false;
  std::string no_agreement_;
};

// Big-endian field access for the packet decoders.
inline std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t get32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}
inline void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// Walks a list of options (type, length, data), each at least 2 bytes and
// inside the list. False if the list is malformed; nothing is visited then.
bool for_each_option(const std::uint8_t* p, std::size_t len,
                     const std::function<void(std::uint8_t type, const std::uint8_t* opt,
                                              std::size_t opt_len)>& visit);

std::string dotted(std::uint32_t ip);  // host order

}  // namespace resident::ppp
