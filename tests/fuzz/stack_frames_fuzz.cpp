// Frames from the wire into the resident stack: lwIP and the stack's
// receive dispatch (TCP to a listener, UDP to registered ports, ping,
// ARP), the resolver's answers and BOOTP answers, over an Ethernet link
// the target plays. A client listens on TCP port 7, has UDP ports 68 and
// 5000 and one lookup under way for every input.
//
// Input: records, each kind (1 byte), length (2, little-endian), body:
//   0 the body is the frame
//   1 IPv4 from the gateway 10.0.2.2: protocol, then the payload
//   2 UDP from the gateway: source port, destination port, then the data
//   3 TCP from the gateway to port 7: flags, source port, sequence (4),
//     then the data; it acknowledges the stack's SYN-ACK to that port
//   4 a DNS answer from 10.0.2.3 to the port of the stack's last query,
//     its id made the query's
//   5 a BOOTP reply from 10.0.2.2 port 67, broadcast to port 68
//   6 ICMP from the gateway, its checksum made good
//   7 ARP: operation, sender's and target's last address byte (10.0.2.x),
//     the sender's hardware address
// Every frame but the first kind's has good checksums. After each record
// an ARP request from an address only the target uses is sent, and its
// answer awaited: the frames sent before it are the stack's response.
//
// What the stack sends must carry good checksums, and it must not answer
// an answer: no ICMP for an ICMP message that is no echo request, no
// reset for a reset, no error for a datagram to a broadcast, at most one
// echo reply per request, no DNS answer out, at most one DNS event for
// the lookup. An answer that does not come is a hang.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "client.h"
#include "eth_frames.h"
#include "fake_link.h"
#include "machine.h"
#include "parts.h"
#include "resident/settings.h"
#include "resident/stack.h"

namespace {

using eth::Frame;
using namespace std::chrono_literals;

constexpr eth::Mac kPeerMac{0x52, 0x55, 0x0a, 0x00, 0x02, 0x02};
constexpr eth::Mac kStackMac{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};
constexpr eth::Ip4 kPeer{10, 0, 2, 2}, kDns{10, 0, 2, 3}, kStack{10, 0, 2, 15};
constexpr eth::Ip4 kMarkerIp{10, 0, 2, 251};  // the marker's alone
constexpr std::uint16_t kListenPort = 7, kUdpPorts[] = {68, 5000};

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "stack_frames fuzz: %s\n", what);
  std::abort();
}

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return std::uint32_t(be16(p)) << 16 | be16(p + 2);
}

// An IPv4 packet in a frame, read on its own terms.
struct Packet {
  bool ok = false;
  std::uint8_t proto = 0;
  eth::Ip4 src{}, dst{};
  const std::uint8_t* ip = nullptr;
  const std::uint8_t* l4 = nullptr;
  std::size_t ihl = 0, l4_len = 0;
};
Packet packet(const Frame& f) {
  Packet p;
  if (f.size() < 34 || be16(&f[12]) != eth::kIpv4 || (f[14] >> 4) != 4) return p;
  p.ip = &f[14];
  p.ihl = std::size_t(f[14] & 15) * 4;
  std::size_t total = be16(&f[16]);
  if (p.ihl < 20 || total < p.ihl || 14 + total > f.size()) return p;
  p.ok = true;
  p.proto = f[23];
  p.src = eth::get<4>(&f[26]);
  p.dst = eth::get<4>(&f[30]);
  p.l4 = p.ip + p.ihl;
  p.l4_len = total - p.ihl;
  return p;
}
bool fragment(const Packet& p) { return (be16(p.ip + 6) & 0x3FFF) != 0; }
bool broadcast(const eth::Ip4& a) { return a[3] == 255 || a[0] >= 224; }

bool l4_sum_good(const Packet& p) {
  Frame seg(p.l4, p.l4 + p.l4_len);
  return eth::pseudo_checksum(p.src, p.dst, p.proto, seg) == 0;
}

