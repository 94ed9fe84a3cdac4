// A small client of the resident stack for tests and the bench: it fills
// request blocks, enters the stack through its vector, and records the
// events its seven entry points receive. Waiting happens without the CPU,
// as a program's foreground would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "api.h"

namespace rt {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

struct Datagram {
  uint16 src_port = 0, dst_port = 0;  // as the record carries them (network order)
  uint8 src_ip[4] = {};
  uint8 src_eth[6] = {}, dst_eth[6] = {};
  std::string data;
};

class Client {
 public:
  explicit Client(uint8 vector);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Fills the header (length, codes, client id) and enters the stack.
  int16 request(void* block, int16 length, uint8 major, uint8 minor);
  // Enters the stack with a block whose header the caller filled.
  int16 call(void* block);

  int16 register_client(bool with_entries = true);
  int16 deregister();
  int16 id() const { return id_; }
  void set_id(int16 id) { id_ = id; }
  API_REGISTER_STRUCT& registration() { return reg_; }

  int16 open(uint32 ip, uint16 port, uint16 rx, int16* tid);
  int16 listen(API_TCPOPEN_STRUCT& b, uint16 port, uint16 max_rx);  // b must stay put
  int16 window(int16 tid, uint16 size);
  int16 announce(int16 tid, uint16 datalen);
  int16 send(int16 tid, const std::string& data);  // queue, then announce
  void queue(int16 tid, const std::string& data);  // queue only, as the library's send
  int16 close(int16 tid);
  int16 abort(int16 tid);
  int16 status(int16 tid, API_TCPOPEN_STRUCT* out);

  // What the receive entry does: take at most `take` bytes of each offer
  // and answer `window_after` (the library takes what fits and answers 0).
  void receive_policy(uint16 take, uint16 window_after);

  // Waits for pred() (evaluated under the client's lock, which it may take
  // again), up to t.
  // Also looks every few ms, for conditions outside the client.
  template <typename Pred>
  bool wait(Pred pred, ms t = 10s) {
    auto end = std::chrono::steady_clock::now() + t;
    std::unique_lock<std::recursive_mutex> g(m_);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= end) return false;
      cv_.wait_for(g, 5ms);
    }
    return true;
  }
  bool wait_status(int16 tid, int16* status, ms t = 10s);
  bool wait_received(int16 tid, std::size_t n, ms t = 10s);

  // Copies of what arrived.
  std::string received(int16 tid);
  std::vector<uint16> offers(int16 tid);  // net_len of each receive event
  std::size_t unsent(int16 tid);
  std::vector<API_CB_CTRL> statuses();
  std::vector<API_CB_PING> pings();
  std::vector<API_CB_CTRL> ppp_events();
  std::vector<API_CB_DNS> lookups();
  std::vector<Datagram> datagrams();
  int event_count();
  void clear_events();
  // Forgets what each connection received and had queued (a long run that
  // reuses ids, as a fuzz target's, would keep it all).
  void clear_data();

 private:
  void on_status(const API_CB_CTRL& r);
  void on_receive(API_CB_RX& r);
  void on_transmit(API_CB_TX& r);

  uint8 vector_;
  int16 id_ = 0;
  API_REGISTER_STRUCT reg_{};
  far_void entries_[7] = {};

  std::recursive_mutex m_;
  std::condition_variable_any cv_;
  uint16 take_ = 0xFFFF, window_after_ = 0;
  int events_ = 0;
  std::vector<API_CB_CTRL> statuses_;
  std::vector<API_CB_PING> pings_;
  std::vector<API_CB_CTRL> ppps_;
  std::vector<API_CB_DNS> lookups_;
  std::vector<Datagram> datagrams_;
  std::map<int16, std::string> rx_;
  std::map<int16, std::vector<uint16>> offers_;
  std::map<int16, std::string> tx_;
};

uint32 ip(const char* dotted);  // network order

}  // namespace rt
