// A scripted PPP peer for the engine's tests: it decodes what the engine
// puts on the line into packets and frames packets of its own for it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "engine.h"

namespace ppp_test {

using namespace resident::ppp;
using namespace std::chrono_literals;

struct Packet {
  std::uint16_t protocol = 0;
  Bytes data;  // code, id, length, options/data (or the IP packet)
  bool compressed_ac = false, compressed_proto = false;
  std::uint8_t code() const { return data.size() > 0 ? data[0] : 0; }
  std::uint8_t id() const { return data.size() > 1 ? data[1] : 0; }
  Bytes body() const { return data.size() >= 4 ? Bytes(data.begin() + 4, data.end()) : Bytes(); }
};

inline Bytes opt(std::uint8_t type, std::initializer_list<std::uint8_t> v = {}) {
  Bytes o{type, static_cast<std::uint8_t>(v.size() + 2)};
  o.insert(o.end(), v);
  return o;
}
inline Bytes opt32(std::uint8_t type, std::uint32_t v) {
  return opt(type, {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8), std::uint8_t(v)});
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
inline Bytes control(std::uint8_t code, std::uint8_t id, const Bytes& body) {
  Bytes p{code, id, 0, 0};
  p.reserve(4 + body.size());  // GCC 12 at -O3 misreads the growth
  p.insert(p.end(), body.begin(), body.end());
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  return p;
}
// Address/control, protocol, packet: a whole frame on the line, every
// control byte escaped.
inline Bytes frame(std::uint16_t protocol, const Bytes& packet) {
  Bytes c{0xFF, 0x03, std::uint8_t(protocol >> 8), std::uint8_t(protocol)};
  c.insert(c.end(), packet.begin(), packet.end());
  Bytes out;
  encode_frame(c.data(), c.size(), kAccmAll, out);
  return out;
}

inline constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d);
}

// The engine under test with everything it says recorded.
class Harness {
 public:
  explicit Harness(Config c = Config{})
      : engine(with_seed(c), Events{
                   [this](const std::uint8_t* p, std::size_t n) {
                     line.insert(line.end(), p, p + n);
                     deframer.input(p, n);
                   },
                   [this](const std::uint8_t* p, std::size_t n) { ip_in.emplace_back(p, p + n); },
                   [this](const LinkInfo& i) { ups.push_back(i); },
                   [this](Reason r, const std::string& s) { downs.push_back({r, s}); },
                   [this](const std::string& s) { traces.push_back(s); }}) {
    deframer.set_accm(0);  // the engine sends control bytes bare once the map allows it
  }

  static Config with_seed(Config c) {
    if (c.seed == 0) c.seed = 12345;
    return c;
  }

  void start() { engine.start(now); }
  void feed(const Bytes& line_bytes) { engine.line_in(line_bytes.data(), line_bytes.size(), now); }
  void send(std::uint16_t protocol, const Bytes& packet) { feed(frame(protocol, packet)); }
  void lcp(std::uint8_t code, std::uint8_t id, const Bytes& body) { send(kProtoLcp, control(code, id, body)); }
  void ipcp(std::uint8_t code, std::uint8_t id, const Bytes& body) { send(kProtoIpcp, control(code, id, body)); }
  void advance(std::chrono::milliseconds d) {
    now += d;
    engine.tick(now);
  }
  // Runs the clock to the engine's next deadline; false if it has none.
  bool to_deadline() {
    auto d = engine.deadline();
    if (!d) return false;
    now = *d;
    engine.tick(now);
    return true;
  }

  // The next packet the engine sent, of this protocol (others before it are
  // skipped); fails the test if there is none.
  Packet expect(std::uint16_t protocol, std::uint8_t code = 0) {
    while (!packets.empty()) {
      Packet p = packets.front();
      packets.pop_front();
      if (p.protocol == protocol && (code == 0 || p.code() == code)) return p;
    }
    ADD_FAILURE() << "no packet of protocol 0x" << std::hex << protocol << " code " << int(code);
    return Packet{};
  }
  bool none_of(std::uint16_t protocol) const {
    for (auto& p : packets)
      if (p.protocol == protocol) return false;
    return true;
  }

  // Both LCP directions agreed: ours as the engine asked, the peer's options.
  void open_lcp(const Bytes& peer_options = {}) {
    start();
    Packet req = expect(kProtoLcp, kConfReq);
    lcp(kConfAck, req.id(), req.body());
    lcp(kConfReq, 1, peer_options);
    Packet ack = expect(kProtoLcp, kConfAck);
    ASSERT_EQ(ack.body(), peer_options);
    ASSERT_EQ(engine.lcp_state(), State::opened);
  }
  // IPCP: the peer assigns our address and DNS, and has its own address.
  void open_ipcp(std::uint32_t ours = ip(10, 0, 2, 15), std::uint32_t peer = ip(10, 0, 2, 2)) {
    std::size_t before = ups.size();
    Packet req = expect(kProtoIpcp, kConfReq);
    ipcp(kConfNak, req.id(), cat({opt32(3, ours), opt32(129, ip(10, 0, 2, 3))}));
    req = expect(kProtoIpcp, kConfReq);
    ipcp(kConfAck, req.id(), req.body());
    ipcp(kConfReq, 1, opt32(3, peer));
    expect(kProtoIpcp, kConfAck);
    ASSERT_EQ(ups.size(), before + 1);
  }

  Time now = Time{} + std::chrono::hours(1);
  Bytes line;
  std::deque<Packet> packets;
  std::vector<Bytes> ip_in;
  std::vector<LinkInfo> ups;
  std::vector<std::pair<Reason, std::string>> downs;
  std::vector<std::string> traces;
  Deframer deframer{4000, [this](const std::uint8_t* p, std::size_t n) { decode(p, n); }};
  Engine engine;

 private:
  void decode(const std::uint8_t* p, std::size_t n) {
    Packet k;
    std::size_t i = 0;
    if (n >= 2 && p[0] == 0xFF && p[1] == 0x03) i = 2;
    else k.compressed_ac = true;
    if (i < n && (p[i] & 1)) {
      k.protocol = p[i++];
      k.compressed_proto = true;
    } else if (i + 1 < n) {
      k.protocol = get16(p + i);
      i += 2;
    }
    k.data.assign(p + i, p + n);
    packets.push_back(k);
  }
};

}  // namespace ppp_test
