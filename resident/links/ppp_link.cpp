#include "links/ppp_link.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "links/frame.h"
#include "isolation.h"
#include "stack_trace.h"

namespace resident::links {

namespace {

// Packets the stack sends before the link is up go once it is.
constexpr std::size_t kHeldLimit = 32;

struct InEngine {
  explicit InEngine(bool& f) : flag(f) { flag = true; }
  ~InEngine() { flag = false; }
  InEngine(const InEngine&) = delete;
  InEngine& operator=(const InEngine&) = delete;
  bool& flag;
};

class PppLink : public Link, public SerialPortHost {
 public:
  PppLink(LinkHost& host, ppp::Config config, bool isolated)
      : host_(host),
        isolated_(isolated),
        has_login_(!config.user.empty() || !config.password.empty()),
        engine_(std::move(config),
                ppp::Events{[this](const std::uint8_t* p, std::size_t n) { line_out(p, n); },
                            [this](const std::uint8_t* p, std::size_t n) { ip_in(p, n); },
                            [this](const ppp::LinkInfo& i) { up(i); },
                            [this](ppp::Reason r, const std::string& why) { down(r, why); },
                            [](const std::string& line) { tracef("%s", line.c_str()); }}) {
    plan_ = kSlirpPlan;  // a dial-up service of the time shared slirp's plan
  }
  ~PppLink() override {
    closing_ = true;
    report_headers();
    out_.report("PPP on " + name_);
  }

  bool open(const PortOpener& opener, std::string* error) {
    port_ = opener(*this, error);
    if (!port_) return false;
    name_ = port_->describe();
    text_ = std::make_unique<ProviderText>("PPP on " + name_);
    if (port_->carrier()) begin();
    else tracef("ppp: %s has no carrier; negotiation waits for it", name_.c_str());
    return true;
  }

  Framing framing() const override { return Framing::BareIp; }
  const AddressPlan& plan() const override { return plan_; }

  void send(const std::uint8_t* f, std::size_t n) override {
    // From inside the engine's own events (the stack taking the assigned
    // address may reset a connection): held, and sent once it returns.
    if (in_engine_ && engine_.ip_up()) {
      if (held_.size() < kHeldLimit) held_.emplace_back(f, f + n);
      release_ = true;
    } else if (engine_.ip_up()) {
      release_held();
      if (tracing() && vj_.out) {
        vj::Counters before = engine_.counters().vj_out;
        std::size_t queued = out_.queued();
        engine_.send_ip(f, n, ppp::Clock::now());
        trace_vj(true, before, n, out_.queued() - queued);
      } else {
        engine_.send_ip(f, n, ppp::Clock::now());
      }
      flush();
    } else if (!ended_ && held_.size() < kHeldLimit) {
      held_.emplace_back(f, f + n);
    }
  }

  void run_timers() override {
    {
      InEngine in(in_engine_);
      engine_.tick(ppp::Clock::now());
    }
    release_held();
    flush();
  }
  std::int64_t next_timer_ms() const override {
    auto d = engine_.deadline();
    if (!d) return -1;
    return ms_until(ppp::Clock::now(), *d);
  }

  // As for SLIP: the far side is a dial-up server's NAT, so with isolation
  // only its own address (its host alias) and its DNS proxy are reached.
  bool isolation_allows(std::uint32_t dst_net, std::uint8_t proto,
                        std::uint16_t dport) const override {
    SlirpReach reach;
    reach.peer = peer_;
    return slirp_isolation_allows(reach, dst_net, proto, dport);
  }

  std::uint32_t assigned_ip() const override { return assigned_; }
  void address_requested(std::uint32_t ip) override { engine_.request_address(ip); }
  void address_changed(std::uint32_t ip) override { engine_.request_address(ip); }

  void stop() override {
    if (engine_.phase() == ppp::Phase::dead) return;
    {
      InEngine in(in_engine_);
      engine_.stop(ppp::Clock::now());
    }
    flush();
  }
  bool stopped() const override { return engine_.phase() == ppp::Phase::dead; }
  void drop_backlog() override {
    out_.clear();
    if (port_) port_->drop_queue();  // a frame cut short: the next one's flag ends it
  }
  bool output_drained() override { return out_.queued() == 0 && (!port_ || port_->drained()); }

  std::string driver() const override { return "PPP (RFC 1661)"; }
  std::string describe() const override {
    return "PPP on " + name_ + (isolated_ ? ", isolated" : "");
  }

