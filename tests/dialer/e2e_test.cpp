// MODEMRUN as a process: a dial script through the built-in modem to a TCP
// server of the test, and a terminal session over a pseudo-terminal.
#include <fcntl.h>
#include <termios.h>

#include <fstream>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "dialer_pc.h"
#include "process.h"
#include "tcp_peer.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

TEST(EndToEnd, DialScriptThroughTheBuiltInModem) {
  TcpListener server;
  TempFile script("SEND \"ATDT 127.0.0.1:" + std::to_string(server.port()) +
                  "\\r\"\r\nWAIT \"CONNECT\"\r\nSEND \"hello over the line\\r\"\r\nWAIT \"bye\"\r\n");
  Process p(MODEMRUN_PATH, {"/c:2", "/f:" + script.path()}, {"PC_COM2=modem", "NO_COLOR=1"});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(server.accept(10s)) << p.out() << p.err();
  EXPECT_EQ(server.read_until("hello over the line\r"), "hello over the line\r");
  server.write("bye\r\n");
  EXPECT_EQ(p.wait(), 0) << p.err();
  std::string out = p.out();
  EXPECT_NE(out.find("COM2  BAUD:9600  DATA:8  PARITY:N  STOP:1"), std::string::npos) << out;
  EXPECT_NE(out.find("Running script: " + script.path()), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nCONNECT 9600\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("bye"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\rLine 5: End of script\n\r"), std::string::npos) << out;
}

// The README's script for a call that may fail: WAIT "\n" right after the
// dial ends at the modem's answer, whichever it is, where WAIT "CONNECT"
// would wait for ever on a refused call.
TEST(EndToEnd, AScriptWaitingForAnyAnswerEndsOnARefusedCall) {
  int port;
  {
    TcpListener gone;  // a port of this machine that nothing listens on now
    port = gone.port();
  }
  TempFile script("SEND \"ATZ\\r\"\r\nWAIT \"OK\\r\\n\"\r\nSEND \"ATDT 127.0.0.1:" +
                  std::to_string(port) + "\\r\"\r\nWAIT \"\\n\"\r\nDELAY 1\r\n");
  Process p(MODEMRUN_PATH, {"/c:2", "/f:" + script.path()}, {"PC_COM2=modem", "NO_COLOR=1"});
  ASSERT_TRUE(p.started());
  EXPECT_EQ(p.wait(20s), 0) << p.out() << p.err();
  std::string out = p.out();
  EXPECT_NE(out.find("\r\nBUSY\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n\rLine 6: End of script\n\r"), std::string::npos) << out;
}

// The kit's own example follows that advice: it ends at the modem's answer
// with a far end there or none (its address made this test's own).
TEST(EndToEnd, TheExampleDialScriptEndsWhateverTheAnswer) {
  std::ifstream f(EXAMPLE_DIAL_SCRIPT, std::ios::binary);
  const std::string example((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const std::string address = "127.0.0.1:7007";
  ASSERT_NE(example.find(address), std::string::npos) << example;
  for (bool answered : {false, true}) {
    auto server = std::make_unique<TcpListener>();
    int port = server->port();
    if (!answered) server.reset();  // nothing listens there now
    std::string text = example;
    text.replace(text.find(address), address.size(), "127.0.0.1:" + std::to_string(port));
    TempFile script(text);
    Process p(MODEMRUN_PATH, {"/c:2", "/f:" + script.path()}, {"PC_COM2=modem", "NO_COLOR=1"});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(20s), 0) << p.out() << p.err();
    std::string out = p.out();
    const char* answer = answered ? "\r\nCONNECT 9600\r\n" : "\r\nBUSY\r\n";
    EXPECT_NE(out.find(answer), std::string::npos) << out;
    EXPECT_NE(out.find("\n\rLine 6: End of script\n\r"), std::string::npos) << out;
  }
}

// So does the provider's script: a busy or unknown number ends it too.
TEST(EndToEnd, TheIspScriptEndsWhateverTheCall) {
  int port;
  {
    TcpListener gone;
    port = gone.port();
  }
  struct Case {
    std::string book;
    const char* answer;
  } cases[] = {{"5551212=127.0.0.1:" + std::to_string(port), "\r\nBUSY\r\n"},
               {"5550000=127.0.0.1:" + std::to_string(port), "\r\nNO CARRIER\r\n"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.book);
    Process p(MODEMRUN_PATH, {"/c:2", "/f:" ISP_SCRIPT},
              {"PC_COM2=modem", "PC_MODEM_BOOK=" + c.book, "NO_COLOR=1"});
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(20s), 0) << p.out() << p.err();
    std::string out = p.out();
    EXPECT_NE(out.find(c.answer), std::string::npos) << out;
    EXPECT_NE(out.find("End of script"), std::string::npos) << out;
  }
}

// A script that waits for ever, aborted by a break while the program's
// input is at its end (as from /dev/null): it ends at once all the same.
TEST(EndToEnd, AnAbortedScriptEndsWithItsInputAtItsEnd) {
  TempFile script("WAIT \"never\"\r\n");
  for (int sig : {SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    Process p(MODEMRUN_PATH, {"/c:2", "/f:" + script.path()},
              {"PC_COM2=modem", "NO_COLOR=1", "PC_TRACE=uart"});
    ASSERT_TRUE(p.started());
    p.close_input();
    // The break is the program's once its port is open (its INT 23h is
    // hooked just before); a signal before that ends it by the signal.
    ASSERT_TRUE(eventually([&] { return p.err().find("MCR=0F") != std::string::npos; }, 10s))
        << p.err();
    p.signal(sig);
    EXPECT_EQ(p.wait(5s), 0) << p.out() << p.err();
    EXPECT_NE(p.out().find(": Script Aborted"), std::string::npos) << p.out();
  }
}

TEST(EndToEnd, APortWithNoSettingHasTheBuiltInModem) {
  Process p(MODEMRUN_PATH, {"/c:2"}, {"NO_COLOR=1"});
  ASSERT_TRUE(p.started());
  p.type("AT\r");
  EXPECT_TRUE(eventually([&] { return p.out().find("AT\r\r\nOK\r\n") != std::string::npos; }, 10s))
      << p.out() << p.err();
  p.type("\x1a");
  EXPECT_EQ(p.wait(), 0);
  EXPECT_EQ(p.err(), "");
}

TEST(EndToEnd, TerminalSessionOverAPty) {
  Process p(MODEMRUN_PATH, {}, {"PC_COM1=pty", "PC_TRACE=uart", "NO_COLOR=1"});
  ASSERT_TRUE(p.started());
  const std::string mark = "pc: COM1 is the pseudo-terminal ";
  std::string path;
  ASSERT_TRUE(eventually([&] {
    std::string e = p.err();
    std::size_t at = e.find(mark);
    std::size_t nl = at == std::string::npos ? at : e.find('\n', at);
    if (nl == std::string::npos) return false;
    path = e.substr(at + mark.size(), nl - at - mark.size());
    return true;
  }, 10s));
  int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0) << path;
  ASSERT_TRUE(eventually([&] { return p.err().find("MCR=0F") != std::string::npos; }, 10s))
      << "port opened";

  p.type("AT\r");
  std::string got;
  ASSERT_TRUE(eventually([&] {
    char buf[64];
    pollfd pf{fd, POLLIN, 0};
    if (poll(&pf, 1, 10) == 1) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, std::size_t(n));
    }
    return got == "AT\r";
  })) << got;
  ASSERT_EQ(write(fd, "\r\nOK\r\n", 6), 6);
  EXPECT_TRUE(eventually([&] { return p.out().find("\r\nOK\r\n") != std::string::npos; }))
      << p.out();
  p.type("\x1a");
  EXPECT_EQ(p.wait(), 0);
  close(fd);

  std::string e = p.err();
  std::size_t last = e.rfind("MCR=");
  ASSERT_NE(last, std::string::npos);
  EXPECT_EQ(e.substr(last, 6), "MCR=0F") << "DTR and RTS left on";
  EXPECT_EQ(p.out().find("AT\r"), std::string::npos) << "keys are not echoed locally";
}

}  // namespace
