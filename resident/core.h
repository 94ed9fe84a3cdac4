// What the stack's parts share: clients and their entry points, the event
// records and staging buffers clients are pointed at, result and status
// codes, and the Core through which a part raises events.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>

#include "api.h"
#include "counters.h"
#include "deadline.h"
#include "status.h"

namespace resident {

class Interface;

// The seven entry points, in the order of the registration block.
enum class Entry { Status, Receive, Transmit, Ppp, Ping, Dns, Udp };
constexpr int kEntries = 7;

struct Client {
  int16 id = 0;
  far_void entry[kEntries] = {};
  // Counts the client's requests (all but a listen that refills an open
  // port's queue): one since its last for a connection may be part of that
  // connection's answer.
  std::uint32_t requests = 0;
};

// The stack's data segment: the records events point at and the buffers
// data passes through. One of each suffices, as events never nest.
constexpr std::size_t kStage = 16384;
struct Data {
  API_CB_CTRL status;
  API_CB_RX rx;
  API_CB_TX tx;
  API_CB_PING ping;
  API_CB_DNS dns;
  API_CB_UDP udp;
  API_CB_CTRL ppp;
  uint8 rx_stage[kStage];
  uint8 tx_stage[kStage];
  uint8 udp_stage[kStage];
};

class Core {
 public:
  virtual ~Core() = default;
  virtual Client* client(int16 id) = 0;
  // Calls the client's entry for `e` with CX:DX = the record; false when
  // it gave none (events.h fills the records and calls this).
  virtual bool raise(Client& c, Entry e, void* record) = 0;
  // One trace line about an event; those raised inside a request follow
  // the request's own line.
  virtual void trace_event(const char* line) = 0;
  virtual Interface& net() = 0;
  virtual Counters& counters() = 0;
  virtual Data& data() = 0;
  // The resolver's servers (network order, 0 when unset) and their port.
  virtual std::uint32_t dns_server(int index) = 0;
  virtual std::uint16_t dns_port() = 0;
  virtual std::int32_t bios_ticks() = 0;
  // The time the stack's own timers go by.
  virtual TimePoint now() const = 0;
};

inline std::uint32_t load_ip(const uint8* p) {
  std::uint32_t a;
  std::memcpy(&a, p, 4);
  return a;
}
inline void store_ip(uint8* p, std::uint32_t a) { std::memcpy(p, &a, 4); }

}  // namespace resident
