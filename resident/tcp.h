// TCP for the stack's clients: connection ids 0..20 per client over lwIP
// pcbs. lwIP's callbacks only record what happened; events to the client
// are raised from service(), by the loop or at the end of the request that
// concerns the connection, never from inside the engine.
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "core.h"
#include "loop.h"
#include "lwip.h"

namespace resident {

class Tcp : public Service {
 public:
  explicit Tcp(Core& core);
  ~Tcp() override;
  Tcp(const Tcp&) = delete;
  Tcp& operator=(const Tcp&) = delete;

  static constexpr int kIds = API_MAX_TID + 1;

  // Requests. open/listen hand out an id and a status event follows; with
  // every id live they return kNoRoom, write no id and raise nothing.
  int16 open(Client& c, API_TCPOPEN_STRUCT* b);
  int16 listen(Client& c, API_TCPOPEN_STRUCT* b);
  int16 window(Client& c, int16 tid, uint16 size);
  int16 send(Client& c, int16 tid, uint16 len, bool push);
  int16 close(Client& c, int16 tid, bool abort);
  int16 status(Client& c, API_TCPOPEN_STRUCT* b);
  // Deregistration: every connection of the client goes, without events.
  void forget(Client& c);
  // The link went down: every connection over it ends (an opening one as
  // unreachable, an open one as reset), reported by the next service().
  void link_down();

  // Raises whatever is due; the second form serves one connection only.
  void service();
  void service(Client& c, int16 tid);
  // The program waits: asks every connection with room for data. True when
  // that left work for the loop (bytes to send, an end to report).
  bool pull_waiting();
  // Whether the program has stayed halted since its last idle interrupt
  // (the stack's answer; false until it gives one).
  void set_program_waits(std::function<bool()> f) { program_waits_ = std::move(f); }
  // Service: the loop's share.
  void run(TimePoint) override { service(); }
  bool due(TimePoint now) const override;
  std::optional<TimePoint> next(TimePoint now) const override;
  std::uint32_t established() const;
  std::size_t held_bytes() const;
  // Bytes of closed connections the engine has not taken yet.
  std::size_t closing_bytes() const;
  std::size_t peak_held_bytes() const { return peak_held_; }

 private:
  struct Flow;  // the engine's side of a connection
  struct Conn;  // the client's id
  struct Work;
  struct Listener;
  enum class Phase { Opening, Listening, Up };

  bool admits(std::uint32_t src, std::uint16_t sport, std::uint16_t dport) const;
  Conn* find(Client& c, int16 tid);
  Conn* known(Client& c, int16 tid);
  Conn* allocate(Client& c, bool listen, API_TCPOPEN_STRUCT* b);
  Flow* new_flow(tcp_pcb* pcb);
  void destroy_flow(Flow* flow);
  void widen_segments(tcp_pcb* pcb) const;
  void detach_close(Flow* flow);
  void detach_abort(Flow* flow);
  void release(Conn* c, bool abort);
  void report(Conn* c, int16 status);
  bool serve(Conn* c);  // false when the connection ended
  void offer(Conn* c);
  std::uint32_t pull(Conn* c, bool asked = false);
  bool half_close_ends(Conn* c);
  void settle(Conn* c, TimePoint now);
  Work work_of(const Conn& c, TimePoint now) const;
  void flush_unsent(Flow* flow);
  std::uint32_t room(const Flow* flow) const;
  void claim(Listener* ls, Conn* c, Flow* flow);
  void close_listener(Listener* ls);
  void serve_listeners();
  void serve_closing();

  static err_t on_connected(void* arg, tcp_pcb* pcb, err_t err);
  static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
  static void on_err(void* arg, err_t err);
  static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err);

  Core& core_;
  std::function<bool()> program_waits_ = [] { return false; };
  std::map<int16, std::array<std::unique_ptr<Conn>, kIds>> tables_;
  // Per client, its free ids in the order they became free.
  std::map<int16, std::deque<int16>> free_ids_;
  std::vector<std::unique_ptr<Flow>> flows_;
  std::map<uint16, std::unique_ptr<Listener>> listeners_;
  std::size_t peak_held_ = 0;
};

}  // namespace resident
