// The switch's control-socket reply in VdePort::open: a switch of the
// target's own (a listening socket at DIR/ctl on a thread) takes the port
// request and answers with the input.
//
// Input: flags, then the reply. Flags bit 0: the reply's path (from byte 2
// of the address on) is made the target's own datagram socket, so a reply
// can name a port that works; bit 1: the switch closes the connection
// after its reply (else it holds it until open() returns); bit 2: the
// reply goes in two writes, split after as many bytes as the next flag
// byte says.
//
// open() must come back (the time-out is short), with a reason if it gave
// no port; a port it gave must carry a frame to the socket it named; and
// whatever it returned, once the port is gone no descriptor and no socket
// name of its making may be left.
#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "links/vde_port.h"

namespace {

void check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "vde_control fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

int open_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.data(), std::min(path.size(), sizeof a.sun_path - 1));
  return a;
}

class Switch {
 public:
  Switch() {
    char tmpl[] = "/tmp/vdefz-XXXXXX";
    dir_ = mkdtemp(tmpl);
    listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = unix_address(dir_ + "/ctl");
    check(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listen_, 4) == 0,
          "no control socket");
    port_path_ = dir_ + "/001.fz";
    port_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un p = unix_address(port_path_);
    check(bind(port_, reinterpret_cast<sockaddr*>(&p), sizeof p) == 0, "no port socket");
    thread_ = std::thread([this] { serve(); });
  }

  const std::string& dir() const { return dir_; }
  const std::string& port_path() const { return port_path_; }
  int port_socket() const { return port_; }

  // The next connection is answered so; done() ends it.
  void answer(std::vector<std::uint8_t> reply, bool close_after, std::size_t split) {
    std::lock_guard<std::mutex> g(m_);
    reply_ = std::move(reply);
    close_after_ = close_after;
    split_ = split;
    finished_ = false;
  }
  void done() {
    std::unique_lock<std::mutex> g(m_);
    release_ = true;
    cv_.notify_all();
    cv_.wait(g, [&] { return finished_; });
    release_ = false;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // the request: 122 bytes and a description
      char req[512];
      std::size_t got = 0;
      while (got < 122) {
        ssize_t n = recv(c, req + got, sizeof req - got, 0);
        if (n <= 0) break;
        got += std::size_t(n);
      }
      std::unique_lock<std::mutex> g(m_);
      std::size_t at = 0;
      for (std::size_t piece : {split_, reply_.size()}) {
        piece = std::min(piece, reply_.size());
        if (piece > at) send(c, reply_.data() + at, piece - at, MSG_NOSIGNAL);
        at = std::max(at, piece);
      }
      if (close_after_) {
        close(c);
        c = -1;
      }
      cv_.wait(g, [&] { return release_; });
      if (c >= 0) close(c);
      finished_ = true;
      cv_.notify_all();
    }
  }

  std::string dir_, port_path_;
  int listen_ = -1, port_ = -1;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::uint8_t> reply_;
  bool close_after_ = false, release_ = false, finished_ = true;
  std::size_t split_ = 0;
};

Switch& the_switch() {
  static Switch* s = new Switch();  // its thread serves until the process ends
  static bool once = [] {
    std::atexit([] {
      unlink((s->dir() + "/ctl").c_str());
      unlink(s->port_path().c_str());
      rmdir(s->dir().c_str());
    });
    return true;
  }();
  (void)once;
  return *s;
}

bool names_left(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  bool left = false;
  while (dirent* e = readdir(d)) left = left || std::strncmp(e->d_name, ".socklib-", 9) == 0;
  closedir(d);
  return left;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  Switch& sw = the_switch();
  std::uint8_t flags = data[0];
  std::size_t split = (flags & 4) ? data[1] : 0;
  std::vector<std::uint8_t> reply(data + 2, data + size);
  if ((flags & 1) && reply.size() >= 2) {
    std::size_t room = sizeof(sockaddr_un) - 2;
    std::string p = sw.port_path();
    if (reply.size() < 2 + room) reply.resize(2 + room, 0);
    std::memset(reply.data() + 2, 0, room);
    std::memcpy(reply.data() + 2, p.data(), p.size());
  }
  int before = open_fds();
  sw.answer(reply, (flags & 2) != 0, split);
  std::string error;
  {
    auto port = resident::links::VdePort::open(sw.dir(), "fuzz", &error, 30);
    if (port) {
      // it reaches the socket it was given
      std::uint8_t frame[60] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 2, 0, 0, 0, 0, 1, 0x08, 0};
      resident::links::VdePort::Result r = port->send(frame, sizeof frame);
      if (r == resident::links::VdePort::Result::ok) {
        pollfd p{sw.port_socket(), POLLIN, 0};
        check(poll(&p, 1, 2000) == 1, "a frame sent did not arrive at the port named");
        std::uint8_t got[100];
        check(recv(sw.port_socket(), got, sizeof got, 0) == sizeof frame, "the frame arrived cut");
      }
    } else {
      check(!error.empty(), "no port and no reason");
    }
  }
  sw.done();
  // the switch's side is closed; the socket named for its frames goes once
  // the port is given, and nothing of the port's is left open
  check(!names_left(sw.dir()), "its socket's name was left in the switch's folder");
  check(open_fds() == before, "a descriptor was left open");
  // frames the switch's port socket did not read
  std::uint8_t drain[2048];
  while (recv(sw.port_socket(), drain, sizeof drain, MSG_DONTWAIT) > 0) {
  }
  return 0;
}