// What the stack sent must be whole and correctly summed.
void check_sent(const Frame& f) {
  check(f.size() >= 14, "a frame shorter than its header");
  std::uint16_t type = be16(&f[12]);
  if (type == eth::kArp) {
    check(eth::read_arp(f).has_value(), "an ARP frame that does not read");
    return;
  }
  check(type == eth::kIpv4, "a frame of a type the stack does not send");
  Packet p = packet(f);
  check(p.ok, "an IPv4 packet that does not fit its frame");
  check(eth::checksum(p.ip, p.ihl) == 0, "a bad IP header checksum");
  if (fragment(p)) return;
  if (p.proto == 6) {
    check(p.l4_len >= 20 && l4_sum_good(p), "a bad TCP checksum");
  } else if (p.proto == 17) {
    check(p.l4_len >= 8 && be16(p.l4 + 4) == p.l4_len, "a UDP length that is not the packet's");
    check(be16(p.l4 + 6) == 0 || l4_sum_good(p), "a bad UDP checksum");
    if (be16(p.l4 + 2) == 53 && p.l4_len >= 8 + 12)
      check((p.l4[8 + 2] & 0x80) == 0, "a DNS answer sent out");
  } else if (p.proto == 1) {
    check(p.l4_len >= 8 && eth::checksum(p.l4, p.l4_len) == 0, "a bad ICMP checksum");
  }
}

class Wire {
 public:
  Wire() : wire_(resident::Framing::Ethernet) {
    wire_.on_send([this](const rt::Bytes& f) { sent(f); });
  }
  resident::LinkMaker maker() { return wire_.maker(); }

  // Puts a frame on the wire, then the marker, and returns what the stack
  // sent until the marker's answer.
  std::vector<Frame> exchange(const Frame& f) {
    {
      std::lock_guard<std::mutex> g(m_);
      response_.clear();
    }
    if (!f.empty()) wire_.inject(f);
    // An ARP answer the gateway gave meanwhile went in after the marker:
    // what the stack held back for it comes after another.
    for (bool again = true; again;) {
      std::uint32_t m;
      {
        std::lock_guard<std::mutex> g(m_);
        answered_ = arp_answered_ = false;
        m = ++marker_;
      }
      eth::Mac mac{0x02, 0, 0, 0, std::uint8_t(m >> 8), std::uint8_t(m)};
      wire_.inject(eth::arp(eth::kBroadcast, eth::Arp{1, mac, kMarkerIp, {}, kStack}));
      std::unique_lock<std::mutex> g(m_);
      check(cv_.wait_for(g, 10s, [&] { return answered_; }), "the stack stopped answering ARP");
      again = arp_answered_;
    }
    std::lock_guard<std::mutex> g(m_);
    return response_;
  }

  // The last query's source port and id; the SYN-ACK's sequence per port.
  std::uint16_t query_port() {
    std::lock_guard<std::mutex> g(m_);
    return query_port_;
  }
  std::uint16_t query_id() {
    std::lock_guard<std::mutex> g(m_);
    return query_id_;
  }
  std::uint32_t isn(std::uint16_t port) {
    std::lock_guard<std::mutex> g(m_);
    auto i = isn_.find(port);
    return i == isn_.end() ? 0 : i->second;
  }

