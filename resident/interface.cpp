#include "interface.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine.h"
#include "isolation.h"
#include "stack_trace.h"

namespace resident {

Interface::Interface(const Settings& s, Counters& c, std::function<void()> wake)
    : settings_(s), counters_(c), wake_(std::move(wake)), txbuf_(65536) {}

std::unique_ptr<Interface> Interface::create(const Settings& s, Counters& counters,
                                             const LinkMaker& make_link,
                                             std::function<void()> wake, std::string* error) {
  std::unique_ptr<Interface> i(new Interface(s, counters, std::move(wake)));
  i->link_ = make_link(s, *i, error);
  if (!i->link_) return nullptr;
  i->framing_ = i->link_->framing();
  engine::recover_fast(i->framing_ == Framing::Ethernet);
  if (i->framing_ == Framing::Ethernet) {
    i->link_->mac(i->mac_);
    Interface* self = i.get();
    links::ArpGuard::Actions a;
    a.say = [](const std::string& line) { std::fprintf(stderr, "resident: %s\n", line.c_str()); };
    a.probe = [self](std::uint32_t ip) {
      tracef("link: asking who has %u.%u.%u.%u, which another station claims", ip >> 24,
             (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
      self->arp_ask(htonl(ip));
    };
    a.announce = [self](std::uint32_t) { etharp_gratuitous(&self->nif_); };
    a.release = [self](const std::vector<std::uint8_t>& f) {
      tracef("link: a claim held back goes through: the station it would move no longer answers");
      pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(f.size()), PBUF_RAM);
      if (p == nullptr) return;
      pbuf_take(p, f.data(), u16_t(f.size()));
      if (self->nif_.input(p, &self->nif_) != ERR_OK) pbuf_free(p);
    };
    i->arp_guard_ = std::make_unique<links::ArpGuard>(std::move(a));
  }
  if (!s.pcap.empty()) {
    std::string why;
    i->capture_ = Capture::open(s.pcap, i->framing_, &why);
    if (!i->capture_)  // said once; the stack runs on without a capture
      std::fprintf(stderr, "resident: PC_PCAP=%s: cannot write: %s; no capture\n",
                   s.pcap.c_str(), why.c_str());
  }
  const AddressPlan& plan = i->link_->plan();
  ip4_addr_t ip, mask, gw;
  ip4_addr_set_u32(&ip, htonl(plan.guest));
  ip4_addr_set_u32(&mask, htonl(plan.mask));
  ip4_addr_set_u32(&gw, htonl(plan.gateway));
  netif_input_fn input = i->framing_ == Framing::Ethernet ? ethernet_input : ip_input;
  if (netif_add(&i->nif_, &ip, &mask, &gw, i.get(), &Interface::init_cb, input) == nullptr) {
    *error = "lwIP would not add the interface";
    return nullptr;
  }
  i->added_ = true;
  i->loopback_.set_stand_in(plan.gateway);
  netif_set_default(&i->nif_);
  netif_set_link_up(&i->nif_);
  netif_set_up(&i->nif_);
  return i;
}

Interface::~Interface() {
  if (added_) {
    netif_set_down(&nif_);
    netif_remove(&nif_);
  }
  for (pbuf* p : rxq_) pbuf_free(p);
  rxq_.clear();
  link_.reset();
}

err_t Interface::init_cb(netif* n) {
  // state is the Interface pointer that create() passed to netif_add(); the output callbacks find
  // their object the same way.
  auto* self = static_cast<Interface*>(n->state);
  n->name[0] = 's';
  n->name[1] = 'l';
  n->mtu = self->link_->mtu();
  if (self->framing_ == Framing::Ethernet) {
    n->hwaddr_len = 6;
    std::memcpy(n->hwaddr, self->mac_, 6);
    n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
    // With Ethernet, etharp_output() resolves the next hop, adds the header and then calls
    // linkoutput. Without it there is nothing to resolve, so IP packets go directly to output()
    // and the next hop is ignored.
    n->output = etharp_output;
    n->linkoutput = &Interface::linkoutput_cb;
  } else {
    n->hwaddr_len = 0;
    n->flags = 0;
    n->output = &Interface::ipoutput_cb;
  }
  return ERR_OK;
}

err_t Interface::linkoutput_cb(netif* n, pbuf* p) {
  return static_cast<Interface*>(n->state)->output(p);
}

err_t Interface::ipoutput_cb(netif* n, pbuf* p, const ip4_addr_t*) {
  return static_cast<Interface*>(n->state)->output(p);
}

// The packet stages, in the order a packet meets them. On the way out:
// isolation (kept packets answered as a refusing gateway would), the hold
// on an empty ACK repeated into a shut window, the 127/8 map, counters,
// capture and trace; then the link. On the way in, as a frame arrives from
// the link: capture, a buffer of its own and the 127/8 map, then the
// queue; as the loop feeds it to the engine: counters, trace, the martian
// filter, the ARP guard, the SYN gate and UDP-Lite's. A stage that keeps a
// packet counts and traces why itself.
const Interface::Stage Interface::kOut[] = {
    &Interface::isolation_out, &Interface::ack_hold_out, &Interface::map_out,
    &Interface::count_out,     &Interface::capture_one,  &Interface::trace_out,
};
const Interface::Stage Interface::kArrive[] = {
    &Interface::capture_one,
    &Interface::buffer_in,
    &Interface::map_in,
};
const Interface::Stage Interface::kFeed[] = {
    &Interface::count_in, &Interface::trace_in,     &Interface::martian_in,
    &Interface::arp_in,   &Interface::syn_gate_in,  &Interface::udp_lite_in,
};

err_t Interface::output(pbuf* p) {
  struct Guard {
    bool& flag;
    bool was;
    explicit Guard(bool& f) : flag(f), was(f) { flag = true; }
    ~Guard() { flag = was; }
  } guard(in_output_);
  Packet k;
  k.n = p->tot_len;
  if (p->next == nullptr) {
    k.f = static_cast<const std::uint8_t*>(p->payload);
  } else {
    if (k.n > txbuf_.size()) return ERR_BUF;
    pbuf_copy_partial(p, txbuf_.data(), u16_t(k.n), 0);
    k.f = txbuf_.data();
  }
  for (Stage stage : kOut)
    if (!(this->*stage)(k)) return ERR_OK;
  link_->send(k.f, k.n);
  return ERR_OK;
}

bool Interface::isolation_out(Packet& k) {
  if (packet_allowed(k.f, k.n)) return true;
  ++counters_.t().ip_out_discards;
  // answered as a refusing gateway would, through the queue the link's
  // frames take: lwIP must not see it while it is still sending
  std::vector<std::uint8_t> answer = isolation_answer(framing_, k.f, k.n, *link_);
  if (tracing()) trace_drop(k.f, k.n, !answer.empty());
  if (!answer.empty()) frame_from_link(answer.data(), answer.size());
  return false;
}

bool Interface::ack_hold_out(Packet& k) {
  std::size_t len = 0;
  const std::uint8_t* pkt = frame::packet(framing_, k.f, k.n, &len);
  if (pkt == nullptr || !ack_repeats_.hold_back(pkt, len, Clock::now())) return true;
  if (tracing()) tracef("link: an empty ACK repeated into a shut window is held back");
  return false;
}

bool Interface::map_out(Packet& k) {
  std::size_t len = 0;
  const std::uint8_t* pkt = frame::packet(framing_, k.f, k.n, &len);
  if (pkt == nullptr || !loopback_.maps(pkt, len)) return true;
  // lwIP may send this pbuf again (a retransmission): rewrite a copy
  std::size_t at = std::size_t(pkt - k.f);
  if (k.f != txbuf_.data()) {
    std::memcpy(txbuf_.data(), k.f, k.n);  // k.n fits: a pbuf is at most 65535
    k.f = txbuf_.data();
  }
  loopback_.outbound(txbuf_.data() + at, len);
  return true;
}

bool Interface::count_out(Packet& k) {
  counters_.tx_frame(framing_, k.f, k.n);
  return true;
}

bool Interface::capture_one(Packet& k) {
  if (capture_ != nullptr) capture_->write(k.f, k.n);
  return true;
}

bool Interface::trace_out(Packet& k) {
  if (tracing()) tracef("link: out %s", frame::summary(framing_, k.f, k.n).c_str());
  return true;
}

void Interface::trace_drop(const std::uint8_t* f, std::size_t n, bool answered) const {
  std::size_t len = 0, ihl = 0, total = 0;
  const std::uint8_t* pkt = frame::packet(framing_, f, n, &len);
  const std::uint8_t* ip = pkt ? packet::ipv4(pkt, len, &ihl, &total) : nullptr;
  if (ip != nullptr)
    tracef("link: isolation drops a packet to %u.%u.%u.%u (protocol %u)%s", ip[16], ip[17],
           ip[18], ip[19], ip[9], !answered ? "" : ip[9] == 6 ? ", answered with a reset"
                                                           : ", answered: prohibited");
  else if (framing_ == Framing::Ethernet && n >= frame::kEth)
    tracef("link: isolation drops a frame of type %04x", frame::be16(f + 12));
  else
    tracef("link: isolation drops a frame of %zu bytes", n);
}

bool Interface::packet_allowed(const std::uint8_t* f, std::size_t n) const {
  if (!settings_.isolate) return true;
  std::size_t len = 0, ihl = 0, total = 0;
  const std::uint8_t* pkt = frame::packet(framing_, f, n, &len);
  const std::uint8_t* ip4 = pkt ? packet::ipv4(pkt, len, &ihl, &total) : nullptr;
  std::uint32_t dst = 0;
  if (ip4 != nullptr) std::memcpy(&dst, ip4 + 16, 4);
  if (to_far_end(dst)) return true;
  return isolation_passes(framing_, f, n, *link_);
}

// On a point-to-point line the gateway is the line's far end itself (a PC
// that called this one): reaching it leaves nothing beyond the line.
bool Interface::to_far_end(std::uint32_t dst_net) const {
  return framing_ == Framing::BareIp && dst_net != 0 && dst_net == gateway();
}

bool Interface::allowed(std::uint32_t dst_net, std::uint8_t proto, std::uint16_t dport) const {
  if (!settings_.isolate) return true;
  if (to_far_end(dst_net)) return true;
  return link_->isolation_allows(dst_net, proto, dport);
}

bool Interface::loops_back(std::uint32_t ip_net) const {
  return (ntohl(ip_net) >> 24) == 127 || ip_net == ip();
}

void Interface::set_ip(std::uint32_t a) {
  // an assigned address stays; what was asked for is the next request
  if (link_->assigned_ip() != 0) {
    link_->address_requested(ntohl(a));
    return;
  }
  ip4_addr_t x;
  ip4_addr_set_u32(&x, a);
  netif_set_ipaddr(&nif_, &x);
  link_->address_changed(ntohl(a));
}

void Interface::set_mask(std::uint32_t a) {
  ip4_addr_t x;
  ip4_addr_set_u32(&x, a);
  netif_set_netmask(&nif_, &x);
}

void Interface::set_gateway(std::uint32_t a) {
  ip4_addr_t x;
  ip4_addr_set_u32(&x, a);
  netif_set_gw(&nif_, &x);
}

void Interface::network_up(const NetworkUp& up) {
  ip4_addr_t x;
  ip4_addr_set_u32(&x, htonl(up.ip));
  netif_set_ipaddr(&nif_, &x);
  if (up.peer != 0) {
    ip4_addr_set_u32(&x, htonl(up.peer));
    netif_set_gw(&nif_, &x);
  }
  // The negotiated MTU can only lower the link's own: 1500 agreed on a link of 576 stays 576. Zero
  // for the MTU or the peer leaves the current value.
  if (up.mtu != 0) nif_.mtu = std::min<u16_t>(up.mtu, link_->mtu());
  if (network_events_.up) network_events_.up(up);
}

void Interface::network_down(std::int16_t status, const std::string& why) {
  // This only sets a flag and wakes the loop; the down handler itself runs from drain().
  link_down();  // its connections end as on a lost carrier
  if (network_events_.down) network_events_.down(status, why);
}

void Interface::rx_fault(RxFault f, std::uint32_t n) {
  Tally& t = counters_.t();
  switch (f) {
    case RxFault::Crc: t.net_rx_crc += n; break;
    case RxFault::Runt: t.net_rx_runt += n; break;
    case RxFault::Framing: t.net_rx_alignment += n; break;
  }
}

bool Interface::arp_find(std::uint32_t ip_net, std::uint8_t out[6]) {
  if (framing_ != Framing::Ethernet) {
    // A serial line reaches every address in one hop and has no ARP; the
    // library's datagram sends wait for a non-zero address, so every
    // address is "cached" under a locally administered stand-in.
    if (ip_net == 0) return false;
    out[0] = 0x02;
    out[1] = 0x00;
    std::memcpy(out + 2, &ip_net, 4);
    return true;
  }
  // A broadcast needs no ARP (none would answer): every station takes it.
  if (ip_net == 0xFFFFFFFFu || (mask() != 0xFFFFFFFFu && ip_net == (ip() | ~mask()))) {
    std::memset(out, 0xFF, 6);
    return true;
  }
  ip4_addr_t ip;
  ip4_addr_set_u32(&ip, ip_net);
  eth_addr* eth = nullptr;
  const ip4_addr_t* found_ip = nullptr;
  // A miss returns false at once without sending a request; that is arp_ask()'s part. The entry
  // found belongs to lwIP's table, hence the copy.
  if (etharp_find_addr(&nif_, &ip, &eth, &found_ip) < 0 || eth == nullptr) return false;
  std::memcpy(out, eth->addr, 6);
  return true;
}

void Interface::arp_ask(std::uint32_t ip_net) {
  if (framing_ != Framing::Ethernet) return;
  ip4_addr_t ip;
  ip4_addr_set_u32(&ip, ip_net);
  etharp_request(&nif_, &ip);
}

void Interface::frame_from_link(const std::uint8_t* frame, std::size_t len) {
  Packet k;
  k.f = frame;
  k.n = len;
  for (Stage stage : kArrive) {
    if ((this->*stage)(k)) continue;
    if (k.p != nullptr) pbuf_free(k.p);
    return;
  }
  rxq_.push_back(k.p);
  wake_();
}

bool Interface::buffer_in(Packet& k) {
  if (rxq_.size() >= kQueueLimit || k.n > 0xFFFF) {
    counters_.no_buffer();
    return false;
  }
  k.p = pbuf_alloc(PBUF_RAW, u16_t(k.n), PBUF_RAM);  // one piece
  if (k.p == nullptr) {
    counters_.no_buffer();
    return false;
  }
  pbuf_take(k.p, k.f, u16_t(k.n));
  k.f = static_cast<const std::uint8_t*>(k.p->payload);
  return true;
}

bool Interface::map_in(Packet& k) {
  std::size_t plen = 0;
  auto* pkt = const_cast<std::uint8_t*>(frame::packet(framing_, k.f, k.n, &plen));
  if (pkt == nullptr || loopback_.inbound(pkt, plen)) return true;
  ++counters_.t().ip_in_adr_errors;
  tracef("link: a packet from 127/8 that cannot be mapped dropped");
  return false;
}

void Interface::link_down() {
  down_pending_ = true;
  wake_();
}

bool Interface::pending() const {
  return !rxq_.empty() || down_pending_ || engine::deferred_pending();
}

std::size_t Interface::drain(std::size_t max) {
  if (in_output_) return 0;
  engine::run_deferred();
  if (down_pending_) {
    down_pending_ = false;
    tracef("link: down; its connections end");
    if (down_handler_) down_handler_();
  }
  std::size_t done = 0;
  local_.ip = ip();
  local_.mask = mask();
  local_.udp_bound = engine::udp_port_bound;
  now_ = TimePoint{};
  if (arp_guard_) {
    now_ = Clock::now();
    links::ArpGuard::Mac own;
    std::memcpy(own.data(), mac_, 6);
    arp_guard_->set_own({{ntohl(local_.ip), own}});
    arp_guard_->tick(now_);
  }
  const bool batch = !rxq_.empty();
  if (batch) link_->batch_begin();
  while (!rxq_.empty() && done < max) {
    Packet k;
    k.p = rxq_.front();
    rxq_.pop_front();
    ++done;
    k.f = static_cast<const std::uint8_t*>(k.p->payload);
    k.n = k.p->len;
    bool fed = true;
    for (Stage stage : kFeed)
      if (!(this->*stage)(k)) {
        fed = false;
        break;
      }
    if (!fed || nif_.input(k.p, &nif_) != ERR_OK) pbuf_free(k.p);
  }
  if (batch) {
    engine::after_input();
    link_->batch_end();
  }
  return done;
}

bool Interface::count_in(Packet& k) {
  counters_.rx_frame(framing_, k.f, k.n, local_);
  if (framing_ == Framing::Ethernet && k.n >= frame::kEth)
    std::memcpy(current_macs_, k.f, sizeof current_macs_);
  return true;
}

bool Interface::trace_in(Packet& k) {
  if (tracing()) tracef("link: in %s", frame::summary(framing_, k.f, k.n).c_str());
  return true;
}

bool Interface::martian_in(Packet& k) {
  if (!martian(k.f, k.n)) return true;
  ++counters_.t().ip_in_adr_errors;
  tracef("link: a packet from our own address or to 127/8 dropped");
  return false;
}

bool Interface::arp_in(Packet& k) {
  if (!arp_guard_ || arp_guard_->pass(k.f, k.n, now_)) return true;
  tracef("link: an ARP claim held back");
  return false;
}

bool Interface::syn_gate_in(Packet& k) { return syn_admitted(k.f, k.n); }

bool Interface::udp_lite_in(Packet& k) {
  if (!udp_lite(k.f, k.n)) return true;
  ++counters_.t().udp_in_errors;
  return false;
}

// A packet no wire should bring: from the interface's own address (a line
// that echoes what it is sent, as a modem back in command mode does) or to
// 127/8. The engine would answer it on its own loopback path.
bool Interface::martian(const std::uint8_t* f, std::size_t n) const {
  std::size_t len = 0, ihl = 0, total = 0;
  const std::uint8_t* pkt = frame::packet(framing_, f, n, &len);
  const std::uint8_t* ip4 = pkt ? packet::ipv4(pkt, len, &ihl, &total) : nullptr;
  if (ip4 == nullptr) return false;
  std::uint32_t src, dst;
  std::memcpy(&src, ip4 + 12, 4);
  std::memcpy(&dst, ip4 + 16, 4);
  return (src != 0 && src == ip()) || (ntohl(dst) >> 24) == 127;
}

// No client can have a UDP-Lite port, and lwIP (its assertions live)
// aborts on a UDP-Lite datagram whose checksum coverage runs past its end:
// one such packet from the wire would end the program. Dropped unread.
bool Interface::udp_lite(const std::uint8_t* f, std::size_t n) const {
  std::size_t len = 0, ihl = 0, total = 0;
  const std::uint8_t* pkt = frame::packet(framing_, f, n, &len);
  const std::uint8_t* ip = pkt ? packet::ipv4(pkt, len, &ihl, &total) : nullptr;
  return ip != nullptr && ip[9] == 136;
}

bool Interface::syn_admitted(const std::uint8_t* f, std::size_t n) const {
  if (!syn_gate_) return true;
  std::size_t len = 0, ihl = 0, total = 0;
  const std::uint8_t* pkt = frame::packet(framing_, f, n, &len);
  const std::uint8_t* ip = pkt ? packet::ipv4(pkt, len, &ihl, &total) : nullptr;
  // Whatever is not a readable TCP header goes through for lwIP to judge. Later fragments carry no
  // header, and 14 bytes are needed to reach the flags at offset 13.
  if (ip == nullptr || ip[9] != 6 || (frame::be16(ip + 6) & 0x1FFF) != 0 || total < ihl + 14)
    return true;
  const std::uint8_t* tcp = ip + ihl;
  // 0x12 masks SYN and ACK: a plain SYN gives 0x02 and is put to the gate, while a SYN-ACK (0x12)
  // or an ACK (0x10) passes.
  if ((tcp[13] & 0x12) != 0x02) return true;  // SYN without ACK: a new connection
  std::uint32_t src;
  std::memcpy(&src, ip + 12, 4);
  return syn_gate_(src, frame::be16(tcp), frame::be16(tcp + 2));
}

}  // namespace resident
