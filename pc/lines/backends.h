// What the line backends share, and how the factory opens each of them.
// One file per kind of line beside this one; a new kind is one new file and
// one new entry in factory.cpp.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <netdb.h>
#include <sys/types.h>

#include "uart_lines.h"

namespace pc {

// Splits HOST:PORT at the last colon ([v6]:port allowed). False if malformed
// or the port is outside min_port..65535.
bool split_host_port(const std::string& s, std::string* host, std::string* port,
                     long min_port = 1);
// listen:[ADDR:]PORT with a numeric address and a port 0..65535 (0 picks one).
bool split_listen_address(const std::string& where, std::string* host, std::string* port);
void set_nonblocking(int fd);

// The addresses HOST:PORT resolves to, each tried in turn by a non-blocking
// connect until one answers: "localhost" may give ::1 first while the peer
// listens only on 127.0.0.1.
class TcpAddresses {
 public:
  TcpAddresses() = default;
  ~TcpAddresses();
  TcpAddresses(const TcpAddresses&) = delete;
  TcpAddresses& operator=(const TcpAddresses&) = delete;
  // False when the name does not resolve. Forgets an earlier list.
  bool resolve(const std::string& host, const std::string& port);
  // A non-blocking socket connecting to the next address not yet tried, the
  // caller's to close; *at_once says it connected already. -1 once every
  // address has failed, error() then says why.
  int connect_next(bool* at_once);
  // The caller's attempt failed later (SO_ERROR); it closed the socket.
  void failed(int err);
  // A refusal from any address (the peer is there, and says no), else the
  // last address's failure.
  int error() const { return refused_ ? ECONNREFUSED : err_; }

 private:
  addrinfo* list_ = nullptr;
  const addrinfo* next_ = nullptr;
  int err_ = 0;
  bool refused_ = false;
};

std::unique_ptr<Line> open_pty(std::string* error);
std::unique_ptr<Line> open_tcp(const std::string& host, const std::string& port);
std::unique_ptr<Line> open_listen(const std::string& where, std::string* error);
// A non-blocking socket listening on [ADDR:]PORT (as split_listen_address
// reads it), the caller's to close; *bound is the address it got ("ADDR:PORT",
// the port picked when 0 was asked). -1 with *error when it cannot.
int open_listener(const std::string& where, std::string* bound, std::string* error);
// The modem-control pins of a host tty (TIOCM_* bits), behind a seam so a
// test can play a device with the pins a pseudo-terminal lacks.
class ModemPins {
 public:
  virtual ~ModemPins() = default;
  // False when the tty has no modem lines.
  virtual bool get(int fd, int* bits);
  virtual void set(int fd, int bits, bool on);
};

// `pins` defaults to the tty's own ioctls.
std::unique_ptr<Line> open_device(const std::string& path, std::string* error,
                                  std::unique_ptr<ModemPins> pins = nullptr);
std::unique_ptr<Line> open_exec(const std::string& command, std::string* error);

// A command's words as a shell splits them: blanks separate, 'single' and
// "double" quotes and backslashes as in sh; nothing is expanded and no
// shell runs. False (with *error) for an unbalanced quote, a trailing
// backslash or no words.
bool split_command(const std::string& text, std::vector<std::string>* words,
                   std::string* error);

// A program on a pseudo-terminal of its own (its controlling terminal, raw,
// on its standard input, output and error). It dies with the thread that
// started it; the destructor hangs its terminal up, ends it (SIGTERM, then
// SIGKILL after 2 s) and reaps it.
class PtyChild {
 public:
  static std::unique_ptr<PtyChild> start(const std::string& command, std::string* error);
  ~PtyChild();
  PtyChild(const PtyChild&) = delete;
  PtyChild& operator=(const PtyChild&) = delete;
  int master() const { return master_; }  // non-blocking
  int pidfd() const { return pidfd_; }    // readable once it has exited; -1 if none
  pid_t pid() const { return pid_; }
  const std::string& name() const { return name_; }
  // Reaps it if it has exited; true once it has.
  bool exited();
  std::string how_it_ended() const;  // "exit status N", "killed by ...", "running"

 private:
  PtyChild(pid_t pid, int master, std::string name);
  pid_t pid_;
  int master_;
  int pidfd_ = -1;
  std::string name_;
  bool reaped_ = false;
  int status_ = 0;
  std::uint64_t caught_ = 0;  // its signal handlers as it ended
};

}  // namespace pc
