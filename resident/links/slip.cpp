// SLIP (RFC 1055) over a COM port the stack drives itself: bare IP packets,
// the codec's framing, and the address plan of a slirp-style dial-up
// server (the PC at 10.0.2.15, the server's host alias 10.0.2.2, its DNS
// at 10.0.2.3).
#include "links/slip.h"

#include <cstdio>

#include "isolation.h"
#include "links/cslip.h"
#include "links/frame.h"
#include "links/serial_port.h"
#include "links/slip_codec.h"
#include "stack_trace.h"

namespace resident::links {

namespace {


class SlipLink : public Link, private SerialPortHost {
 public:
  SlipLink(const Settings& s, LinkHost& host)
      : settings_(s), host_(host), decoder_(1500), cslip_(s.link.kind == "cslip") {
    plan_ = kSlirpPlan;
  }
  ~SlipLink() override {
    if (!port_) return;
    report_headers();
    out_.report(std::string(cslip_.on() ? "CSLIP on " : "SLIP on ") + port_->describe());
  }

  bool open(const PortOpener& opener, std::string* error) {
    port_ = opener(*this, error);
    if (port_) text_ = std::make_unique<ProviderText>("SLIP on " + port_->describe());
    return port_ != nullptr;
  }

  Framing framing() const override { return Framing::BareIp; }
  const AddressPlan& plan() const override { return plan_; }

  void send(const std::uint8_t* frame, std::size_t len) override {
    if (!out_.fits(2 * len + 2)) {  // each byte escaped at the most
      host_.tx_dropped(1);
      tracef("link: SLIP backlog full, a packet of %zu bytes dropped (%llu so far)", len,
             static_cast<unsigned long long>(out_.tx_dropped()));
      return;
    }
    vj::Type type;
    const std::vector<std::uint8_t>& packet = cslip_.outgoing(frame, len, &type);
    // The packet itself is in the interface's trace; this is how it went on the line.
    if (tracing() && cslip_.on()) tracef("slip: out %s", how(type, packet.size(), true).c_str());
    slip::encode(packet.data(), packet.size(), &out_.tail());
    out_.pump(*port_);
  }

  void drop_backlog() override {
    out_.clear();
    port_->drop_queue();  // a packet cut short: the next one's END ends it
  }
  bool output_drained() override { return out_.queued() == 0 && port_->drained(); }

  // The far side is a dial-up server's NAT: with isolation only its host
  // alias (the machine's loopback) and its DNS proxy are reached.
  bool isolation_allows(std::uint32_t dst_net, std::uint8_t proto,
                        std::uint16_t dport) const override {
    return slirp_isolation_allows(SlirpReach{}, dst_net, proto, dport);
  }

  std::string driver() const override {
    return cslip_.on() ? "CSLIP (RFC 1055, RFC 1144)" : "SLIP (RFC 1055)";
  }
  std::string describe() const override {
    std::string s = (cslip_.on() ? "CSLIP on " : "SLIP on ") + port_->describe();
    if (settings_.isolate) s += ", isolated";
    return s;
  }

 private:
  // The trace's note of how a packet went on the line while headers are
  // compressed, with the counts so far that way.
  std::string how(vj::Type t, std::size_t line_bytes, bool out) const {
    std::string s = "as it was";
    if (t != vj::Type::Ip) {
      const char* what = t == vj::Type::CompressedTcp ? "compressed" : "uncompressed (slot load)";
      s = std::string(what) + ": " + std::to_string(line_bytes) + " on the line";
    }
    return s + (out ? " (out so far: " + vj::sent_tally(cslip_.sent())
                    : " (in so far: " + vj::received_tally(cslip_.received())) +
           ")";
  }

