// What the shared-LAN tests start: PCs as processes on a switch, lan_nat,
// and the host's side of their connections.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "peers.h"
#include "process.h"
#include "scratch_dir.h"

namespace lantest {

using namespace std::chrono_literals;

inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A program on the switch at `dir`, in a folder of its own whose SOCKET.CFG
// gives it `ip`.
class Pc {
 public:
  Pc(const std::string& bin, const std::vector<std::string>& args, const std::string& dir,
     const std::string& ip, std::vector<std::string> env = {}, const std::string& dns = "10.0.2.3")
      : folder_("lan_test") {
    folder_.write("SOCKET.CFG", "IP " + ip + "\r\nSUBNET 255.255.255.0\r\nGW 10.0.2.2\r\nDNS1 " +
                                    dns + "\r\n");
    env.insert(env.end(), {"PC_ISOLATE=1", "PC_FORWARD=", "PC_LAN=vde:" + dir, "NO_COLOR=1"});
    proc_ = std::make_unique<Process>(bin, args, env, folder_.path());
  }
  Process& p() { return *proc_; }
  std::string path(const std::string& name) const { return folder_ / name; }
  bool says(const std::string& text, std::chrono::milliseconds limit = 20s) {
    return eventually([&] { return proc_->out().find(text) != std::string::npos; }, limit);
  }
  std::string said() { return proc_->out() + proc_->err(); }

 private:
  ScratchDir folder_;
  std::unique_ptr<Process> proc_;
};

inline std::unique_ptr<Pc> echo_server(const std::string& dir, const std::string& ip,
                                std::vector<std::string> env = {}) {
  auto pc = std::make_unique<Pc>(ECHO_SERVER_BIN, std::vector<std::string>{}, dir, ip, env);
  EXPECT_TRUE(pc->says("Listening on port 7 ")) << pc->said();
  return pc;
}

// lan_nat on the switch at `dir`, once it has said it runs.
inline std::unique_ptr<Process> lan_nat(const std::string& dir, std::vector<std::string> env = {}) {
  env.push_back("PC_ISOLATE=1");
  auto p = std::make_unique<Process>(LAN_NAT_BIN, std::vector<std::string>{dir}, env);
  EXPECT_TRUE(eventually([&] { return p->err().find("lan_nat: on ") != std::string::npos || !p->running(); }))
      << p->err();
  EXPECT_TRUE(p->running()) << p->err();
  return p;
}

// Sends data while reading the echo, so neither side's window stalls.
inline std::string echo_through(int fd, const std::string& data, int timeout_ms = 20000) {
  if (fd < 0) return "connect failed";
  std::string back;
  std::thread reader([&] { back = rt::recv_upto(fd, data.size(), timeout_ms); });
  rt::send_all(fd, data);
  reader.join();
  return back;
}

// What lan_probe's send mode sends: byte i of the stream.
inline std::string probe_stream(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = char(std::uint8_t(i * 131u + (i >> 11) * 7u + (i >> 19)));
  return s;
}

}  // namespace lantest