 private:
  // Under the CPU, on whichever thread sends. The gateway answers for
  // every other address of the LAN, as slirp does.
  void sent(const Frame& f) {
    check_sent(f);
    auto a = eth::read_arp(f);
    if (a && a->op == 1 && a->tpa != kStack && a->tpa != kMarkerIp && a->tpa[0] == 10 &&
        a->tpa[1] == 0 && a->tpa[2] == 2) {
      Frame r = eth::arp(a->sha, eth::Arp{2, kPeerMac, a->tpa, a->sha, a->spa});
      wire_.host()->frame_from_link(r.data(), r.size());
      std::lock_guard<std::mutex> g(m_);
      arp_answered_ = true;
    }
    std::lock_guard<std::mutex> g(m_);
    if (a && a->op == 2 && a->tpa == kMarkerIp && a->tha[4] == std::uint8_t(marker_ >> 8) &&
        a->tha[5] == std::uint8_t(marker_)) {
      answered_ = true;
      cv_.notify_all();
      return;
    }
    Packet p = packet(f);
    if (p.ok && p.proto == 17 && p.l4_len >= 8 + 12 && be16(p.l4 + 2) == 53) {
      query_port_ = be16(p.l4);
      query_id_ = be16(p.l4 + 8);
    }
    if (p.ok && p.proto == 6 && p.l4_len >= 20 && be16(p.l4) == kListenPort &&
        (p.l4[13] & 0x12) == 0x12)
      isn_[be16(p.l4 + 2)] = be32(p.l4 + 4);
    response_.push_back(f);
  }

  rt::FakeWire wire_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Frame> response_;
  bool answered_ = false, arp_answered_ = false;
  std::uint32_t marker_ = 0;
  std::uint16_t query_port_ = 0, query_id_ = 0;
  std::map<std::uint16_t, std::uint32_t> isn_;
};

struct World {
  Wire wire;
  std::unique_ptr<resident::Stack> stack;
  std::unique_ptr<rt::Client> client;
  API_TCPOPEN_STRUCT listen{};

  World() {
    resident::Settings s = resident::Settings::defaults();
    s.isolate = true;
    s.forwards.clear();
    resident::Parts parts;
    parts.link = wire.maker();
    stack = resident::Stack::load(pc::machine(), s, parts);
    check(stack != nullptr, "the stack did not load");
    client = std::make_unique<rt::Client>(stack->vector());
    check(client->register_client() == 0, "the client could not register");
    for (std::uint16_t port : kUdpPorts) {
      API_UDPREGISTER_STRUCT reg{};
      reg.src_port = reg.dst_port = port;
      check(client->request(&reg, API_LEN_UDPREGISTER, API_MAJOR_UDP, API_UDP_REGISTER) == 0,
            "no UDP port");
    }
  }
};

World* g_world;

World& world() {
  if (g_world == nullptr) {
    g_world = new World();
    std::atexit([] {
      g_world->client.reset();
      g_world->stack.reset();
    });
  }
  return *g_world;
}

Frame from_peer(std::uint8_t proto, const Frame& payload, const eth::Ip4& src = kPeer,
                const eth::Ip4& dst = kStack, const eth::Mac& dst_mac = kStackMac) {
  return eth::ipv4(dst_mac, kPeerMac, src, dst, proto, payload);
}

// The frame a record stands for.
Frame frame_of(World& w, std::uint8_t kind, const std::uint8_t* b, std::size_t n) {
  auto body = [&](std::size_t from) {
    return from < n ? Frame(b + from, b + n) : Frame();
  };
  switch (kind % 8) {
    case 0: return Frame(b, b + n);
    case 1: return n < 1 ? Frame() : from_peer(b[0], body(1));
    case 2:
      if (n < 4) return {};
      return from_peer(17, eth::udp(kPeer, kStack, be16(b), be16(b + 2), body(4)));
    case 3: {
      if (n < 7) return {};
      eth::Tcp t;
      t.flags = b[0];
      t.sport = be16(b + 1);
      t.dport = kListenPort;
      t.seq = be32(b + 3);
      t.ack = w.wire.isn(t.sport) + 1;
      t.window = 8192;
      t.data = body(7);
      return from_peer(6, eth::tcp(kPeer, kStack, t));
    }
    case 4: {
      Frame m = body(0);
      std::uint16_t id = w.wire.query_id();
      if (m.size() >= 2) m[0] = std::uint8_t(id >> 8), m[1] = std::uint8_t(id);
        return from_peer(17, eth::udp(kDns, kStack, 53, w.wire.query_port(), m), kDns);
    }
    case 5:
      return from_peer(17, eth::udp(kPeer, {255, 255, 255, 255}, 67, 68, body(0)), kPeer,
                       {255, 255, 255, 255}, eth::kBroadcast);
    case 6: {
      Frame m = body(0);
      if (m.size() < 4) return {};
      m[2] = m[3] = 0;
      std::uint16_t c = eth::checksum(m.data(), m.size());
      m[2] = std::uint8_t(c >> 8), m[3] = std::uint8_t(c);
      return from_peer(1, m);
    }
    default: {
      Frame a = body(0);
      a.resize(9, 0);
      eth::Mac sha;
      std::copy_n(a.begin() + 3, 6, sha.begin());
      eth::Ip4 spa{10, 0, 2, a[1]}, tpa{10, 0, 2, a[2]};
      return eth::arp(a[0] == 2 ? kStackMac : eth::kBroadcast,
                      eth::Arp{std::uint16_t(a[0] % 3), sha, spa, {}, tpa});
    }
  }
}

