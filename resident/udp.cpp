/*
 * Shares UDP ports among the stack's clients over lwIP. A port has one pcb however many owners
 * register it, and goes away with its last owner. Arriving datagrams are only copied into an inbox
 * by lwIP's callback; run() later takes them out and raises one event per registered owner.
 * Sending goes straight to the engine within the request, through the registered port's pcb or one
 * made for that single datagram.
 */
#include "udp.h"

#include <algorithm>

#include "events.h"
#include "interface.h"
#include "stack_trace.h"

namespace resident {

Udp::~Udp() {
  while (!ports_.empty()) drop(ports_.begin());
}

// The pcb goes before the entry: lwIP holds a raw pointer to the Port as its callback argument, so
// erasing first would leave it dangling. The iterator is invalid afterwards.
void Udp::drop(std::map<uint16, std::unique_ptr<Port>>::iterator it) {
  if (it->second->pcb != nullptr) udp_remove(it->second->pcb);
  ports_.erase(it);
}

// Registrations are counted per owner: an owner that adds a port twice has count 2 and keeps it
// until its second remove().
int16 Udp::add(int16 owner, uint16 port) {
  if (port == 0) return rc::kBadArgument;
  auto it = ports_.find(port);
  if (it != ports_.end()) {
    auto& o = it->second->owners;
    auto w = std::find_if(o.begin(), o.end(), [&](auto& e) { return e.first == owner; });
    if (w == o.end()) o.emplace_back(owner, 1);
    else ++w->second;
    return rc::kOk;
  }
  udp_pcb* pcb = udp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb == nullptr) {
    core_.counters().no_memory();
    return rc::kNoMemory;
  }
  if (udp_bind(pcb, IP4_ADDR_ANY, port) != ERR_OK) {
    udp_remove(pcb);
    return rc::kNoRoom;  // the port is the stack's own (its resolver)
  }
  auto p = std::make_unique<Port>();
  p->udp = this;
  p->port = port;
  p->pcb = pcb;
  p->owners.emplace_back(owner, 1);
  // The raw pointer stays good when the unique_ptr moves into the map, since the Port itself does
  // not move.
  udp_recv(pcb, &Udp::on_recv, p.get());
  ports_[port] = std::move(p);
  return rc::kOk;
}

int16 Udp::remove(int16 owner, uint16 port) {
  auto it = ports_.find(port);
  if (it == ports_.end()) return rc::kNotFound;
  auto& o = it->second->owners;
  auto w = std::find_if(o.begin(), o.end(), [&](auto& e) { return e.first == owner; });
  if (w == o.end()) return rc::kNotFound;
  if (--w->second == 0) o.erase(w);
  if (o.empty()) drop(it);
  return rc::kOk;
}

// Drops the owner whatever its count.
void Udp::forget(int16 owner) {
  for (auto it = ports_.begin(); it != ports_.end();) {
    // Steps past the entry first, because drop() erases it and would invalidate the loop's
    // iterator.
    auto cur = it++;
    auto& o = cur->second->owners;
    o.erase(std::remove_if(o.begin(), o.end(), [&](auto& e) { return e.first == owner; }),
            o.end());
    if (o.empty()) drop(cur);
  }
}

