// PAP (RFC 1334), our side only: we authenticate ourselves to a peer that
// asked for it. The user name and password never reach a trace line.
#pragma once

#include <cstdint>
#include <optional>

#include "fsm.h"

namespace resident::ppp {

class Engine;

class Pap {
 public:
  explicit Pap(Engine& e) : e_(e) {}
  void start(Time now);
  void stop() { active_ = false, timer_.reset(); }
  void input(const std::uint8_t* p, std::size_t len);
  void tick(Time now);
  std::optional<Time> deadline() const { return timer_; }

 private:
  void send(Time now);
  Engine& e_;
  bool active_ = false;
  int tries_ = 0;
  std::uint8_t id_ = 0;
  std::optional<Time> timer_;
};

}  // namespace resident::ppp