  // Compressed headers: a call's in the trace when it ends, every call's
  // in one line on stderr when the link ends.
  std::string headers(const vj::Counters& sent, const vj::Counters& received) const {
    if (!vj::any(sent) && !vj::any(received)) return "";
    return "CSLIP on " + port_->describe() + ": TCP/IP headers out: " + vj::sent_tally(sent) +
           "; in: " + vj::received_tally(received);
  }
  void report_headers() const {
    std::string line = headers(cslip_.sent_in_all(), cslip_.received_in_all());
    if (line.empty()) return;
    tracef("link: %s", line.c_str());
    std::fprintf(stderr, "resident: %s\n", line.c_str());
  }

  // SerialPortHost, at the port's interrupt.
  void bytes_from_port(const std::uint8_t* p, std::size_t n) override {
    slip::DecoderCounters before = decoder_.counters();
    bool was_synced = decoder_.synced();
    if (text_->active()) text_->feed(p, n);
    decoder_.feed(p, n, [this](const std::uint8_t* pkt, std::size_t k) {
      text_->done();
      vj::Type type = k > 0 ? vj::slip_type(pkt[0]) : vj::Type::Ip;
      bool switched = false;
      if (!cslip_.incoming(pkt, k, &in_, &switched)) {
        if (tracing())
          tracef("slip: in a compressed packet of %zu bytes dropped (after a loss, or bad)", k);
        return;
      }
      if (switched) tracef("slip: the far end compresses TCP/IP headers: CSLIP from here on");
      if (tracing() && cslip_.on()) tracef("slip: in %s", how(type, k, false).c_str());
      host_.frame_from_link(in_.data(), in_.size());
    });
    const slip::DecoderCounters& now = decoder_.counters();
    // A frame lost to the line: the compressed ones after it wait for a
    // slot to be named or loaded again.
    if (now.bad_frames > before.bad_frames || now.oversize > before.oversize) cslip_.frame_lost();
    if (!tracing()) return;
    if (now.bad_frames > before.bad_frames || now.oversize > before.oversize)
      tracef("slip: in a broken or oversized frame dropped");
    if (now.noise_bytes > before.noise_bytes)
      tracef("slip: in %llu bytes of noise before a packet dropped",
             static_cast<unsigned long long>(now.noise_bytes - before.noise_bytes));
    if (!was_synced && decoder_.synced()) {
      tracef("slip: in %llu bytes of text before SLIP dropped%s",
             static_cast<unsigned long long>(now.text_bytes - text_at_sync_),
             now.after_text > before.after_text ? ", the packet at its end kept" : "");
      text_at_sync_ = now.text_bytes;
    }
  }
  void carrier_changed(bool up) override {
    if (up) return;
    std::fprintf(stderr, "resident: SLIP on %s: the line lost its carrier; the link is down\n",
                 port_->describe().c_str());
    // The call ended: what was queued for it and half a packet are gone,
    // and a new call starts with text again.
    if (tracing()) {
      std::string line = headers(cslip_.sent(), cslip_.received());
      if (!line.empty()) tracef("link: the call ended; %s", line.c_str());
    }
    out_.clear();
    decoder_.reset();
    cslip_.reset();
    host_.link_down();
  }
  void port_writable() override { out_.pump(*port_); }
  // Packets and a lost carrier reach the clients through the stack's loop.
  bool told_clients() override { return false; }

  Settings settings_;
  LinkHost& host_;
  AddressPlan plan_;
  slip::Decoder decoder_;
  Cslip cslip_;
  std::vector<std::uint8_t> in_;  // a received packet, its header rebuilt
  std::unique_ptr<SerialPort> port_;
  std::unique_ptr<ProviderText> text_;
  SerialBacklog out_;
  std::uint64_t text_at_sync_ = 0;  // the decoder's text count when it last synced
};

}  // namespace

std::unique_ptr<Link> make_slip(const Settings& s, LinkHost& host, const PortOpener& open,
                                std::string* error) {
  auto l = std::make_unique<SlipLink>(s, host);
  if (!l->open(open, error)) return nullptr;
  return l;
}

}  // namespace resident::links