  // SerialPortHost
  void bytes_from_port(const std::uint8_t* p, std::size_t n) override {
    if (text_ && text_->active()) {
      const std::uint8_t* flag = std::find(p, p + n, std::uint8_t(0x7E));
      text_->feed(p, std::size_t(flag - p));
      if (flag != p + n) text_->done();  // frames from here on
    }
    {
      InEngine in(in_engine_);
      engine_.line_in(p, n, ppp::Clock::now());
    }
    count_faults();
    release_held();
    flush();
  }
  void carrier_changed(bool up) override {
    if (up) {
      begin();
    } else {
      InEngine in(in_engine_);
      engine_.carrier_lost(ppp::Clock::now());
      out_.clear();
    }
    host_.wake();
  }
  void port_writable() override { flush(); }
  // Packets reach the clients through the stack's loop; the link going up
  // or down tells them at once (the PPP event).
  bool told_clients() override {
    bool told = told_;
    told_ = false;
    return told;
  }

 private:
  void begin() {
    ended_ = false;
    tracef("ppp: %s: starting LCP", name_.c_str());
    {
      InEngine in(in_engine_);
      engine_.start(ppp::Clock::now());
    }
    flush();
    host_.wake();  // the engine's restart timer is the loop's now
  }

  void ip_in(const std::uint8_t* p, std::size_t n) {
    if (tracing() && vj_.in) trace_vj(false, vj_.seen_in, n, 0);
    host_.frame_from_link(p, n);
  }

  // A packet that went through header compression, with the counts so
  // far, in PC_TRACE=stack. `line_bytes`: its frame on the line, sent only.
  void trace_vj(bool out, const vj::Counters& before, std::size_t bytes, std::size_t line_bytes) {
    ppp::Counters c = engine_.counters();
    const vj::Counters& now = out ? c.vj_out : c.vj_in;
    const char* how = now.compressed > before.compressed       ? "TCP header compressed"
                      : now.uncompressed > before.uncompressed ? "TCP header uncompressed (slot load)"
                                                               : "as it was";
    std::string on_line = out ? ", " + std::to_string(line_bytes) + " on the line" : "";
    tracef("ppp: %s %zu bytes, %s%s (%s so far: %s)", out ? "out" : "in", bytes, how,
           on_line.c_str(), out ? "out" : "in",
           (out ? vj::sent_tally(now) : vj::received_tally(now)).c_str());
    if (!out) vj_.seen_in = now;
  }

  // Compressed headers: a call's in the trace when its link goes down,
  // every call's in one line on stderr when the link ends.
  std::string headers(const vj::Counters& out, const vj::Counters& in) const {
    if (!vj::any(out) && !vj::any(in)) return "";
    return "PPP on " + name_ + ": TCP/IP headers out: " + vj::sent_tally(out) +
           "; in: " + vj::received_tally(in);
  }
  void report_headers() const {
    ppp::Counters c = engine_.counters();
    std::string line = headers(c.vj_out_in_all, c.vj_in_in_all);
    if (line.empty()) return;
    tracef("link: %s", line.c_str());
    std::fprintf(stderr, "resident: %s\n", line.c_str());
  }

  void line_out(const std::uint8_t* p, std::size_t n) {
    if (!out_.fits(n)) {
      host_.tx_dropped(1);
      tracef("ppp: send backlog full, a frame of %zu bytes dropped (%llu so far)", n,
             static_cast<unsigned long long>(out_.tx_dropped()));
      return;
    }
    out_.tail().insert(out_.tail().end(), p, p + n);
  }

  void flush() {
    if (port_) out_.pump(*port_);
  }

  // The frame counters as the engine's deframer counts them, into the
  // stack's: bytes outside frames are no frame and count nowhere there.
  void count_faults() {
    ppp::Counters c = engine_.counters();
    const ppp::FrameCounters& f = c.frames;
    auto delta = [](std::uint64_t now, std::uint64_t& seen) {
      std::uint32_t d = std::uint32_t(now - seen);
      seen = now;
      return d;
    };
    if (std::uint32_t d = delta(f.fcs_errors, seen_.fcs)) host_.rx_fault(RxFault::Crc, d);
    if (std::uint32_t d = delta(f.runts, seen_.runts)) host_.rx_fault(RxFault::Runt, d);
    std::uint64_t framing = f.aborts + f.oversize + c.bad_header;
    if (std::uint32_t d = delta(framing, seen_.framing)) host_.rx_fault(RxFault::Framing, d);
  }

