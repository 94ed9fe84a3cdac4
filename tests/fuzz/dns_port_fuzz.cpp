// lan_nat's DNS-port rewrite (PC_DNS_PORT) on any frame: the first two
// bytes give the port (53 leaves everything alone), the rest is a frame
// from the switch. A query it rewrites must keep every byte but the
// destination and both checksums, and each checksum must stay as good or
// as bad as it was: a rewrite that sums a damaged datagram afresh hides
// the damage. The answer to it (the rewritten query with both ends
// swapped, as the host's resolver would send it) must come back to the
// switch as the swapped original. Any frame slirp sends is taken
// as an answer too, with the same rule for its checksums.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "dns_port.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint16_t be16(const std::uint8_t* p) { return std::uint16_t(p[0] << 8 | p[1]); }

std::uint32_t sum(const std::uint8_t* p, std::size_t n, std::uint32_t s = 0) {
  for (std::size_t i = 0; i + 1 < n; i += 2) s += be16(p + i);
  if (n & 1) s += std::uint32_t(p[n - 1]) << 8;
  return s;
}
bool sums_to_ones(std::uint32_t s) {
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return s == 0xFFFF;
}

// Where a frame's IPv4 header and UDP datagram are, read on their own
// terms: any frame with a whole IPv4 header; UDP when protocol 17 and the
// datagram fits.
struct View {
  std::size_t ihl = 0, udp_len = 0;
  bool ip = false, udp = false;
};
View view(const Bytes& f) {
  View v;
  if (f.size() < 34 || be16(f.data() + 12) != 0x0800) return v;
  const std::uint8_t* ip = f.data() + 14;
  v.ihl = std::size_t(ip[0] & 0x0F) * 4;
  if (v.ihl < 20 || 14 + v.ihl > f.size()) return v;
  v.ip = true;
  std::size_t total = be16(ip + 2);
  if (ip[9] != 17 || total < v.ihl + 8 || 14 + total > f.size()) return v;
  v.udp = true;
  v.udp_len = total - v.ihl;
  return v;
}
bool ip_good(const Bytes& f, const View& v) { return sums_to_ones(sum(f.data() + 14, v.ihl)); }
std::uint16_t udp_sum_field(const Bytes& f, const View& v) { return be16(f.data() + 14 + v.ihl + 6); }
bool udp_good(const Bytes& f, const View& v) {
  const std::uint8_t* ip = f.data() + 14;
  std::uint32_t pseudo = sum(ip + 12, 8) + 17 + std::uint32_t(v.udp_len);
  return sums_to_ones(sum(ip + v.ihl, v.udp_len, pseudo));
}

void check(bool ok) {
  if (!ok) std::abort();
}

// Each checksum as good or bad as it was; "no UDP checksum" kept.
void same_health(const Bytes& before, const Bytes& after) {
  View v = view(before);
  if (!v.ip || before == after) return;
  check(ip_good(before, v) == ip_good(after, v));
  if (!v.udp) return;
  bool none = udp_sum_field(before, v) == 0;
  check(none == (udp_sum_field(after, v) == 0));
  if (!none) check(udp_good(before, v) == udp_good(after, v));
}

// Both ends swapped: addresses and ports change places, so both sums,
// and the checksums with them, stay as they are.
Bytes swapped(const Bytes& f) {
  Bytes r = f;
  View v = view(f);
  std::uint8_t* ip = r.data() + 14;
  std::uint8_t* udp = ip + v.ihl;
  for (int i = 0; i < 4; ++i) std::swap(ip[12 + i], ip[16 + i]);
  for (int i = 0; i < 2; ++i) std::swap(udp[i], udp[2 + i]);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  lan_nat::DnsPortRewrite rewrite(be16(data));
  Bytes query(data + 2, data + size);
  Bytes sent = query;
  rewrite.to_dns_port(sent.data(), sent.size());
  check(sent.size() == query.size());
  same_health(query, sent);
  if (sent != query) {
    // Only the destination (address and port) and the two checksums move.
    View v = view(query);
    check(v.udp);
    std::size_t ip = 14, udp = 14 + v.ihl;
    for (std::size_t i = 0; i < query.size(); ++i) {
      bool may = (i >= ip + 16 && i < ip + 20) || i == ip + 10 || i == ip + 11 ||
                 (i >= udp + 2 && i < udp + 4) || i == udp + 6 || i == udp + 7;
      if (!may) check(sent[i] == query[i]);
    }
    // (a checksum may come back as the other form of the same sum)
    Bytes answer = swapped(sent), expected = swapped(query);
    rewrite.from_dns_port(answer.data(), answer.size());
    same_health(expected, answer);
    for (std::size_t i : {ip + 10, ip + 11, udp + 6, udp + 7}) answer[i] = expected[i];
    check(answer == expected);
  }
  // The same bytes as a frame from slirp, to an asker or not.
  Bytes back = query;
  rewrite.from_dns_port(back.data(), back.size());
  same_health(query, back);
  return 0;
}
