// Waiting for frames on a VDE port in tests: poll its descriptor, never spin.
#pragma once

#include <poll.h>

#include <chrono>
#include <optional>
#include <string>

#include "eth_frames.h"
#include "vde_port.h"

namespace vdetest {

using resident::links::VdePort;

// A port on the switch at dir, or nullptr with the reason in *why.
inline std::unique_ptr<VdePort> open_port(const std::string& dir, std::string* why,
                                          const std::string& description = "test port") {
  return VdePort::open(dir, description, why);
}

inline bool readable(const VdePort& p, std::chrono::milliseconds limit) {
  pollfd f{p.fd(), POLLIN, 0};
  return poll(&f, 1, int(limit.count())) > 0;
}

// The next frame within the limit; nothing if none came or the switch went.
inline std::optional<eth::Frame> next_frame(VdePort& p,
                                            std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  auto end = std::chrono::steady_clock::now() + limit;
  eth::Frame f(VdePort::kMaxFrame);
  for (;;) {
    long n = p.receive(f.data(), f.size());
    if (n > 0) {
      f.resize(std::size_t(n));
      return f;
    }
    if (n < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(p, left)) return std::nullopt;
  }
}

}  // namespace vdetest
