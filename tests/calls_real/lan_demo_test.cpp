// lan_demo as a process on the real resident stack: the LAN confined to
// loopback, its peers ours on 127.0.0.1, port 7 reached through a forward.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

#include "peers.h"
#include "scratch_dir.h"

namespace {

// The demo runs as a child process and its output drives the test: each line it prints is kept in
// out, and the line announcing the listener is the cue to connect from outside. The checks on out
// come after the child has ended, so they don't depend on the order of its output.
TEST(LanDemo, ConnectsListensAcceptsAndMovesTcpAndUdpData) {
  rt::TcpServer echo(rt::echo);
  rt::UdpSocket udp;
  // Answers in its own thread because the main thread is blocked reading the demo's output; a
  // payload other than ping gets no reply.
  std::thread answer([&] {
    std::string got;
    sockaddr_in from{};
    if (udp.recv(&got, &from, 20000) && got == "ping") udp.send("pong", from);
  });
  uint16_t forward = rt::free_port();

  ScratchDir dir("lan_demo");  // removed also when an assertion fails
  ASSERT_TRUE(dir.ok());
  std::string cfg = dir / "SOCKET.CFG";
  FILE* f = std::fopen(cfg.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fputs("IP 10.0.2.15\r\nSUBNET 255.255.255.0\r\nGW 10.0.2.2\r\n", f);
  std::fclose(f);

  std::string cmd = "cd '" + dir.path() + "' && env PC_ISOLATE=1 PC_FORWARD=tcp:127.0.0.1:" +
                    std::to_string(forward) + ":7 '" LAN_DEMO_BIN "' " + std::to_string(echo.port()) +
                    " " + std::to_string(udp.port()) + " </dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char line[256];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    out += line;
    // Compared with its newline, so the whole line must match.
    if (std::string(line) == "listening on 7\n") {
      rt::Fd c = rt::tcp_connect(forward);
      ASSERT_GE(c.get(), 0);
      ASSERT_TRUE(rt::send_all(c.get(), "hello, guest\n"));
      // The 13 bytes are the text with its newline, upper-cased by the demo.
      EXPECT_EQ(rt::recv_upto(c.get(), 13), "HELLO, GUEST\n");
    }
  }
  // pclose waits for the child and gives its wait status, decoded below.
  int status = pclose(p);
  answer.join();

  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << out;
  EXPECT_NE(out.find("tcp out: hello, host\n"), std::string::npos) << out;
  EXPECT_NE(out.find("udp: pong from 10.0.2.2 port " + std::to_string(udp.port()) + "\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("tcp in: HELLO, GUEST\n"), std::string::npos) << out;
}

}  // namespace