  void up(const ppp::LinkInfo& i) {
    vj_.out = i.vj_out;
    vj_.in = i.vj_in;
    vj_.seen_in = vj::Counters{};
    assigned_ = i.our_ip;
    peer_ = i.peer_ip;
    NetworkUp u;
    u.ip = i.our_ip;
    u.peer = i.peer_ip;
    u.dns1 = i.dns1;
    u.dns2 = i.dns2;
    u.mtu = i.peer_mru;
    told_ = true;
    host_.network_up(u);
    release_ = true;  // after the engine's turn: its events must not call back into it
  }

  // Held packets from another address would be answered to nowhere.
  void release_held() {
    if (!release_) return;
    release_ = false;
    std::size_t sent = 0;
    for (const auto& pkt : held_) {
      std::uint32_t src = pkt.size() >= 20 ? frame::be32(pkt.data() + 12) : 0;
      if (src == assigned_ && engine_.send_ip(pkt.data(), pkt.size(), ppp::Clock::now())) ++sent;
    }
    if (!held_.empty())
      tracef("ppp: %zu packet(s) sent while the link came up go now, %zu dropped", sent,
             held_.size() - sent);
    held_.clear();
  }

  void down(ppp::Reason r, const std::string& why) {
    if (tracing()) {
      ppp::Counters c = engine_.counters();
      std::string line = headers(c.vj_out, c.vj_in);
      if (!line.empty()) tracef("link: the link went down; %s", line.c_str());
    }
    vj_.out = vj_.in = false;
    assigned_ = peer_ = 0;
    held_.clear();
    release_ = false;
    ended_ = true;
    if (closing_) return;
    switch (r) {
      case ppp::Reason::lost_carrier:
      case ppp::Reason::no_answer:
      case ppp::Reason::auth_refused:
      case ppp::Reason::negotiation_failed:
      case ppp::Reason::keepalive_failed:
        std::fprintf(stderr, "resident: PPP on %s: %s (%s); the link is down%s\n", name_.c_str(),
                     why.c_str(), ppp::reason_name(r),
                     r == ppp::Reason::auth_refused && !has_login_
                         ? "; PC_PPP_USER and PC_PPP_PASSWORD give a PAP login"
                         : "");
        break;
      default: break;
    }
    told_ = true;
    host_.network_down(std::int16_t(r), why);
  }

  LinkHost& host_;
  bool isolated_;
  bool has_login_;
  ppp::Engine engine_;
  std::unique_ptr<SerialPort> port_;
  std::unique_ptr<ProviderText> text_;
  AddressPlan plan_;
  std::string name_ = "the serial port";
  SerialBacklog out_;
  std::vector<std::vector<std::uint8_t>> held_;
  std::uint32_t assigned_ = 0, peer_ = 0;
  bool closing_ = false;
  // The link went down and waits for the next carrier: nothing is held
  // for it. Until then (the carrier still to come, LCP and IPCP under way)
  // the stack's first packets wait in held_.
  bool ended_ = false;
  bool release_ = false;    // the link came up: held_ goes
  bool in_engine_ = false;  // inside a call into the engine (its events run)
  bool told_ = false;       // the clients heard of the link (told_clients)
  struct {
    std::uint64_t fcs = 0, runts = 0, framing = 0;
  } seen_;
  // Header compression on this call: agreed each way, said when it ends.
  struct {
    bool out = false, in = false;
    vj::Counters seen_in;  // the decompressor's counts at the last packet in
  } vj_;
};

}  // namespace

std::unique_ptr<Link> make_ppp(const Settings& s, LinkHost& host, const PortOpener& open,
                               std::string* error,
                               const std::function<void(ppp::Config&)>& tune) {
  ppp::Config c;
  c.our_ip = kSlirpPlan.guest;
  c.default_peer_ip = kSlirpPlan.gateway;
  c.user = s.ppp_user;
  c.password = s.ppp_password;
  c.vj = s.ppp_vj;
  if (tune) tune(c);
  std::string why = ppp::check_config(c);
  if (!why.empty()) {
    *error = why;
    return nullptr;
  }
  auto link = std::make_unique<PppLink>(host, std::move(c), s.isolate);
  if (!link->open(open, error)) return nullptr;
  return link;
}

}  // namespace resident::links
