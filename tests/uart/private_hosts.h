// A name that resolves to an address that refuses before the one that
// answers: "localhost" as Debian's /etc/hosts gives it (::1 first, then
// 127.0.0.1), in a child process with a hosts file of its own (a mount
// namespace nobody else sees). Root only; the test skips otherwise.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tcp_peer.h"

// Whether the first of several answers for `name` is ::1 (a host whose lo
// has no IPv6 sorts 127.0.0.1 first, and the case does not arise).
inline bool first_answer_is_v6_loopback(const char* name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, "7", &hints, &res) != 0 || res == nullptr) return false;
  bool v6 = res->ai_family == AF_INET6 && res->ai_next != nullptr;
  freeaddrinfo(res);
  return v6;
}

// Runs `body` in a child whose "localhost" is ::1 then 127.0.0.1, with a
// listener only on 127.0.0.1 and [::1] at the same port bound but not
// listening (so it refuses whatever else runs on the machine). body gets
// the listener and returns "" when it passed, else what went wrong.
inline void with_localhost_refusing_first(const std::function<std::string(TcpListener&)>& body) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(out[0]);
    auto say = [&](const std::string& s) {
      ssize_t n = write(out[1], s.data(), s.size());
      (void)n;
      _exit(0);
    };
    char hosts[] = "/tmp/lines_hosts.XXXXXX";
    int h = mkstemp(hosts);
    const char text[] = "127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n";
    if (h < 0 || write(h, text, sizeof text - 1) != ssize_t(sizeof text - 1)) say("skip: no scratch file");
    close(h);
    bool mounted = unshare(CLONE_NEWNS) == 0 &&
                   mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                   mount(hosts, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    unlink(hosts);  // the mount holds it
    if (!mounted) say("skip: no mount namespace of our own (needs root)");
    if (!first_answer_is_v6_loopback("localhost")) say("skip: localhost does not resolve to ::1 first here");
    TcpListener server;
    int port = server.port();
    int v6 = socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    a.sin6_port = htons(std::uint16_t(port));
    if (v6 >= 0 && bind(v6, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      say("skip: [::1] port taken");
    std::string r = body(server);
    if (v6 >= 0) close(v6);
    say(r);
  }
  close(out[1]);
  std::string said;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) said.append(buf, std::size_t(n));
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended badly: " << said;
  if (said.rfind("skip: ", 0) == 0) GTEST_SKIP() << said.substr(6);
  EXPECT_EQ(said, "");
}