int16 Udp::send(const API_UDPSEND_STRUCT* head, const uint8* data, uint16 len) {
  Interface& net = core_.net();
  std::uint32_t dst = load_ip(head->dst_ip);
  if (dst == 0 || head->dst_port == 0) return rc::kBadArgument;
  if (net.loops_back(dst)) return rc::kUnreachable;
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, len, PBUF_RAM);
  if (p == nullptr) {
    core_.counters().no_memory();
    return rc::kNoMemory;
  }
  if (len > 0) pbuf_take(p, data, len);
  bool bootp = head->src_port == 68 && head->dst_port == 67;
  // A BOOTP request that leaves the hardware address out gets the
  // interface's, so the server can tell who asks.
  if (bootp && len >= 44 && data[0] == 1 && data[1] == 1 && data[2] == 6) {
    static const uint8 zero[6] = {};
    // Patches the pbuf's copy, so the caller's data stays as it was. Bytes 28 to 33 lie within the
    // 44 checked above.
    if (std::memcmp(data + 28, zero, 6) == 0) pbuf_take_at(p, net.mac(), 6, 28);
  }
  udp_pcb* pcb = nullptr;
  bool temporary = false;
  auto it = ports_.find(uint16(head->src_port));  // a copy: the block's fields may be unaligned
  if (it != ports_.end()) {
    pcb = it->second->pcb;
  } else {
    pcb = udp_new_ip_type(IPADDR_TYPE_V4);
    if (pcb == nullptr) {
      pbuf_free(p);
      core_.counters().no_memory();
      return rc::kNoMemory;
    }
    temporary = true;
    // With source port 0 the bind is skipped and lwIP picks a free port when it sends.
    if (head->src_port != 0 && udp_bind(pcb, IP4_ADDR_ANY, head->src_port) != ERR_OK) {
      udp_remove(pcb);
      pbuf_free(p);
      return rc::kNoRoom;
    }
  }
  ip_addr_t to;
  ip_addr_set_ip4_u32(&to, dst);
  err_t e;
  if (bootp && load_ip(head->src_ip) == 0) {
    // a client that does not know its address asks from 0.0.0.0
    e = udp_sendto_if_src(pcb, p, &to, head->dst_port, net.nif(), IP4_ADDR_ANY);
  } else {
    e = udp_sendto_if(pcb, p, &to, head->dst_port, net.nif());
  }
  // lwIP's send leaves the pbuf with the caller, so it is freed here whether or not the send
  // worked.
  pbuf_free(p);
  if (temporary) udp_remove(pcb);
  if (e == ERR_RTE) {
    ++core_.counters().t().ip_out_no_route;
    return rc::kUnreachable;
  }
  if (e == ERR_MEM) {
    core_.counters().no_memory();
    return rc::kNoMemory;
  }
  return e == ERR_OK ? rc::kOk : rc::kBadArgument;
}

void Udp::on_recv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* pt = static_cast<Port*>(arg);
  Udp* self = pt->udp;
  // A full inbox drops the newcomer and keeps what is queued. The callback owns the pbuf, so each
  // path frees it.
  if (self->inbox_.size() >= kInboxLimit) {
    self->core_.counters().no_buffer();
    pbuf_free(p);
    return;
  }
  Datagram d;
  d.port = pcb->local_port;
  d.src_port = port;
  d.src_ip = ip4_addr_get_u32(ip_2_ip4(addr));
  d.dst_ip = ip4_addr_get_u32(ip4_current_dest_addr());
  const uint8* macs = self->core_.net().current_macs();
  std::memcpy(d.dst_eth, macs, 6);
  std::memcpy(d.src_eth, macs + 6, 6);
  // A datagram longer than kStage is cut to that size, not refused.
  std::size_t n = std::min<std::size_t>(p->tot_len, kStage);
  d.data.resize(n);
  pbuf_copy_partial(p, d.data.data(), u16_t(n), 0);
  pbuf_free(p);
  self->inbox_.push_back(std::move(d));
}

void Udp::run(TimePoint) {
  while (!inbox_.empty()) {
    Datagram d = std::move(inbox_.front());
    inbox_.pop_front();
    auto it = ports_.find(d.port);
    if (it == ports_.end()) continue;  // unregistered meanwhile
    // Works on a copy, so a registration changed while an event is raised cannot upset the loop.
    std::vector<std::pair<int16, int>> owners = it->second->owners;
    for (const auto& owner : owners) {
      Client* c = core_.client(owner.first);
      if (c == nullptr) continue;
      events::UdpArrival a;
      a.src_port = d.src_port;
      a.dst_port = d.port;
      a.src_ip = d.src_ip;
      a.dst_ip = d.dst_ip;
      a.src_eth = d.src_eth;
      a.dst_eth = d.dst_eth;
      a.data = d.data.data();
      a.len = d.data.size();
      events::udp(core_, *c, a);
    }
  }
}

}  // namespace resident
