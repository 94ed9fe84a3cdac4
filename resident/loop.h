// The stack's loop: services (work with a due/next/run shape) and
// pollables (descriptors, read after a poll) turned together. Any thread
// that holds the CPU may turn it: the network thread with a time-out (it
// sleeps in poll() without the CPU), a request or the idle interrupt with
// none. Every sleep is to the soonest deadline, by deadline.h's rule.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <vector>

#include "deadline.h"

namespace resident {

class Service {
 public:
  virtual ~Service() = default;
  // Run every turn; due() says it should not wait for the next poll, next()
  // when it will have work if nothing arrives before.
  virtual void run(TimePoint now) = 0;
  virtual bool due(TimePoint now) const = 0;
  virtual std::optional<TimePoint> next(TimePoint now) const = 0;
};

class Pollable {
 public:
  virtual ~Pollable() = default;
  // Adds its descriptors (fds[0..base) are others') and may shorten the
  // time-out; dispatch() reads what the poll found.
  virtual void fill(std::vector<pollfd>& fds, std::uint32_t* timeout_ms) = 0;
  // The same for a turn that does not sleep (a request, the idle
  // interrupt, a check whether the sleeper must wake): a pollable whose
  // fill is costly may hand back the set it kept from its last fill, as
  // long as nothing it knows of has changed since.
  virtual void fill_kept(std::vector<pollfd>& fds, std::uint32_t* timeout_ms) {
    fill(fds, timeout_ms);
  }
  virtual void dispatch(const std::vector<pollfd>& fds, bool poll_failed) = 0;
  // Counts the descriptors it opened or closed: a number reused for a new
  // one is not the one a sleeping poll watches.
  virtual std::uint64_t generation() const { return 0; }
};

// An eventfd that wakes the sleeping turn. Signalled at most once until
// the turn clears it, so a busy caller costs one write per sleep.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  void signal();
  void clear();

 private:
  int fd_ = -1;
  std::atomic<bool> pending_{false};
};

class Loop {
 public:
  explicit Loop(const TimeSource& time) : time_(time) {}

  // In the order they run each turn.
  void add(Service& s) { services_.push_back(&s); }
  void add(Pollable& p) { pollables_.push_back(&p); }

  // One turn: run every service, then poll up to `timeout_ms` (none: do
  // not wait) for the pollables and the waker, then dispatch. `unlock` and
  // `lock` let go of the CPU around a poll that may sleep.
  // True when it found something to do: work due, or a descriptor ready.
  template <typename Unlock, typename Lock>
  bool turn(std::optional<std::uint32_t> timeout_ms, Unlock unlock, Lock lock);

  // Whether work is due now, or a deadline comes sooner than the sleeping
  // turn planned: then it should be woken.
  bool needs_wake() const;

  // For a caller that worked on the parts outside a turn (a request): wakes
  // the sleeping turn if it should look again (see stale()).
  void settle();

  // Milliseconds to sleep from now (at most `limit`): 0 when work is due.
  std::uint32_t sleep_ms(std::uint32_t limit) const;

  // A caller that turns the loop itself until `t` (a program exchanging
  // data, with a turn at each data request and idle interrupt) meets the
  // deadlines before then: the sleeper is planned to wake at `t` at the
  // soonest, and not woken for them. Work due now still wakes it.
  void hold(TimePoint t) { hold_ = t; }

  // A pollable asked for a poll soon (slirp's notify): the next turn polls
  // without waiting and dispatches; a turn that did not wait dispatches
  // again itself, and wakes the sleeper only if the ask outlasts that.
  void ask_poll() { poll_asked_ = true; }

  Waker& waker() { return waker_; }
  // A poll that, in an exchange, looks a few tens of microseconds before it
  // sleeps: a reply that comes that soon costs no sleep and wake-up.
  int poll_briefly_then(std::vector<pollfd>& fds, int timeout_ms);

