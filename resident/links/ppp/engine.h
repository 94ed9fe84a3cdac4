// A PPP link over an asynchronous serial line: framing (RFC 1662), LCP
// (RFC 1661), PAP as the side that authenticates itself (RFC 1334), IPCP
// with DNS addresses (RFC 1332, RFC 1877). Bytes from the line go in, bytes
// for the line and IP packets come out through the Events; time is given by
// the caller (no sleeping, no threads). Not thread-safe: one caller at a
// time, and the Events must not call back into the engine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "framing.h"
#include "fsm.h"
#include "../vj.h"

namespace resident::ppp {

inline constexpr std::uint16_t kProtoIp = 0x0021;
inline constexpr std::uint16_t kProtoIpcp = 0x8021;
inline constexpr std::uint16_t kProtoVjCompressed = 0x002D;    // RFC 1144 over PPP
inline constexpr std::uint16_t kProtoVjUncompressed = 0x002F;
inline constexpr std::uint16_t kProtoLcp = 0xC021;
inline constexpr std::uint16_t kProtoPap = 0xC023;
inline constexpr std::uint16_t kProtoChap = 0xC223;

struct Config {
  std::uint32_t our_ip = 0;                   // the address we ask for (host order); 0: any
  std::uint32_t default_peer_ip = 0x0A000202;  // given to a peer with no address of its own
  std::uint16_t mru = 1500;
  std::string user, password;                 // for PAP, when the peer asks; never traced
  Timing timing;
  std::chrono::milliseconds echo_interval{10000};  // keep-alive; 0: none
  int echo_failures = 3;                      // unanswered Echo-Requests that end the link
  std::uint32_t seed = 0;                     // for magic numbers; 0: a random one
  bool vj = true;                             // ask for and accept VJ header compression
};

// "" or why the settings cannot work (for the caller to say before it starts).
std::string check_config(const Config& c);

// Why a link went down; the values are the PPP event's proposed status codes.
enum class Reason : std::uint8_t {
  closed = 1,             // we ended it (stop())
  peer_terminated = 2,    // the peer sent Terminate-Request
  lost_carrier = 3,       // the line went away (carrier_lost())
  keepalive_failed = 4,   // Echo-Requests went unanswered
  no_answer = 5,          // the peer never completed LCP (or PAP) within the bound
  auth_refused = 6,       // the peer wants an authentication we lack, or refused ours
  negotiation_failed = 7  // looped-back line, IPCP refused or gave no address
};
const char* reason_name(Reason r);

struct LinkInfo {  // addresses in host order; 0 when not known
  std::uint32_t our_ip = 0, peer_ip = 0, dns1 = 0, dns2 = 0;
  std::uint16_t peer_mru = 1500;
  bool vj_out = false, vj_in = false;  // VJ compressed headers agreed each way
};

struct Events {
  std::function<void(const std::uint8_t*, std::size_t)> line_out;  // bytes for the line
  std::function<void(const std::uint8_t*, std::size_t)> ip_in;     // an IP packet from the peer
  std::function<void(const LinkInfo&)> up;                         // IPCP opened
  std::function<void(Reason, const std::string&)> down;            // once per start()
  std::function<void(const std::string&)> trace;                   // one line, no newline
};

struct Counters {
  FrameCounters frames;
  std::uint64_t frames_out = 0;
  std::uint64_t bad_header = 0;       // address/control or protocol field malformed
  std::uint64_t discarded = 0;        // good frames for a protocol not (yet) open
  std::uint64_t protocol_rejects = 0; // unknown protocols answered with Protocol-Reject
  std::uint64_t ip_in = 0, ip_out = 0;
  std::uint64_t ip_dropped = 0;       // send_ip refused (link not up, too long)
  vj::Counters vj_out, vj_in;         // header compression, when IPCP agreed it
  vj::Counters vj_out_in_all, vj_in_in_all;  // the same over every IPCP opening so far
};

enum class Phase : std::uint8_t { dead, establish, authenticate, network, terminate };
const char* phase_name(Phase p);

class Lcp;
class Ipcp;
class Pap;

class Engine {
 public:
  Engine(Config config, Events events);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void start(Time now);        // the line is up: negotiate
  void stop(Time now);         // end the link with a Terminate exchange
  void carrier_lost(Time now); // the line is gone
  void line_in(const std::uint8_t* p, std::size_t len, Time now);
  bool send_ip(const std::uint8_t* p, std::size_t len, Time now);  // false: not sent
  void tick(Time now);         // runs the timers due by now
  std::optional<Time> deadline() const;  // when tick() next has work

  // The address IPCP asks for from its next negotiation on (host order).
  void request_address(std::uint32_t ip) { config_.our_ip = ip; }

  Phase phase() const { return phase_; }
  bool ip_up() const;
  LinkInfo info() const;
  Counters counters() const;
  State lcp_state() const;
  State ipcp_state() const;

  // For the layers.
  Fsm automaton(const char* name, std::uint16_t protocol, Fsm::Layer& layer);  // sends and traces here
  void send_packet(std::uint16_t protocol, const Bytes& packet);
  void trace(const std::string& line) {
    if (events_.trace) events_.trace(line);
  }
  void fail(Reason r, const std::string& why);  // ends the link after the current input
  std::uint32_t random32();
  const Config& config() const { return config_; }
  void lcp_up();
  void lcp_down();
  void lcp_finished();
  void ipcp_up();
  void ipcp_down();
  void ipcp_finished();
  void auth_done();
  void echo_reply() { echo_pending_ = 0; }
  void protocol_rejected(std::uint16_t protocol);

 private:
  void frame_in(const std::uint8_t* p, std::size_t len);
  void settle(Time now);
  void end(Reason r, const std::string& why);
  void reject_protocol(std::uint16_t protocol, const std::uint8_t* p, std::size_t len);
  void set_phase(Phase p);

  Config config_;
  Events events_;
  std::mt19937 rng_;
  Counters counters_;
  Deframer deframer_;
  std::unique_ptr<Lcp> lcp_;
  std::unique_ptr<Ipcp> ipcp_;
  std::unique_ptr<Pap> pap_;
  Phase phase_ = Phase::dead;
  Time now_{};
  bool session_ = false;        // started and not yet reported down
  bool line_up_ = false;
  std::optional<Reason> fail_reason_;
  std::string fail_text_;
  bool lcp_finished_ = false, ipcp_finished_ = false, ipcp_went_down_ = false;
  bool ip_announced_ = false;
  // transmit side as LCP agreed it
  std::uint32_t tx_accm_ = kAccmAll;
  bool tx_pfc_ = false, tx_acfc_ = false;
  std::uint16_t peer_mru_ = 1500;
  // keep-alive
  std::optional<Time> echo_at_;
  int echo_pending_ = 0;
  std::uint8_t echo_id_ = 0;
  // VJ header compression each way, as IPCP agreed it
  std::unique_ptr<vj::Compressor> vj_tx_;
  std::unique_ptr<vj::Decompressor> vj_rx_;
  vj::Counters vj_done_out_, vj_done_in_;  // of the compressors before these
};

}  // namespace resident::ppp
