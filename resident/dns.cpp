/*
 * Resolves names to IPv4 addresses for clients. start() only queues a Lookup; run() later sends
 * its query through ask(), and on_recv() matches replies to open lookups and lets answer() set the
 * verdict. A verdict below 0 means the lookup is still open; run() removes decided ones and raises
 * their event. lookups_ is the state they all share, and each entry's due time says when run()
 * must act on it next.
 */
#include "dns.h"

#include <ares.h>
#include <arpa/inet.h>

#include <algorithm>
#include <random>

#include "events.h"
#include "interface.h"
#include "stack_trace.h"

namespace resident {

// Query ids start at a random value. If no pcb can be had, the resolver still exists: start() then
// gives names the no-server verdict, while dotted addresses still work.
Resolver::Resolver(Core& core) : core_(core) {
  next_qid_ = uint16(std::random_device{}());
  pcb_ = udp_new_ip_type(IPADDR_TYPE_V4);
  if (pcb_ != nullptr) {
    udp_bind(pcb_, IP4_ADDR_ANY, 0);
    udp_recv(pcb_, &Resolver::on_recv, this);
  }
}

Resolver::~Resolver() {
  // Removing the pcb also ends the callbacks that carry this object's pointer.
  if (pcb_ != nullptr) udp_remove(pcb_);
}

int16 Resolver::start(Client& c, API_DNS_STRUCT* b) {
  Lookup l;
  l.client = c.id;
  l.id = int16(next_id_++);
  // Keeps ids within 1 to 0x7FFF, so they stay positive as int16.
  if (next_id_ == 0x8000) next_id_ = 1;
  // The name may fill its whole field without a terminating zero.
  l.name.assign(b->name, strnlen(b->name, sizeof b->name));
  l.due = core_.now();
  b->did = l.id;
  in_addr numeric{};
  if (l.name.empty()) {
    l.verdict = dns_status::kBadName;
  } else if (inet_pton(AF_INET, l.name.c_str(), &numeric) == 1) {
    l.verdict = dns_status::kOk;  // a dotted address needs no server
    l.addrs.push_back(numeric.s_addr);
  } else if (pcb_ == nullptr) {
    l.verdict = dns_status::kNoServer;
  }
  // Every accepted request is answered, by the loop, after it returns.
  lookups_.push_back(std::move(l));
  return rc::kOk;
}

// Drops the client's oldest lookup of that name, and no event follows for it.
int16 Resolver::abort(Client& c, const API_DNS_STRUCT* b) {
  std::string name(b->name, strnlen(b->name, sizeof b->name));
  auto it = std::find_if(lookups_.begin(), lookups_.end(), [&](const Lookup& l) {
    return l.client == c.id && l.name == name;
  });
  if (it == lookups_.end()) return rc::kNotFound;
  lookups_.erase(it);
  return rc::kOk;
}

void Resolver::forget(int16 client) {
  lookups_.erase(std::remove_if(lookups_.begin(), lookups_.end(),
                                [&](const Lookup& l) { return l.client == client; }),
                 lookups_.end());
}

void Resolver::ask(Lookup& l) {
  Interface& net = core_.net();
  // The next configured server after the one asked last.
  int pick = -1;
  // Starting from server -1 this tries 0, 1, 2; after server 2 it tries 0, 1, 2 again. The last
  // step returns to the server just asked, so a lone server gets every try.
  for (int k = 1; k <= 3; ++k) {
    int i = (l.server + k + 3) % 3;
    std::uint32_t a = core_.dns_server(i);
    if (a != 0 && a != 0xFFFFFFFFu && !net.loops_back(a)) {
      pick = i;
      break;
    }
  }
  if (pick < 0) {
    l.verdict = l.tries == 0 ? dns_status::kNoServer : dns_status::kTimedOut;
    return;
  }
  ++l.tries;
  l.server = pick;
  l.asked = core_.dns_server(pick);
  // Each try has a fresh id, so a late reply to an earlier try no longer matches.
  l.qid = next_qid_++;
  // Set before anything is sent, so a query that never leaves still runs out after kTryTime.
  l.due = core_.now() + kTryTime;
  unsigned char* msg = nullptr;
  int len = 0;
  if (ares_create_query(l.name.c_str(), 1 /* IN */, 1 /* A */, l.qid, 1, &msg, &len, 0) !=
      ARES_SUCCESS) {
    l.verdict = dns_status::kBadName;
    return;
  }
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, u16_t(len), PBUF_RAM);
  if (p != nullptr) {
    pbuf_take(p, msg, u16_t(len));
    ip_addr_t to;
    ip_addr_set_ip4_u32(&to, l.asked);
    udp_sendto_if(pcb_, p, &to, core_.dns_port(), net.nif());
    pbuf_free(p);
  } else {
    core_.counters().no_memory();  // the try runs out unanswered
  }
  ares_free_string(msg);
  tracef("dns: lookup %d asks %s for '%s' (try %d)", l.id,
         inet_ntoa(in_addr{l.asked}), l.name.c_str(), l.tries);
}

