// The PPP engine's receive side: the frame parser and the LCP, IPCP and PAP
// decoders behind it. Input: one flags byte, then
//   flags bit 0 clear: bytes as they come from the line;
//   flags bit 0 set:   records (protocol: 2 bytes, length: 1 byte, packet),
//                      each framed here with a good FCS, so the decoders
//                      see them.
// Bit 1 gives the engine a PAP user; bit 2 makes a peer that acks every
// Configure-Request the engine sends, so the network phase is reached;
// bit 3 runs the timers between records.
#include <cstdint>
#include <deque>

#include "engine.h"

using namespace resident::ppp;

namespace {

struct AckingPeer {
  Deframer deframer{4000, [this](const std::uint8_t* p, std::size_t n) { frame(p, n); }};
  std::deque<Bytes> replies;
  void frame(const std::uint8_t* p, std::size_t n) {
    std::size_t i = (n >= 2 && p[0] == 0xFF && p[1] == 0x03) ? 2 : 0;
    if (n < i + 2) return;
    std::uint16_t proto = (p[i] & 1) ? p[i] : get16(p + i);
    i += (p[i] & 1) ? 1 : 2;
    if ((proto != kProtoLcp && proto != kProtoIpcp) || n < i + 4 || p[i] != kConfReq) return;
    Bytes c{0xFF, 0x03, std::uint8_t(proto >> 8), std::uint8_t(proto)};
    c.insert(c.end(), p + i, p + n);
    c[4] = kConfAck;
    Bytes out;
    encode_frame(c.data(), c.size(), kAccmAll, out);
    replies.push_back(out);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::uint8_t flags = data[0];
  ++data, --size;
  Config c;
  c.seed = 7;
  c.our_ip = 0x0A00020F;
  if (flags & 2) c.user = "user", c.password = "password";
  AckingPeer peer;
  bool acking = flags & 4;
  std::size_t ip_bytes = 0;
  Engine e(c, Events{[&](const std::uint8_t* p, std::size_t n) {
                       if (acking) peer.deframer.input(p, n);
                     },
                     [&](const std::uint8_t* p, std::size_t n) {
                       if (n > 0 && p[n - 1] == 0x5A) ++ip_bytes;  // touches every byte it is given
                       ip_bytes += n;
                     },
                     nullptr, nullptr, nullptr});
  Time now = Time{} + std::chrono::hours(1);
  e.start(now);
  auto answer = [&] {
    for (int i = 0; i < 8 && !peer.replies.empty(); ++i) {
      Bytes r = peer.replies.front();
      peer.replies.pop_front();
      e.line_in(r.data(), r.size(), now);
    }
    peer.replies.clear();
  };
  answer();
  if (!(flags & 1)) {
    e.line_in(data, size, now);
    answer();
  } else {
    while (size >= 3) {
      std::uint16_t proto = get16(data);
      std::size_t n = data[2];
      data += 3, size -= 3;
      if (n > size) n = size;
      Bytes content{0xFF, 0x03, std::uint8_t(proto >> 8), std::uint8_t(proto)};
      content.insert(content.end(), data, data + n);
      data += n, size -= n;
      Bytes line;
      encode_frame(content.data(), content.size(), flags & 0x10 ? 0u : kAccmAll, line);
      e.line_in(line.data(), line.size(), now);
      answer();
      if (flags & 8) {
        now += std::chrono::seconds(4);
        e.tick(now);
        answer();
      }
    }
  }
  std::uint8_t ip[] = {0x45, 0, 0, 20};
  e.send_ip(ip, sizeof ip, now);
  e.tick(now + std::chrono::minutes(5));
  e.stop(now);
  return 0;
}
