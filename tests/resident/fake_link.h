// A link whose far side the test plays (as tests/uart/fake_line.h is for
// serial lines): it records every frame the stack sends, lets the test put
// frames on the wire, and may answer a frame while it is being sent, as
// slirp answers ARP. The stack is built over it through resident::Parts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <arpa/inet.h>

#include "link.h"
#include "machine.h"

namespace rt {

using Bytes = std::vector<std::uint8_t>;

class FakeWire {
 public:
  explicit FakeWire(resident::Framing framing) : framing_(framing) {
    plan_.network = 0x0A000200;
    plan_.mask = 0xFFFFFF00;
    plan_.gateway = 0x0A000202;
    plan_.dns = 0x0A000203;
    plan_.guest = 0x0A00020F;
  }

  // Parts::link for a stack on this wire.
  resident::LinkMaker maker();

  // The far side sends a frame (takes the CPU, as a link's thread would).
  void inject(const Bytes& frame) {
    pc::Cpu& cpu = pc::machine().cpu();
    bool was = cpu.save_and_cli();
    host()->frame_from_link(frame.data(), frame.size());
    cpu.restore(was);
  }
  // Frames sent so far; waits until there are at least n (false on time-out).
  std::vector<Bytes> sent() {
    std::lock_guard<std::mutex> g(m_);
    return sent_;
  }
  bool wait_sent(std::size_t n, std::chrono::milliseconds t = std::chrono::seconds(5)) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, t, [&] { return sent_.size() >= n; });
  }
  // Called inside send(), under the CPU: may answer at once through host().
  void on_send(std::function<void(const Bytes&)> f) { answer_ = std::move(f); }
  // Isolation policy of the link, when the settings ask for isolation.
  void isolation(std::function<bool(std::uint32_t, std::uint8_t, std::uint16_t)> f) {
    policy_ = std::move(f);
  }
  resident::LinkHost* host() { return host_; }
  resident::Framing framing() const { return framing_; }

 private:
  class Link;
  friend class Link;
  resident::Framing framing_;
  resident::AddressPlan plan_;
  resident::LinkHost* host_ = nullptr;
  std::function<void(const Bytes&)> answer_;
  std::function<bool(std::uint32_t, std::uint8_t, std::uint16_t)> policy_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Bytes> sent_;
};

class FakeWire::Link : public resident::Link {
 public:
  explicit Link(FakeWire& w) : w_(w) {}
  ~Link() override { w_.host_ = nullptr; }
  resident::Framing framing() const override { return w_.framing_; }
  const resident::AddressPlan& plan() const override { return w_.plan_; }
  void send(const std::uint8_t* f, std::size_t n) override {
    Bytes b(f, f + n);
    {
      std::lock_guard<std::mutex> g(w_.m_);
      w_.sent_.push_back(b);
    }
    w_.cv_.notify_all();
    if (w_.answer_) w_.answer_(b);
  }
  bool isolation_allows(std::uint32_t dst, std::uint8_t proto, std::uint16_t port) const override {
    return w_.policy_ ? w_.policy_(dst, proto, port) : true;
  }
  std::string driver() const override { return "fake"; }
  std::string describe() const override { return "a test's wire"; }

 private:
  FakeWire& w_;
};

inline resident::LinkMaker FakeWire::maker() {
  return [this](const resident::Settings&, resident::LinkHost& host, std::string*) {
    host_ = &host;
    return std::unique_ptr<resident::Link>(new Link(*this));
  };
}

// Four bytes of a record from a host-order address.
inline void store_ip_host(std::uint8_t* p, std::uint32_t host_order) {
  std::uint32_t n = htonl(host_order);
  std::memcpy(p, &n, 4);
}

// Packets to put on a fake wire: IPv4 with correct checksums.
namespace pkt {

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = std::uint8_t(v >> 8);
  b[at + 1] = std::uint8_t(v);
}
inline std::uint16_t get16(const Bytes& b, std::size_t at) {
  return std::uint16_t(b[at] << 8 | b[at + 1]);
}
inline std::uint16_t checksum(const std::uint8_t* p, std::size_t n, std::uint32_t sum = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += std::uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return std::uint16_t(~sum);
}

// An IPv4 packet, addresses host order.
inline Bytes ipv4(std::uint8_t proto, std::uint32_t src, std::uint32_t dst, const Bytes& body) {
  Bytes p(20 + body.size());
  p[0] = 0x45;
  put16(p, 2, std::uint16_t(p.size()));
  p[8] = 64;
  p[9] = proto;
  for (int i = 0; i < 4; ++i) {
    p[12 + i] = std::uint8_t(src >> (24 - 8 * i));
    p[16 + i] = std::uint8_t(dst >> (24 - 8 * i));
  }
  put16(p, 10, checksum(p.data(), 20));
  std::copy(body.begin(), body.end(), p.begin() + 20);
  return p;
}

inline Bytes echo_request(std::uint16_t id, std::uint16_t seq, const std::string& data) {
  Bytes m(8 + data.size());
  m[0] = 8;
  put16(m, 4, id);
  put16(m, 6, seq);
  std::copy(data.begin(), data.end(), m.begin() + 8);
  put16(m, 2, checksum(m.data(), m.size()));
  return m;
}

inline Bytes udp(std::uint32_t src, std::uint32_t dst, std::uint16_t sport, std::uint16_t dport,
                 const std::string& data) {
  Bytes u(8 + data.size());
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, std::uint16_t(u.size()));
  std::copy(data.begin(), data.end(), u.begin() + 8);
  // the pseudo-header's sum, then the datagram's
  std::uint32_t sum = (src >> 16) + (src & 0xFFFF) + (dst >> 16) + (dst & 0xFFFF) + 17 +
                      std::uint32_t(u.size());
  std::uint16_t c = checksum(u.data(), u.size(), sum);
  put16(u, 6, c == 0 ? 0xFFFF : c);
  return ipv4(17, src, dst, u);
}

// An Ethernet II frame around a payload.
inline Bytes ethernet(const std::uint8_t dst[6], const std::uint8_t src[6], std::uint16_t type,
                      const Bytes& payload) {
  Bytes f(14 + payload.size());
  std::copy(dst, dst + 6, f.begin());
  std::copy(src, src + 6, f.begin() + 6);
  put16(f, 12, type);
  std::copy(payload.begin(), payload.end(), f.begin() + 14);
  return f;
}

// The ARP reply to an ARP request frame, from `mac`.
inline Bytes arp_reply(const Bytes& request, const std::uint8_t mac[6]) {
  Bytes a(request.begin() + 14, request.begin() + 14 + 28);
  a[7] = 2;  // reply
  Bytes target(a.begin() + 24, a.begin() + 28);
  std::copy(a.begin() + 8, a.begin() + 18, a.begin() + 18);  // sender becomes target
  std::copy(mac, mac + 6, a.begin() + 8);
  std::copy(target.begin(), target.end(), a.begin() + 14);
  return ethernet(request.data() + 6, mac, 0x0806, a);
}

}  // namespace pkt

}  // namespace rt