void Resolver::on_recv(void* arg, udp_pcb*, pbuf* p, const ip_addr_t* addr, u16_t port) {
  auto* self = static_cast<Resolver*>(arg);
  std::uint8_t msg[1500];
  std::size_t n = pbuf_copy_partial(p, msg, sizeof msg, 0);
  pbuf_free(p);
  if (n < 12) return;
  uint16 qid = uint16(msg[0] << 8 | msg[1]);
  std::uint32_t from = ip4_addr_get_u32(ip_2_ip4(addr));
  for (Lookup& l : self->lookups_) {
    // A reply must match the id, the address asked and the port. Decided lookups are skipped, so a
    // duplicate reply cannot add addresses twice.
    if (l.verdict >= 0 || l.qid != qid || l.asked != from || port != self->core_.dns_port())
      continue;
    self->answer(l, msg, n);
    return;
  }
}

void Resolver::answer(Lookup& l, const uint8* msg, std::size_t len) {
  if ((msg[2] & 0x80) == 0) return;  // not a response
  int rcode = msg[3] & 0x0F;
  if (rcode == 3) {  // the name does not exist: final
    l.verdict = dns_status::kNotFound;
    return;
  }
  // The failed try still counts: after the third, run() finds no tries left and reports a
  // time-out.
  if (rcode != 0) {  // this server cannot help: try the next one now
    l.due = core_.now();
    return;
  }
  ares_addrttl found[4];
  int count = 4;
  int r = ares_parse_a_reply(msg, int(len), nullptr, found, &count);
  if (r == ARES_SUCCESS && count > 0) {
    l.verdict = dns_status::kOk;
    for (int i = 0; i < count && i < 4; ++i) l.addrs.push_back(found[i].ipaddr.s_addr);
  } else if (r == ARES_ENODATA || (r == ARES_SUCCESS && count == 0)) {
    l.verdict = dns_status::kNotFound;
  }
  // a malformed answer is ignored; the try runs out
}

// Works in two passes, so a verdict set by ask() in the first is reported in the second.
void Resolver::run(TimePoint now) {
  for (Lookup& l : lookups_) {
    if (l.verdict >= 0 || now < l.due) continue;
    // With no reply at all, queries go out at about 0, 1 and 2 seconds and the time-out falls at
    // 3.
    if (l.tries >= kTries) {
      l.verdict = dns_status::kTimedOut;
      continue;
    }
    ask(l);
  }
  for (std::size_t i = 0; i < lookups_.size();) {
    if (lookups_[i].verdict < 0) {
      ++i;
      continue;
    }
    // Taken out of the vector before the event is raised, so no reference into lookups_ is held if
    // the vector changes meanwhile. i stays put because the next entry slides into its place.
    Lookup l = std::move(lookups_[i]);
    lookups_.erase(lookups_.begin() + std::ptrdiff_t(i));
    Client* c = core_.client(l.client);
    if (c != nullptr) events::dns(core_, *c, l.id, l.verdict, l.name, l.addrs);
  }
}

// A decided lookup is due at once, even if its due time still lies ahead.
bool Resolver::due(TimePoint now) const {
  for (const Lookup& l : lookups_)
    if (l.verdict >= 0 || now >= l.due) return true;
  return false;
}

std::optional<TimePoint> Resolver::next(TimePoint) const {
  Soonest best;
  for (const Lookup& l : lookups_) best.consider(l.due);
  return best.at();
}

}  // namespace resident
