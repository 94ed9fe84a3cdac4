#include "interface.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "stack_trace.h"

namespace resident {

namespace {

// slirp forwards DNS proxy queries to the host's first resolver, or to
// 127.0.0.1 when it finds none.
bool host_resolver_on_loopback() {
  std::ifstream f("/etc/resolv.conf");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key != "nameserver") continue;
    in_addr a{};
    if (inet_pton(AF_INET, value.c_str(), &a) != 1) continue;  // slirp's v4 proxy skips v6
    return (ntohl(a.s_addr) >> 24) == 127;
  }
  return true;
}

constexpr std::uint8_t kMac[6] = {0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

}  // namespace

Interface::Interface(const Settings& s, Counters& c, Capture* cap, std::function<void()> wake)
    : settings_(s), counters_(c), capture_(cap), wake_(std::move(wake)), txbuf_(65536) {}

std::unique_ptr<Interface> Interface::create(const Settings& s, Counters& counters,
                                             Capture* capture, std::function<void()> wake,
                                             std::string* error) {
  std::unique_ptr<Interface> i(new Interface(s, counters, capture, std::move(wake)));
  i->dns_proxy_on_loopback_ = host_resolver_on_loopback();
  i->lan_ = Lan::create(s, LanPlan::kGuest, *i, error);
  if (!i->lan_) return nullptr;
  ip4_addr_t ip, mask, gw;
  ip4_addr_set_u32(&ip, htonl(LanPlan::kGuest));
  ip4_addr_set_u32(&mask, htonl(LanPlan::kMask));
  ip4_addr_set_u32(&gw, htonl(LanPlan::kHost));
  if (netif_add(&i->nif_, &ip, &mask, &gw, i.get(), &Interface::init_cb, ethernet_input) ==
      nullptr) {
    *error = "lwIP would not add the interface";
    return nullptr;
  }
  i->added_ = true;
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
  lan_.reset();
}

err_t Interface::init_cb(netif* n) {
  n->name[0] = 's';
  n->name[1] = 'l';
  n->mtu = 1500;
  n->hwaddr_len = 6;
  std::memcpy(n->hwaddr, kMac, 6);
  n->flags = NETIF_FLAG_BROADCAST | NETIF_FLAG_ETHARP | NETIF_FLAG_ETHERNET;
  n->output = etharp_output;
  n->linkoutput = &Interface::linkoutput_cb;
  return ERR_OK;
}

err_t Interface::linkoutput_cb(netif* n, pbuf* p) {
  return static_cast<Interface*>(n->state)->output(p);
}

err_t Interface::output(pbuf* p) {
  const std::uint8_t* f;
  std::size_t n = p->tot_len;
  if (p->next == nullptr) {
    f = static_cast<const std::uint8_t*>(p->payload);
  } else {
    if (n > txbuf_.size()) return ERR_BUF;
    pbuf_copy_partial(p, txbuf_.data(), u16_t(n), 0);
    f = txbuf_.data();
  }
  if (!frame_allowed(f, n)) {
    ++counters_.t().ip_out_discards;
    if (tracing()) {
      std::size_t ihl = 0, total = 0;
      const std::uint8_t* ip = frame::ipv4(f, n, &ihl, &total);
      if (ip != nullptr)
        tracef("lan: isolation drops a frame to %u.%u.%u.%u (protocol %u)", ip[16], ip[17],
               ip[18], ip[19], ip[9]);
      else
        tracef("lan: isolation drops a frame of type %04x", frame::be16(f + 12));
    }
    return ERR_OK;  // as a wire would lose it
  }
  counters_.tx_frame(f, n);
  if (capture_ != nullptr) capture_->write(f, n);
  lan_->input(f, n);
  wake_();
  return ERR_OK;
}