 private:
  const TimeSource& time_;
  std::vector<Service*> services_;
  std::vector<Pollable*> pollables_;
  Waker waker_;
  std::vector<pollfd> fds_;
  // Counts fills: a turn that finds another turn filled the poll set since
  // its own fill does not dispatch with its stale one.
  std::uint64_t fills_ = 0;
  std::optional<TimePoint> planned_;  // when the sleeping turn wakes by itself
  // What the sleeping turn polls: every descriptor and what it waits for.
  std::vector<std::pair<int, short>> planned_set_;
  std::uint64_t planned_generation_ = 0;
  std::uint64_t generation() const;
  std::vector<pollfd> check_;
  bool exchanging_ = false;  // the last sleeping poll was woken almost at once
  TimePoint hold_{};
  bool poll_asked_ = false;
  TimePoint held(TimePoint deadline) const;

  // Whether the sleeping turn sleeps on what it would sleep on now: the
  // pollables fill a fresh set, which the planned one must cover with the
  // same descriptors (none opened or closed since), and no part
  // may be due or fall due before the planned wake-up. Whatever changed the
  // set or a timer (a request, a turn that did not wait, a link that gave
  // no notice) is caught here, not by each change remembering to wake.
  bool stale();
  static bool covered(const std::vector<pollfd>& fds,
                      const std::vector<std::pair<int, short>>& planned);
};

template <typename Unlock, typename Lock>
bool Loop::turn(std::optional<std::uint32_t> timeout_ms, Unlock unlock, Lock lock) {
  TimePoint now = time_.now();
  bool found = false;
  for (Service* s : services_) {
    found = found || s->due(now);
    s->run(now);
  }
  std::uint32_t t = timeout_ms ? sleep_ms(*timeout_ms) : 0;
  std::vector<pollfd> local;
  // the sleeping turn's set lives in the loop; a turn that does not wait
  // polls a set of its own
  std::vector<pollfd>& fds = timeout_ms ? fds_ : local;
  fds.clear();
  // a turn that does not wait leaves the waker to the sleeper it is for
  fds.push_back(pollfd{timeout_ms ? waker_.fd() : -1, POLLIN, 0});
  for (Pollable* p : pollables_) {
    if (timeout_ms) p->fill(fds, &t);
    else p->fill_kept(fds, &t);
  }
  std::uint64_t mine = ++fills_;
  if (timeout_ms) {
    planned_ = time_.now() + std::chrono::milliseconds(t);
    planned_set_.clear();
    for (const pollfd& p : fds) planned_set_.emplace_back(p.fd, p.events);
    planned_generation_ = generation();
  }
  int n;
  if (t > 0) {
    unlock();
    n = poll_briefly_then(fds, int(t));
    lock();
  } else {
    n = ::poll(fds.data(), nfds_t(fds.size()), 0);
  }
  if (timeout_ms) planned_.reset();
  if (fds[0].revents & POLLIN) waker_.clear();
  if (mine == fills_) {
    poll_asked_ = false;
    for (Pollable* p : pollables_) p->dispatch(fds, n < 0);
  }
  if (!timeout_ms) {
    // what the poll brought in is worked on now, not after a hand-over
    for (Service* s : services_) s->run(time_.now());
    for (int again = 0; again < 2 && poll_asked_; ++again) {
      local.clear();
      local.push_back(pollfd{-1, POLLIN, 0});
      std::uint32_t none = 0;
      for (Pollable* p : pollables_) p->fill_kept(local, &none);
      ++fills_;
      int m = ::poll(local.data(), nfds_t(local.size()), 0);
      poll_asked_ = false;
      for (Pollable* p : pollables_) p->dispatch(local, m < 0);
      for (Service* s : services_) s->run(time_.now());
      if (m > 0) n = m;
    }
    if (planned_ && stale()) waker_.signal();
  }
  return found || n > 0;
}

}  // namespace resident
