// An open library on the fake stack, run in a directory of its own that
// holds a small SOCKET.CFG (the reader opens it in the current directory).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cfg_dir.h"
#include "fake_stack.h"
#include "sockint.h"
#include "sockutil.h"

namespace core {

inline constexpr int16 kClientId = 4;
inline constexpr const char* kConfig = "IP 10.0.2.15\r\nSUBNET 255.255.255.0\r\nGW 10.0.2.2\r\n";

// The application's memory block: the largest a 16-bit size can give.
inline byte* block() {
  alignas(16) static byte b[65536];
  return b;
}

// A directory of its own holding `text` as SOCKET.CFG (none when null).
class ConfigDir : public cfgtest::CfgDir {
 public:
  explicit ConfigDir(const char* text = kConfig) {
    if (text != nullptr) write("SOCKET.CFG", text);
  }
};

inline void reset_library() {
  if (sock_lib_initialized != 0) close_sock_lib();
  sock_lib_initialized = 0;
  sock_lib_max_sock_id = 0;
  for (auto& e : sock_lib_s_tab) table_set(e, far_ptr<socket_struct>::null());
  for (auto& e : sock_lib_t_tab) table_set(e, far_ptr<socket_struct>::null());
  global_socket_error = 0;
  shared_set(sock_lib_check_connection_flag, 0);
  shared_set(tcp_api_inuse, 0);
  tcp_loaded_flag = 0;
  tcp_dos_int = 0;
  clientid = 0xFFFF;
  clientvm = 0;
}

inline std::vector<uint8> bytes(std::size_t n, uint8 first = 1) {
  std::vector<uint8> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = uint8(first + i * 13);
  return v;
}

inline socket_struct* rec(int i) { return sock_lib_s_tab[i].get(); }

// A stack at 0x61 that registers us; the library is reset before and after.
class Stacked : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_library();
    stack_ = std::make_unique<fake::FakeStack>(0x61);
    stack_->answer(1, 0, {.return_code = 0, .fills = {fake::at(44, kClientId)}});
  }
  void TearDown() override {
    if (stack_) stack_->drain();
    reset_library();
    stack_.reset();
  }
  fake::FakeStack& stack() { return *stack_; }

  std::vector<fake::Request> requests(byte major, byte minor) const {
    std::vector<fake::Request> out;
    for (const fake::Request& r : stack_->requests())
      if (r.major == major && r.minor == minor) out.push_back(r);
    return out;
  }

  ConfigDir dir_;
  std::unique_ptr<fake::FakeStack> stack_;
};

// Opened with `records` records and the request log cleared.
class Open : public Stacked {
 protected:
  explicit Open(int16 records = 4) : records_(records) {}
  void SetUp() override {
    Stacked::SetUp();
    ASSERT_EQ(open_sock_lib(block(), uint16(records_ * SOCK_SLICE_SIZE)), records_);
    stack().clear();
  }
  int16 records_;

  // A stream socket whose connection `tid` is up.
  socket_struct* established(int i, int16 tid) {
    socket_struct* s = rec(i);
    s->inuse = 1;
    s->sock_type = SOCK_STREAM;
    s->connect = 1;
    s->tcp_tid = uint16(tid);
    s->tcp.tid = tid;
    shared_set(s->conn_state, CONN_ESTABLISHED);
    table_set(sock_lib_t_tab[tid], far_of(s));
    return s;
  }

  // A datagram socket bound to `port`.
  socket_struct* datagram(int i, uint16 port) {
    socket_struct* s = rec(i);
    s->inuse = 1;
    s->sock_type = SOCK_DGRAM;
    s->bind = 1;
    s->sock_port = port;
    return s;
  }
};

inline API_CB_CTRL status_event(int16 id, int16 status) {
  API_CB_CTRL c{};
  c.length = sizeof c;
  c.status = status;
  c.id = id;
  return c;
}

}  // namespace core
