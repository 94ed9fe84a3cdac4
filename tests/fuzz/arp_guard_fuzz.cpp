// The ARP guard on whatever a shared Ethernet delivers: the input is a run
// of frames, each a length byte, a byte of time passing (in 8 ms steps)
// and the frame. A frame let through later must be one that came in, and
// a claim can be let through only after it was held.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "links/arp_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using resident::links::ArpGuard;
  std::set<std::string> seen;  // the frames given, as text keys
  std::size_t released = 0;
  ArpGuard::Actions a;
  a.release = [&](const std::vector<std::uint8_t>& f) {
    if (seen.count(std::string(f.begin(), f.end())) == 0) std::abort();
    ++released;
  };
  ArpGuard g(std::move(a), std::chrono::seconds(2), std::chrono::milliseconds(100));
  g.set_own({{0x0A00020F, {0x52, 0x54, 0x01, 0, 0, 1}}});
  ArpGuard::Time now{};
  for (std::size_t i = 0; i + 2 <= size;) {
    std::size_t n = std::min<std::size_t>(data[i], size - i - 2);
    now += std::chrono::milliseconds(8 * data[i + 1]);
    const std::uint8_t* f = data + i + 2;
    seen.emplace(reinterpret_cast<const char*>(f), n);
    g.pass(f, n, now);
    g.tick(now);
    i += 2 + n;
  }
  g.tick(now + std::chrono::hours(1));
  if (g.deadline() || g.counts().moved != released || g.counts().moved > g.counts().held)
    std::abort();
  return 0;
}
