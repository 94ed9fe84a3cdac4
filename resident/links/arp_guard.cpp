// ARP inspection (see arp_guard.h).
#include "arp_guard.h"

#include <cstdio>
#include <cstring>

#include "links/frame.h"

namespace resident::links {

namespace {

constexpr std::size_t kTableLimit = 4096;  // a flood of made-up addresses costs no more
constexpr auto kDefendInterval = std::chrono::seconds(10);  // RFC 5227's
constexpr auto kQuiet = std::chrono::seconds(10);  // after a probe the old one answered

using frame::be32;

std::string dotted(std::uint32_t ip) {
  char b[16];
  std::snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  return b;
}

std::string text(const ArpGuard::Mac& m) {
  char b[18];
  std::snprintf(b, sizeof b, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
  return b;
}

ArpGuard::Mac mac_at(const std::uint8_t* p) {
  ArpGuard::Mac m;
  std::memcpy(m.data(), p, 6);
  return m;
}

}  // namespace

bool ArpGuard::live(const Mac& m, Time now) const {
  auto it = heard_.find(m);
  return it != heard_.end() && now - it->second < lifetime_;
}

bool ArpGuard::pass(const std::uint8_t* f, std::size_t n, Time now) {
  if (n < 14) return true;
  Mac src = mac_at(f + 6);
  if ((src[0] & 1) == 0) {
    if (heard_.size() >= kTableLimit && heard_.count(src) == 0) heard_.clear();
    heard_[src] = now;
  }
  // Ethernet, IPv4, 6 and 4 byte addresses
  if (n < 14 + 28 || f[12] != 0x08 || f[13] != 0x06) return true;
  const std::uint8_t* a = f + 14;
  if (a[0] != 0 || a[1] != 1 || a[2] != 0x08 || a[3] != 0 || a[4] != 6 || a[5] != 4) return true;
  Mac sha = mac_at(a + 8);
  std::uint32_t spa = be32(a + 14);
  if (spa == 0 || (sha[0] & 1) != 0) return true;  // a probe claims nothing

  for (const auto& [ip, mac] : own_) {
    if (ip == 0 || spa != ip) continue;
    if (sha == mac) return true;  // our own, come back
    ++counts_.conflicts;
    if (!said_conflict_ && actions_.say) {
      said_conflict_ = true;
      actions_.say("address conflict: " + text(sha) + " claims " + dotted(ip) +
                   ", which is ours; keeping it");
    }
    if (actions_.announce && (!announced_ || now - *announced_ >= kDefendInterval)) {
      announced_ = now;
      actions_.announce(ip);
    }
    return false;
  }

  auto owner = owner_.find(spa);
  if (owner == owner_.end() || owner->second == sha) {
    // A neighbour is one that spoke to us (answered us, or asked for one
    // of our addresses), as a host's cache takes them; announcements to
    // everyone only refresh what is known.
    bool to_us = false;
    for (const auto& [ip, mac] : own_)
      to_us = to_us || (ip != 0 && be32(a + 24) == ip) || std::memcmp(f, mac.data(), 6) == 0;
    if (owner == owner_.end() && to_us) {
      if (owner_.size() >= kTableLimit) owner_.clear();
      owner_[spa] = sha;
    }
    heard_[sha] = now;
    auto held = held_.find(spa);
    if (held != held_.end() && owner != owner_.end()) {
      // the old one answered while a claim waited: the claim is dropped
      held_.erase(held);
      settled_[spa] = now + kQuiet;
    }
    return true;
  }
  if (!live(owner->second, now)) {  // it has gone: the address moves
    owner->second = sha;
    held_.erase(spa);
    return true;
  }
  ++counts_.held;
  if (!said_held_ && actions_.say) {
    said_held_ = true;
    actions_.say(text(sha) + " claims " + dotted(spa) + ", which " + text(owner->second) +
                 " holds; not taken while that one answers");
  }
  auto quiet = settled_.find(spa);
  if (quiet != settled_.end() && now < quiet->second) return false;
  auto held = held_.find(spa);
  if (held == held_.end()) {
    held_[spa] = Held{now + probe_wait_, sha, std::vector<std::uint8_t>(f, f + n)};
    if (actions_.probe) actions_.probe(spa);
  } else if (held->second.claimant == sha) {
    held->second.frame.assign(f, f + n);  // the latest claim is the one to let through
  }
  return false;
}

void ArpGuard::tick(Time now) {
  for (auto it = held_.begin(); it != held_.end();) {
    if (now < it->second.until) {
      ++it;
      continue;
    }
    Held h = std::move(it->second);
    std::uint32_t ip = it->first;
    it = held_.erase(it);
    owner_[ip] = h.claimant;
    ++counts_.moved;
    if (actions_.release) actions_.release(h.frame);
  }
  for (auto it = settled_.begin(); it != settled_.end();)
    it = now >= it->second ? settled_.erase(it) : std::next(it);
}

std::optional<ArpGuard::Time> ArpGuard::deadline() const {
  std::optional<Time> d;
  for (const auto& [ip, h] : held_)
    if (!d || h.until < *d) d = h.until;
  return d;
}

}  // namespace resident::links
