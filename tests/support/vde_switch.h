// A vde2 switch (`vde_switch`) of the test's own, in a private temporary
// folder, ended on every path: by the destructor, by end of file on its
// console when the test process dies, and by SIGKILL when its parent goes
// (setpriv --pdeathsig). Give dir() to a port (PC_LAN=vde:DIR).
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "scratch_dir.h"

namespace vdetest {

// The program's path on PATH, empty if it is not there.
inline std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string d;
  while (std::getline(dirs, d, ':')) {
    std::string p = (d.empty() ? "." : d) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  for (const char* d2 : {"/usr/sbin/", "/sbin/"})
    if (access((d2 + name).c_str(), X_OK) == 0) return d2 + name;
  return "";
}

// Whether a switch listens at DIR/ctl. The probe waits until the switch has
// dropped it: a port asked for while the switch is still closing a
// connection that sent nothing can get lost in the switch (it keeps the
// port after its owner has gone).
inline bool switch_listens(const std::string& dir) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = dir + "/ctl";
  if (p.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, p.data(), p.size());
  int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = s >= 0 && connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (ok) {
    shutdown(s, SHUT_WR);
    pollfd f{s, POLLIN, 0};
    char c;
    ok = poll(&f, 1, 5000) == 1 && recv(s, &c, 1, 0) == 0;
  }
  if (s >= 0) close(s);
  return ok;
}

struct SwitchOptions {
  int ports = 0;  // 0: the switch's default (32); port 0 is never handed out
  bool hub = false;
  // Run in a network namespace of its own (unshare --net): this shell
  // script runs there first, then the tap it made is put on the switch.
  std::string ns_setup;
  std::string tap;
  // A folder to start in (a switch started again where another ended);
  // empty: one of its own.
  std::string dir;

  static SwitchOptions with_ports(int n) {
    SwitchOptions o;
    o.ports = n;
    return o;
  }
};

class VdeSwitch {
 public:
  explicit VdeSwitch(SwitchOptions o = {}) {
    if (!scratch_.ok()) {
      failure_ = "no temporary folder";
      return;
    }
    dir_ = o.dir.empty() ? scratch_ / "sw" : o.dir;
    std::string sw = find_program("vde_switch"), setpriv = find_program("setpriv");
    if (sw.empty() || setpriv.empty()) {
      failure_ = "vde_switch or setpriv not found (./kit installs vde2 and util-linux)";
      return;
    }
    std::vector<std::string> cmd{sw, "-s", dir_};
    if (o.ports > 0) cmd.insert(cmd.end(), {"-n", std::to_string(o.ports)});
    if (o.hub) cmd.push_back("-x");
    std::vector<std::string> args{"--pdeathsig", "KILL", "--"};
    if (o.tap.empty()) {
      args.insert(args.end(), cmd.begin(), cmd.end());
    } else {
      std::string unshare = find_program("unshare");
      if (unshare.empty()) {
        failure_ = "unshare not found (util-linux)";
        return;
      }
      cmd.insert(cmd.end(), {"--tap", o.tap});
      std::string script = o.ns_setup + " && exec";
      for (auto& c : cmd) script += " '" + c + "'";
      args.insert(args.end(), {unshare, "--net", "--", "/bin/sh", "-c", script});
    }
    proc_ = std::make_unique<Process>(setpriv, args, std::vector<std::string>{});
    auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!switch_listens(dir_)) {
      if (!proc_->running() || std::chrono::steady_clock::now() > limit) {
        end(SIGKILL);
        failure_ = "vde_switch did not start: " + proc_->err();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~VdeSwitch() { end(); }
  VdeSwitch(const VdeSwitch&) = delete;
  VdeSwitch& operator=(const VdeSwitch&) = delete;

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  const std::string& dir() const { return dir_; }
  pid_t pid() const { return proc_ ? proc_->pid() : -1; }
  bool running() { return proc_ && proc_->running(); }
  std::string err() { return proc_ ? proc_->err() : ""; }

  // Ends the switch now and waits for it: sig 0 closes its console (it
  // tidies its folder and exits), another signal is sent as it is.
  void end(int sig = 0) {
    if (!proc_ || !proc_->running()) return;
    if (sig == 0)
      proc_->close_input();
    else
      proc_->signal(sig);
    proc_->wait(std::chrono::seconds(5));  // SIGKILL after that
  }

  // The sockets the switch has made for ports in use ("NNN.x").
  int ports_in_use() const {
    int n = 0;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(dir_, ec)) {
      std::string f = e.path().filename().string();
      std::size_t dot = f.find('.');
      if (dot != std::string::npos && dot > 0 &&
          f.find_first_not_of("0123456789") == dot)
        ++n;
    }
    return n;
  }

 private:
  ScratchDir scratch_{"socklib_vde"};
  std::string dir_;
  std::unique_ptr<Process> proc_;
  std::string failure_;
};

}  // namespace vdetest
