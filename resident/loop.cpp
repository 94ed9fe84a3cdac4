#include "loop.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace resident {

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
  TimePoint now = time_.now();
  Soonest soonest;
  for (Service* s : services_) {
    if (s->due(now)) return 0;
    soonest.consider(s->next(now));
  }
  std::int64_t t = limit;
  if (soonest.at()) t = std::min<std::int64_t>(t, ms_until(now, *soonest.at()));
  return std::uint32_t(t);
}

bool Loop::needs_wake() const {
  TimePoint now = time_.now();
  Soonest soonest;
  for (Service* s : services_) {
    if (s->due(now)) return true;
    soonest.consider(s->next(now));
  }
  if (!planned_) return false;  // nobody sleeps: the loop looks again anyway
  return soonest.at() && *soonest.at() < *planned_;
}

}  // namespace resident
