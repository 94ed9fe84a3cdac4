// ARP inspection for a station on a shared Ethernet, as a managed switch
// and the hosts of the time did it: the frames from the wire pass here
// before the station's own ARP (lwIP's, slirp's) sees them.
// - Another station claiming one of our own addresses is an address
//   conflict: counted, said once (say), its claim kept from our ARP, and
//   our address announced again (announce, at most every 10 s).
// - A neighbour is a station that answered us or asked for one of our
//   addresses (an announcement to everyone is no introduction).
// - A claim that would move a live neighbour (its Ethernet address heard
//   within the lifetime) to another Ethernet address is held back and
//   counted; the old address is asked (probe). If it answers, the claim is
//   dropped; if it does not within probe_wait, the held claim goes through
//   (release) and the neighbour has moved, as a restarted PC moves.
// Pure code: time is given by the caller. Not thread-safe.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace resident::links {

class ArpGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  using Mac = std::array<std::uint8_t, 6>;

  struct Actions {
    std::function<void(const std::string&)> say;             // one line, no newline
    std::function<void(std::uint32_t ip)> probe;             // ask who has ip (host order)
    std::function<void(std::uint32_t ip)> announce;          // tell ip is ours (host order)
    std::function<void(const std::vector<std::uint8_t>&)> release;  // a held frame, for our ARP now
  };
  struct Counts {
    std::uint64_t conflicts = 0;  // claims of our own addresses
    std::uint64_t held = 0;       // claims that would have moved a live neighbour
    std::uint64_t moved = 0;      // held claims let through: the old one no longer answered
  };

  explicit ArpGuard(Actions actions, std::chrono::milliseconds lifetime = std::chrono::minutes(5),
                    std::chrono::milliseconds probe_wait = std::chrono::seconds(1))
      : actions_(std::move(actions)), lifetime_(lifetime), probe_wait_(probe_wait) {}

  // Our own addresses (host order) and the Ethernet address each is ours
  // under; set_own replaces them (0 for none).
  void set_own(std::vector<std::pair<std::uint32_t, Mac>> own) { own_ = std::move(own); }

  // A frame from the wire: true if our ARP may see it.
  bool pass(const std::uint8_t* f, std::size_t n, Time now);
  // Held claims whose probe went unanswered go through.
  void tick(Time now);
  std::optional<Time> deadline() const;

  const Counts& counts() const { return counts_; }

 private:
  struct Held {
    Time until;
    Mac claimant;
    std::vector<std::uint8_t> frame;
  };
  bool live(const Mac& m, Time now) const;

  Actions actions_;
  std::chrono::milliseconds lifetime_, probe_wait_;
  std::vector<std::pair<std::uint32_t, Mac>> own_;
  std::map<std::uint32_t, Mac> owner_;       // ip -> the Ethernet address it is at
  std::map<Mac, Time> heard_;                // Ethernet address -> last frame from it
  std::map<std::uint32_t, Held> held_;       // ip -> a claim waiting on its probe
  std::map<std::uint32_t, Time> settled_;    // ip -> no new probe before this
  std::optional<Time> announced_;
  bool said_conflict_ = false, said_held_ = false;
  Counts counts_;
};

}  // namespace resident::links
