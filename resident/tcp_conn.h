// The insides of Tcp shared by tcp.cpp (ids, open, listen, close, lwIP's
// callbacks, the loop's service) and tcp_flow.cpp (data both ways, the
// half-close, what each connection has to do and when).
#pragma once

#include <deque>
#include <vector>

#include "tcp.h"

namespace resident {

// Connections a port holds for its client beyond its waiting listens,
// handshakes under way included: a one-at-a-time server's later peers wait
// here for its next listen. Past this a new peer's SYN is dropped, and the
// peer sends it again later.
inline constexpr std::size_t kListenBacklog = 32;

namespace tcp_time {
inline constexpr auto kOpenTimeout = std::chrono::seconds(20);
// A listener nobody waits on keeps taking connections this long, so the
// short gap between a client's listen requests loses nothing.
inline constexpr auto kListenLinger = std::chrono::seconds(10);
// After an announcement or a pull that found data, the client is asked again
// this long (every few ms when it had nothing), not only when it announces.
inline constexpr auto kPullLinger = std::chrono::milliseconds(100);
inline constexpr auto kPullRetry = std::chrono::milliseconds(1);
// A client enters a new id in its tables only after the request that made
// it has returned, with interrupts enabled: the id's first status waits
// until the client names it in a request, or this long.
inline constexpr auto kFreshHold = std::chrono::milliseconds(20);
// After the peer's FIN the client may still answer what it read last: the
// end waits until the client has taken every byte, reopened its whole
// window (its queue is empty) and then had nothing to send for this long.
// A client that reopens only part of its window gets the longer bound.
// A program that waits (INT 28h) with nothing to send, and has made no
// request since its last one for this connection, is done with it at once.
inline constexpr auto kHalfCloseGrace = std::chrono::milliseconds(250);
inline constexpr auto kHalfCloseLimit = std::chrono::seconds(2);

}  // namespace tcp_time

// The engine side of one connection: the pcb and what it brought in.
struct Tcp::Flow {
  Tcp* tcp = nullptr;
  tcp_pcb* pcb = nullptr;
  Conn* conn = nullptr;         // the client's id, once it has one
  Listener* listener = nullptr;  // in its backlog: accepted, waiting for a listen request
  std::deque<pbuf*> held;       // received, not yet taken by the client
  std::uint16_t held_off = 0;   // bytes of held.front() already taken
  std::uint32_t held_bytes = 0;
  bool connected = false;
  bool fin = false;   // the peer has closed its side
  bool gone = false;  // lwIP freed the pcb (reset, time-out)
  err_t err = ERR_OK;
  bool closing = false;            // the client closed; unsent data still to go
  std::vector<std::uint8_t> unsent;  // pulled, not yet taken by the engine
};

struct Tcp::Conn {
  // The client's id and what became of it.
  Client* owner = nullptr;
  int16 tid = 0;
  bool listen = false;
  Phase phase = Phase::Opening;
  Flow* flow = nullptr;
  int16 verdict = -1;  // a failure decided at request time, reported by the loop
  far_ptr<API_TCPOPEN_STRUCT> block;  // listen: where the ports go when up
  TimePoint deadline{};     // an open gives up then
  TimePoint fresh_until{};  // no events before this unless named
  // Its ends.
  std::uint16_t local_port = 0;
  std::uint32_t remote_ip = 0;
  std::uint16_t remote_port = 0;
  // The client's receive side.
  struct {
    std::uint32_t window = 0;
    std::uint32_t capacity = 1;  // its buffer: a window this big means empty
  } rx;
  // Its sending side: asked for data as if it had announced some.
  struct {
    bool on = false;
    bool idle = false;  // the last ask found nothing: ask again at `next`
    TimePoint until{};  // asked until then since it last had data
    TimePoint next{};
    bool got_nothing = false;  // the last pull asked and got nothing
  } pull;
  // After the peer's FIN.
  struct {
    bool half = false;  // every byte taken and the window open
    bool done = false;  // ... and the waiting program had nothing more to say
    TimePoint quiet_since{};        // the client's sending side last showed life
    std::uint32_t own_request = 0;  // the client's request count at its last for this id
  } end;

  bool fresh(TimePoint now) const;
  TimePoint end_at() const;
};

struct Tcp::Listener {
  std::uint16_t port = 0;
  int16 client = 0;  // whose listen opened the port
  tcp_pcb* pcb = nullptr;
  std::deque<Conn*> waiters;
  std::deque<Flow*> backlog;
  TimePoint linger_until{};
};

// What one connection has to do, derived from its state alone (as the
// UART derives its interrupt from its registers): serve() does what is due,
// and the loop asks the same function whether anything is due now and when
// the next thing falls due by time alone.
struct Tcp::Work {
  bool report = false;  // a decided failure, a start, or the engine's end to tell
  bool offer = false;   // received bytes and room in the client's window
  bool ask = false;     // the client's turn to be asked for data, with room to take it
  bool close = false;   // the half-close rule has a step to take
  // Not work but state the rules derive: the client's quiet is held while
  // the engine is full, and the half-close lasts only while `half_open`.
  bool engine_full = false;
  bool half_open = false;
  Soonest at;           // when something falls due by time alone
  bool now() const { return report || offer || ask || close; }
};

}  // namespace resident
