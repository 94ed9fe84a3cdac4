// The stack's own resolver: an A query over lwIP UDP to DNS1, then DNS2
// and DNS3, a few tries, one DNS event per accepted request. Messages are
// built and read by c-ares.
#pragma once

#include <string>
#include <vector>

#include "core.h"
#include "loop.h"
#include "lwip.h"

namespace resident {

class Resolver : public Service {
 public:
  explicit Resolver(Core& core);
  ~Resolver() override;
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  int16 start(Client& c, API_DNS_STRUCT* b);
  int16 abort(Client& c, const API_DNS_STRUCT* b);
  void forget(int16 client);

  // Service: sends what is due, reports what is over.
  void run(TimePoint now) override;
  bool due(TimePoint now) const override;
  std::optional<TimePoint> next(TimePoint now) const override;

  static constexpr int kTries = 3;
  static constexpr auto kTryTime = std::chrono::seconds(1);

 private:
  struct Lookup {
    int16 client = 0;
    int16 id = 0;
    std::string name;
    uint16 qid = 0;
    int tries = 0;
    int server = -1;  // index of the server asked last
    std::uint32_t asked = 0;
    Clock::time_point due{};
    int16 verdict = -1;
    std::vector<std::uint32_t> addrs;
  };
  static void on_recv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);
  void ask(Lookup& l);
  void answer(Lookup& l, const uint8* msg, std::size_t len);

  Core& core_;
  udp_pcb* pcb_ = nullptr;
  std::vector<Lookup> lookups_;
  uint16 next_id_ = 1;
  uint16 next_qid_;
};

}  // namespace resident
