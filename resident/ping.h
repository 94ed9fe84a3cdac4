// ICMP echo for the ping request: one ping event per accepted request.
#pragma once

#include <vector>

#include "core.h"
#include "loop.h"
#include "lwip.h"

namespace resident {

class Pinger : public Service {
 public:
  explicit Pinger(Core& core);
  ~Pinger() override;
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  int16 start(Client& c, API_PING_STRUCT* b);
  int16 abort(Client& c, const API_PING_STRUCT* b);
  void forget(int16 client);

  // Service: sends what is due, reports what is over.
  void run(TimePoint now) override;
  bool due(TimePoint now) const override;
  std::optional<TimePoint> next(TimePoint now) const override;

 private:
  struct Ping {
    int16 client = 0;
    int16 id = 0;
    std::uint32_t ip = 0;
    uint16 count = 1, retries = 0, len = 0;
    uint8 ttl = 255;
    uint16 seq = 0;  // of the last request sent
    uint16 sent = 0, replies = 0, lost = 0;
    bool outstanding = false;
    Clock::time_point due{};
    std::int32_t start_tick = 0, end_tick = 0;
    uint16 reply_ttl = 0;
    int16 verdict = -1;  // set when the ping is over
  };
  static u8_t on_recv(void* arg, raw_pcb* pcb, pbuf* p, const ip_addr_t* addr);
  void transmit(Ping& p);

  Core& core_;
  raw_pcb* pcb_ = nullptr;
  std::vector<Ping> pings_;
  uint16 next_id_ = 1;
};

}  // namespace resident
