// UDP port registrations and sends. Datagrams that arrive are queued by
// lwIP's callback and handed to the registered clients by service().
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "core.h"
#include "loop.h"
#include "lwip.h"

namespace resident {

class Udp : public Service {
 public:
  explicit Udp(Core& core) : core_(core) {}
  ~Udp() override;
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;

  // The owner is the client id of the request, registered or not (a client
  // that never registered keeps its port open but hears nothing). Each
  // client's registrations of a port are counted: two datagram sockets on
  // one port register it twice, and it stays until both have unregistered.
  int16 add(int16 owner, uint16 port);
  int16 remove(int16 owner, uint16 port);
  int16 send(const API_UDPSEND_STRUCT* head, const uint8* data, uint16 len);
  void forget(int16 owner);

  // Service: hands queued datagrams to their clients.
  void run(TimePoint) override;
  bool due(TimePoint) const override { return !inbox_.empty(); }
  std::optional<TimePoint> next(TimePoint) const override { return std::nullopt; }

 private:
  struct Port {
    Udp* udp = nullptr;
    uint16 port = 0;
    udp_pcb* pcb = nullptr;
    std::vector<std::pair<int16, int>> owners;  // client, registrations
  };
  struct Datagram {
    uint16 port = 0, src_port = 0;
    std::uint32_t src_ip = 0, dst_ip = 0;
    uint8 src_eth[6] = {}, dst_eth[6] = {};
    std::vector<uint8> data;
  };
  static void on_recv(void* arg, udp_pcb* pcb, pbuf* p, const ip_addr_t* addr, u16_t port);
  void drop(std::map<uint16, std::unique_ptr<Port>>::iterator it);

  static constexpr std::size_t kInboxLimit = 256;

  Core& core_;
  std::map<uint16, std::unique_ptr<Port>> ports_;
  std::deque<Datagram> inbox_;
};

}  // namespace resident
