// The modem program as a test runs it, and a program's side of its PATH.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "wait.h"

using namespace std::chrono_literals;

// Owns a fresh folder under /tmp and removes it, with everything in it, at the end of its scope.
// mkdtemp fills in the X's in place, which is why the name is a writable array and is copied to
// path only afterwards.
struct TempDir {
  TempDir() {
    char name[] = "/tmp/modem_test_XXXXXX";
    EXPECT_NE(mkdtemp(name), nullptr);
    path = name;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code form reports a failure instead of throwing, since an exception leaving a
    // destructor would end the test program.
    std::filesystem::remove_all(path, ec);
  }
  std::string path;
};

// The modem program with its link in a folder of its own.
struct ModemProgram {
  explicit ModemProgram(std::vector<std::string> env = {}) : link(dir.path + "/line") {
    env.push_back("PC_ISOLATE=1");
    p = std::make_unique<Process>(MODEM_PATH, std::vector<std::string>{link}, env);
    // The constructor returns once the program has announced its terminal on stderr, so a test can
    // open link straight away.
    EXPECT_TRUE(eventually([&] { return p->err().find(" is /dev/pts/") != std::string::npos; }, 10s))
        << p->err();
  }
  int stop(int signal = SIGTERM) {
    kill(p->pid(), signal);
    return p->wait();
  }
  // Stays ahead of link: members are initialised in declaration order, and link is built from
  // dir.path.
  TempDir dir;
  std::string link;
  std::unique_ptr<Process> p;
};

// A program's side: PATH opened as a device, raw.
struct Terminal {
  explicit Terminal(const std::string& path) {
    fd = open(path.c_str(), O_RDWR | O_NOCTTY);
    EXPECT_GE(fd, 0) << path;
    termios t{};
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    tcsetattr(fd, TCSANOW, &t);
  }
  ~Terminal() { close(fd); }
  void send(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      // write may take only part of a long text, so the loop goes on from done.
      ssize_t n = write(fd, s.data() + done, s.size() - done);
      if (n > 0) done += std::size_t(n);
    }
  }
  // Returns everything up to and including want, and keeps what follows in got for the next call:
  // with "OK\r\nabc" received and want "OK\r\n", "abc" stays. At the time limit it returns all
  // that came and leaves got empty.
  std::string read_until(const std::string& want, std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      // The short poll lets the loop look at the deadline again even when nothing arrives.
      if (poll(&p, 1, 20) != 1) continue;
      char buf[4096];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n > 0) got.append(buf, std::size_t(n));
    }
    std::size_t at = got.find(want);
    std::string r = at == std::string::npos ? got : got.substr(0, at + want.size());
    got = at == std::string::npos ? "" : got.substr(at + want.size());
    return r;
  }
  std::string say(const std::string& s, const std::string& until) {
    send(s);
    return read_until(until);
  }
  int fd = -1;
  std::string got;
};