bool Interface::frame_allowed(const std::uint8_t* f, std::size_t n) const {
  if (!settings_.isolate) return true;
  if (n < frame::kEth) return false;
  if (frame::be16(f + 12) == 0x0806) return true;  // ARP never leaves slirp
  std::size_t ihl = 0, total = 0;
  const std::uint8_t* ip = frame::ipv4(f, n, &ihl, &total);
  if (ip == nullptr) return false;
  std::uint32_t dst;
  std::memcpy(&dst, ip + 16, 4);
  std::uint16_t dport = 0;
  bool first = (frame::be16(ip + 6) & 0x1FFF) == 0;
  if ((ip[9] == 17 || ip[9] == 6) && total >= ihl + 4 && first) dport = frame::be16(ip + ihl + 2);
  if (!first) return dst == htonl(LanPlan::kHost);
  return allowed(dst, ip[9], dport);
}

bool Interface::allowed(std::uint32_t dst_net, std::uint8_t proto, std::uint16_t dport) const {
  if (!settings_.isolate) return true;
  std::uint32_t dst = ntohl(dst_net);
  if (dst == LanPlan::kHost) return true;  // the host alias is the host's loopback
  if (proto == 17 && dport == 67 &&
      (dst == 0xFFFFFFFFu || dst == (LanPlan::kNetwork | ~LanPlan::kMask)))
    return true;  // the BOOTP server
  if (proto == 17 && dport == 53 && dst == LanPlan::kDns && dns_proxy_on_loopback_) return true;
  return false;
}

bool Interface::loops_back(std::uint32_t ip_net) const {
  return (ntohl(ip_net) >> 24) == 127 || ip_net == ip();
}

void Interface::set_ip(std::uint32_t a) {
  ip4_addr_t x;
  ip4_addr_set_u32(&x, a);
  netif_set_ipaddr(&nif_, &x);
  lan_->set_guest_ip(ntohl(a));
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

void Interface::frame_from_lan(const std::uint8_t* frame, std::size_t len) {
  if (capture_ != nullptr) capture_->write(frame, len);
  if (rxq_.size() >= kQueueLimit || len > 0xFFFF) {
    ++counters_.t().net_rx_no_buffers;
    return;
  }
  pbuf* p = pbuf_alloc(PBUF_RAW, u16_t(len), PBUF_RAM);  // one piece
  if (p == nullptr) {
    ++counters_.t().net_rx_no_buffers;
    return;
  }
  pbuf_take(p, frame, u16_t(len));
  rxq_.push_back(p);
  wake_();
}

std::size_t Interface::drain(std::size_t max) {
  std::size_t done = 0;
  Counters::Local local;
  local.ip = ip();
  local.mask = mask();
  local.udp_bound = [](std::uint16_t port) {
    for (udp_pcb* u = udp_pcbs; u != nullptr; u = u->next)
      if (u->local_port == port) return true;
    return false;
  };
  while (!rxq_.empty() && done < max) {
    pbuf* p = rxq_.front();
    rxq_.pop_front();
    ++done;
    const std::uint8_t* f = static_cast<const std::uint8_t*>(p->payload);
    counters_.rx_frame(f, p->len, local);
    if (p->len >= frame::kEth) std::memcpy(current_eth_, f, frame::kEth);
    if (!syn_admitted(f, p->len)) {
      pbuf_free(p);
      continue;
    }
    if (nif_.input(p, &nif_) != ERR_OK) pbuf_free(p);
  }
  return done;
}

bool Interface::syn_admitted(const std::uint8_t* f, std::size_t n) const {
  if (!syn_gate_) return true;
  std::size_t ihl = 0, total = 0;
  const std::uint8_t* ip = frame::ipv4(f, n, &ihl, &total);
  if (ip == nullptr || ip[9] != 6 || (frame::be16(ip + 6) & 0x1FFF) != 0 || total < ihl + 14)
    return true;
  const std::uint8_t* tcp = ip + ihl;
  if ((tcp[13] & 0x12) != 0x02) return true;  // SYN without ACK: a new connection
  std::uint32_t src;
  std::memcpy(&src, ip + 12, 4);
  return syn_gate_(src, frame::be16(tcp), frame::be16(tcp + 2));
}

}  // namespace resident
