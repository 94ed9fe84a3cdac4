// The library opened on the fake stack: DOS with a SOCKET.CFG of our own in
// a scratch directory, the BIOS and its timer (sock_delay and the tick), and
// a stack that hands out connection ids from a counter for every open and
// listen request.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bios.h"
#include "cfg_dir.h"
#include "dos.h"
#include "fake_stack.h"
#include "machine.h"
#include "sockint.h"

namespace calls {

using fake::Answer;
using fake::Event;
using fake::FakeStack;
using fake::Request;

inline constexpr uint8 kMyIp[4] = {192, 168, 1, 5};

inline sockaddr_in inet(uint8 a, uint8 b, uint8 c, uint8 d, uint16 port, int16 family = AF_INET) {
  sockaddr_in in{};
  in.sin_family = family;
  in.sin_port = htons(port);
  in.sin_addr.s_b1 = a;
  in.sin_addr.s_b2 = b;
  in.sin_addr.s_b3 = c;
  in.sin_addr.s_b4 = d;
  return in;
}
inline const sockaddr* sa(const sockaddr_in& in) { return reinterpret_cast<const sockaddr*>(&in); }
inline sockaddr* sa(sockaddr_in& in) { return reinterpret_cast<sockaddr*>(&in); }

class Calls : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.write("SOCKET.CFG", "IP 192.168.1.5\r\nSUBNET 255.255.255.0\r\nGW 192.168.1.1\r\n");
    dos_ = std::make_unique<pc::Dos>(std::vector<std::string>{}, "P", "");
    bios_ = std::make_unique<pc::Bios>([](std::string_view) {}, false);
    timer_ = std::make_unique<pc::Timer>();
    stack_ = std::make_unique<FakeStack>(0x61);
    stack_->answer(1, 0, {.fills = {fake::at(44, int16(3))}});
    auto hand_out = [this](FakeStack&, byte* block) {
      int16 id = next_tid_.fetch_add(1);
      std::memcpy(block + 8, &id, 2);
    };
    stack_->answer(6, 0, {.during = hand_out});
    stack_->answer(6, 1, {.during = hand_out});
    ASSERT_EQ(open_sock_lib(memory_, sizeof memory_), 12);
    stack_->clear();
  }

  void TearDown() override {
    if (sock_lib_initialized != 0) close_sock_lib();
    stack_.reset();
    timer_.reset();
    bios_.reset();
    dos_.reset();
  }

 public:
  FakeStack& stack() { return *stack_; }
  static socket_struct* rec(SOCKET s) { return sock_lib_s_tab[s].get(); }

  // The requests the stack received, without the tick's send announcements.
  std::vector<Request> requests() const {
    std::vector<Request> out;
    for (const Request& r : stack_->requests())
      if (!(r.major == 6 && r.minor == 3)) out.push_back(r);
    return out;
  }

  bool status(int16 tid, int16 st) {
    API_CB_CTRL c{};
    c.status = st;
    c.id = tid;
    return stack_->raise(Event::status, &c);
  }

  // The stack answers the next receive-window request (the one connect
  // makes) with this status for the connection.
  void open_outcome(int16 st) {
    stack_->answer(6, 2, {.during = [st](FakeStack& f, byte* block) {
                            API_CB_CTRL c{};
                            c.status = st;
                            std::memcpy(&c.id, block + 8, 2);
                            f.raise(Event::status, &c);
                          }});
  }

  SOCKET bound(int16 type, uint16 port) {
    SOCKET s = socket(AF_INET, type, 0);
    sockaddr_in in = inet(0, 0, 0, 0, port);
    EXPECT_EQ(bind(s, sa(in), 16), 0);
    return s;
  }

  // A stream socket listening on port 7; an open that a connect on it or on
  // what it accepts sends by mistake ends at once.
  SOCKET listening() {
    open_outcome(3);
    SOCKET l = bound(SOCK_STREAM, 7);
    EXPECT_EQ(listen(l, 1), 0);
    return l;
  }

  // The connection a listening() socket accepts first.
  SOCKET accepted() {
    SOCKET l = listening();
    status(0, 0);
    return accept(l, nullptr, nullptr);
  }

  // A stream socket connected to 10.0.2.2:port, the local port 4000.
  SOCKET connected(uint16 port = 80) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, 0);
    stack_->answer(6, 0, {.fills = {fake::at(32, uint16(4000))},
                          .during = [this](FakeStack&, byte* block) {
                            int16 id = next_tid_.fetch_add(1);
                            std::memcpy(block + 8, &id, 2);
                          }});
    open_outcome(0);
    sockaddr_in to = inet(10, 0, 2, 2, port);
    EXPECT_EQ(connect(s, sa(to), 16), 0);
    stack_->answer(6, 2, {});
    return s;
  }

  // A datagram socket bound to port, connected to 10.0.2.2:peer_port,
  // whose hardware address the stack knows.
  SOCKET udp_connected(uint16 port, uint16 peer_port) {
    SOCKET s = bound(SOCK_DGRAM, port);
    know_hardware(true);
    sockaddr_in to = inet(10, 0, 2, 2, peer_port);
    EXPECT_EQ(connect(s, sa(to), 16), 0);
    return s;
  }

  // ARP look-ups find 52:55:0A:00:02:02, or never find anything.
  void know_hardware(bool known) {
    if (known)
      stack_->answer(12, 1, {.fills = {fake::at(14, std::string_view("\x52\x55\x0a\x00\x02\x02"))}});
    else
      stack_->answer(12, 1, {});
  }

  // Received TCP data offered to a socket's connection; returns what it took.
  uint16 deliver(SOCKET s, const std::string& data) {
    API_CB_RX rx{};
    rx.ctrl.id = int16(rec(s)->tcp_tid);
    rx.net_len = uint16(data.size());
    rx.net_ptr = far_ptr<uint8>::cast(far_of(data.data()));
    EXPECT_TRUE(stack_->raise(Event::receive, &rx));
    return rx.consumed_len;
  }

  // The stack pulls up to room bytes of a connection's queued data.
  std::string pull(int16 tid, uint16 room) {
    std::string buf(room, '\0');
    API_CB_TX tx{};
    tx.ctrl.id = tid;
    tx.net_len = room;
    tx.net_ptr = far_ptr<uint8>::cast(far_of(buf.data()));
    stack_->raise(Event::transmit, &tx);
    buf.resize(tx.filled_len);
    return buf;
  }

  // A datagram from 10.0.2.2:src_port to dst_port.
  void datagram(uint16 src_port, uint16 dst_port, const std::string& data) {
    API_CB_UDP u{};
    u.src_port = htons(src_port);
    u.dst_port = htons(dst_port);
    const uint8 from[4] = {10, 0, 2, 2};
    std::memcpy(u.src_ip, from, 4);
    u.data_len = uint16(data.size());
    u.data_ptr = far_ptr<uint8>::cast(far_of(data.data()));
    EXPECT_TRUE(stack_->raise(Event::udp, &u));
  }

  std::atomic<int16> next_tid_{0};

 private:
  alignas(16) static inline uint8 memory_[12 * 2400];
  cfgtest::CfgDir dir_;
  std::unique_ptr<pc::Dos> dos_;
  std::unique_ptr<pc::Bios> bios_;
  std::unique_ptr<pc::Timer> timer_;
  std::unique_ptr<FakeStack> stack_;
};

}  // namespace calls
