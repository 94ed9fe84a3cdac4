// The Linux kernel as a peer on a switch: a network namespace made for the
// test (unshare --net), a tap in it on the switch (vde_switch --tap), the
// kernel at 10.0.2.100/24 there. The namespace holds only its loopback and
// the tap and has no route but the tap's own subnet, so nothing it sends
// can leave it; it ends with the switch, which is its only process.
// Needs root and /dev/net/tun: tests skip with unavailable()'s reason.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "process.h"
#include "vde_switch.h"

namespace vdetest {

class KernelPeer {
 public:
  static constexpr const char* kAddress = "10.0.2.100";
  static constexpr const char* kTap = "vde0";

  // Empty when the kernel can be a peer here; else why not, for GTEST_SKIP.
  static std::string unavailable() {
    if (geteuid() != 0)
      return "the kernel-peer tests need root (running as uid " + std::to_string(geteuid()) + ")";
    int t = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (t < 0) return std::string("the kernel-peer tests need /dev/net/tun (") + std::strerror(errno) + ")";
    close(t);
    std::string unshare = find_program("unshare");
    if (unshare.empty()) return "";  // the fixture then fails and says so
    Process probe(unshare, {"--net", "true"}, {});
    if (probe.wait(std::chrono::seconds(10)) != 0)
      return "the kernel-peer tests need root's right to make network namespaces (unshare --net: " +
             probe.err() + ")";
    return "";
  }

  KernelPeer() : lan_(options()) {
    if (!lan_.ok()) {
      failure_ = "kernel peer: " + lan_.failure();
      return;
    }
    nsenter_ = find_program("nsenter");
    setpriv_ = find_program("setpriv");
    if (nsenter_.empty() || setpriv_.empty()) failure_ = "nsenter or setpriv not found (util-linux)";
  }

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }
  VdeSwitch& lan() { return lan_; }
  const std::string& dir() const { return lan_.dir(); }

  // Starts a program inside the namespace; its Process ends it, and so
  // does the test process's end.
  std::unique_ptr<Process> start(const std::vector<std::string>& args,
                                 const std::vector<std::string>& env = {}) {
    std::vector<std::string> a{"--pdeathsig", "KILL", "--", nsenter_, "--target",
                               std::to_string(lan_.pid()), "--net", "--"};
    a.insert(a.end(), args.begin(), args.end());
    return std::make_unique<Process>(setpriv_, a, env);
  }
  // Runs one inside the namespace: its exit status (-1 if killed at the
  // limit), its output in *out.
  int run(const std::vector<std::string>& args, std::string* out = nullptr,
          std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto p = start(args);
    int st = p->wait(limit);
    if (out) *out = p->out() + p->err();
    return st;
  }

  // The tap's Ethernet address: the kernel's on this LAN.
  std::array<std::uint8_t, 6> mac() {
    std::string text;
    std::array<std::uint8_t, 6> m{};
    if (run({"ip", "-o", "link", "show", kTap}, &text) != 0) return m;
    auto at = text.find("link/ether ");
    unsigned v[6];
    if (at != std::string::npos &&
        std::sscanf(text.c_str() + at + 11, "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3],
                    &v[4], &v[5]) == 6)
      for (int i = 0; i < 6; ++i) m[std::size_t(i)] = std::uint8_t(v[i]);
    return m;
  }

 private:
  static SwitchOptions options() {
    SwitchOptions o;
    o.tap = kTap;
    // IPv6 off before the link is up: no router solicitations or DAD on
    // the LAN, only what a test asks of the kernel.
    o.ns_setup = std::string("ip link set lo up && ip tuntap add dev ") + kTap +
                 " mode tap && { echo 1 > /proc/sys/net/ipv6/conf/" + kTap +
                 "/disable_ipv6 || true; } && ip addr add " + kAddress + "/24 dev " + kTap +
                 " && ip link set " + kTap + " up";
    return o;
  }

  VdeSwitch lan_;
  std::string nsenter_, setpriv_;
  std::string failure_;
};

}  // namespace vdetest
