#include "loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace resident {

namespace {
// How long a sleeping poll first looks without sleeping.
constexpr auto kPollSpin = std::chrono::microseconds(80);
// ... when its last sleep was woken this soon: the loop is in an exchange.
constexpr auto kExchange = std::chrono::milliseconds(1);
}  // namespace

// Never destroyed: a stack still running while the process exits (its
// thread detached, see Stack::Impl::stop) reads it to the end.
const TimeSource& host_time() {
  struct Host : TimeSource {
    TimePoint now() const override { return Clock::now(); }
  };
  static const Host* host = new Host;
  return *host;
}

Waker::Waker() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (fd_ >= 0) close(fd_);
}

// A full counter (EAGAIN) is already a wake-up; an eventfd fails no other way.
void Waker::signal() {
  if (pending_.exchange(true)) return;
  std::uint64_t one = 1;
  while (write(fd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Nothing to read (EAGAIN) means another turn cleared it first.
void Waker::clear() {
  std::uint64_t v;
  while (read(fd_, &v, sizeof v) < 0 && errno == EINTR) {
  }
  pending_.store(false);
}

std::uint32_t Loop::sleep_ms(std::uint32_t limit) const {
  if (poll_asked_) return 0;
  TimePoint now = time_.now();
  Soonest soonest;
  for (Service* s : services_) {
    if (s->due(now)) return 0;
    soonest.consider(s->next(now));
  }
  std::int64_t t = limit;
  if (soonest.at()) t = std::min<std::int64_t>(t, ms_until(now, held(*soonest.at())));
  return std::uint32_t(t);
}

TimePoint Loop::held(TimePoint deadline) const { return std::max(deadline, hold_); }

int Loop::poll_briefly_then(std::vector<pollfd>& fds, int timeout_ms) {
  if (exchanging_) {
    auto until = Clock::now() + kPollSpin;
    do {
      int n = ::poll(fds.data(), nfds_t(fds.size()), 0);
      if (n != 0) return n;
    } while (Clock::now() < until);
  }
  auto from = Clock::now();
  int n = ::poll(fds.data(), nfds_t(fds.size()), timeout_ms);
  exchanging_ = n > 0 && Clock::now() - from < kExchange;
  return n;
}

// Every descriptor and interest in `fds` is in the planned set: what the
// sleeper polls wakes it for everything the fresh set would. Less interest
// than planned at most wakes it once for nothing.
bool Loop::covered(const std::vector<pollfd>& fds,
                   const std::vector<std::pair<int, short>>& planned) {
  for (const pollfd& p : fds) {
    bool found = false;
    for (const auto& [fd, events] : planned) {
      if (fd == p.fd && (p.events & ~events) == 0) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::uint64_t Loop::generation() const {
  std::uint64_t g = 0;
  for (const Pollable* p : pollables_) g += p->generation();
  return g;
}

bool Loop::stale() {
  if (needs_wake()) return true;
  std::uint32_t t = std::numeric_limits<std::uint32_t>::max();
  check_.clear();
  check_.push_back(pollfd{waker_.fd(), POLLIN, 0});
  for (Pollable* p : pollables_) p->fill_kept(check_, &t);
  ++fills_;  // the sleeping turn's revents belong to an older fill now
  if (generation() != planned_generation_ || !covered(check_, planned_set_)) return true;
  return time_.now() + std::chrono::milliseconds(t) < *planned_;
}

void Loop::settle() {
  if (!planned_) return;  // nobody sleeps: the loop looks again anyway
  if (stale()) waker_.signal();
}

bool Loop::needs_wake() const {
  if (poll_asked_ && planned_) return true;
  TimePoint now = time_.now();
  Soonest soonest;
  for (Service* s : services_) {
    if (s->due(now)) return true;
    soonest.consider(s->next(now));
  }
  if (!planned_) return false;  // nobody sleeps: the loop looks again anyway
  // Sleeps are in whole milliseconds: a deadline read a fraction sooner
  // than the one the sleeper planned by is the same deadline.
  return soonest.at() && held(*soonest.at()) + std::chrono::milliseconds(1) <= *planned_;
}

}  // namespace resident