// The response to one frame must answer no answer.
void check_response(const Frame& in, const std::vector<Frame>& out) {
  Packet p = packet(in);
  if (!p.ok) return;
  bool in_checked = eth::checksum(p.ip, p.ihl) == 0 && !fragment(p);
  int echo_replies = 0;
  for (const Frame& f : out) {
    Packet q = packet(f);
    if (!q.ok || fragment(q)) continue;
    if (q.proto == 1 && q.l4_len >= 8) {
      std::uint8_t type = q.l4[0];
      if (type == 0) ++echo_replies;
      if (!in_checked) continue;
      if (p.proto == 1 && p.l4_len >= 1 && p.l4[0] != 8)
        check(false, "an ICMP message answered with ICMP");
      if (type != 0 && (broadcast(p.dst) || broadcast(p.src)))
        check(false, "an ICMP error for a broadcast");
    }
    if (q.proto == 6 && p.proto == 6 && q.l4_len >= 20 && p.l4_len >= 20 && (p.l4[13] & 0x04) &&
        (q.l4[13] & 0x04) && be16(q.l4) == be16(p.l4 + 2) && be16(q.l4 + 2) == be16(p.l4))
      check(false, "a reset answered with a reset");
  }
  bool request = p.proto == 1 && p.l4_len >= 1 && p.l4[0] == 8;
  check(echo_replies <= (request ? 1 : 0), "more echo replies than requests");
}

std::uint16_t le16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  rt::Client& c = *w.client;
  c.clear_events();
  c.clear_data();
  check(c.listen(w.listen, kListenPort, 1024) == 0, "no listener");
  API_DNS_STRUCT q{};
  std::strncpy(q.name, "fuzz.test", sizeof q.name - 1);
  check(c.request(&q, API_LEN_DNS, API_MAJOR_DNS, API_DNS_RESOLVE) == 0, "the lookup was refused");
  w.wire.exchange({});  // the query is out

  for (std::size_t i = 0; i + 3 <= size;) {
    std::uint8_t kind = data[i];
    std::size_t n = std::min<std::size_t>(le16(data + i + 1) & 0x7FF, size - i - 3);
    const std::uint8_t* body = data + i + 3;
    i += 3 + n;
    Frame f = frame_of(w, kind, body, n);
    if (f.empty()) continue;
    std::vector<Frame> out = w.wire.exchange(f);
    check_response(f, out);
  }

  check(c.lookups().size() <= 1, "more than one event for a lookup");
  // What this input opened goes, so the next starts as this one did.
  std::vector<int16> ids{w.listen.tid};
  for (const API_CB_CTRL& s : c.statuses()) ids.push_back(s.id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (int16 id : ids)
    if (id >= 0) c.abort(id);
  API_DNS_STRUCT a = q;
  c.request(&a, API_LEN_DNS, API_MAJOR_DNS, API_DNS_ABORT);
  return 0;
}
