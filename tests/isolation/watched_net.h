// The whole test process in a network namespace of its own whose only way
// out is a tun device the test reads: loopback, and `out0` at 192.0.2.1/24
// carrying the default route. Whatever slirp would send beyond the machine
// arrives at the tun and nowhere else; the test can also put packets on it
// as an outside host would. A mount namespace of its own lays a file of
// the test's over /etc/resolv.conf, so the host's resolver can move while
// a program runs. Entered from main(), before any thread exists; every
// program the tests start inherits both.
#pragma once

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "eth_frames.h"

namespace watched {

inline constexpr const char* kDevice = "out0";
inline constexpr std::uint8_t kOwnAddress[4] = {192, 0, 2, 1};   // the host's, on out0
inline constexpr std::uint8_t kOutsider[4] = {192, 0, 2, 99};    // a neighbour on out0

struct State {
  std::string unavailable;  // why the tests cannot run here, or empty
  std::string resolv;       // the file laid over /etc/resolv.conf
  int tun = -1;
};
inline State& state() {
  static State s;
  return s;
}

inline bool write_file(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  return bool(f.flush());
}

// The host's resolver, as /etc/resolv.conf names it from now on: rewritten
// in place (the bind mount holds the inode).
inline bool set_resolver(const std::string& address) {
  return write_file(state().resolv, "nameserver " + address + "\n");
}

// Runs a shell command (before any thread: system() is fine then).
inline bool sh(const std::string& command) { return std::system(command.c_str()) == 0; }

// Enters the namespaces; on any failure the tests skip with the reason.
inline void enter() {
  State& s = state();
  auto fail = [&](const std::string& why) {
    s.unavailable = why + (errno ? std::string(": ") + std::strerror(errno) : "");
  };
  errno = 0;
  if (geteuid() != 0) return fail("the isolation tests need root (network namespaces, a tun)");
  if (access("/etc/resolv.conf", F_OK) != 0) return fail("no /etc/resolv.conf to lay a file over");
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return fail("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return fail("making the mounts private");
  char name[] = "/tmp/isolation_resolv_XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) return fail("mkstemp");
  close(fd);
  s.resolv = name;
  std::atexit([] { unlink(state().resolv.c_str()); });
  if (!set_resolver("127.0.0.1")) return fail("writing " + s.resolv);
  chmod(name, 0644);
  if (mount(name, "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
    return fail("binding a file over /etc/resolv.conf");
  // No IPv6 anywhere: nothing on the tun but what the tests cause.
  write_file("/proc/sys/net/ipv6/conf/all/disable_ipv6", "1");
  write_file("/proc/sys/net/ipv6/conf/default/disable_ipv6", "1");
  s.tun = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (s.tun < 0) return fail("/dev/net/tun");
  ifreq r{};
  r.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(r.ifr_name, kDevice, IFNAMSIZ - 1);
  if (ioctl(s.tun, TUNSETIFF, &r) != 0) return fail("TUNSETIFF");
  errno = 0;
  if (!sh("ip link set lo up && ip addr add 192.0.2.1/24 dev out0 && ip link set out0 up && "
          "ip route add default dev out0"))
    return fail("setting up loopback and out0 (ip)");
}

inline std::string unavailable() { return state().unavailable; }


// What left through out0 since the last look: whole IP packets.
inline std::vector<std::string> departed() {
  std::vector<std::string> out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(state().tun, buf, sizeof buf);
    if (n <= 0) break;
    out.emplace_back(buf, std::size_t(n));
  }
  return out;
}

// Waits until a packet leaves out0 that `match` accepts; those before it
// are kept in *seen.
template <typename Match>
bool departs(Match match, std::vector<std::string>* seen, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{state().tun, POLLIN, 0};
    poll(&p, 1, 20);
    for (std::string& pkt : departed()) {
      bool hit = match(pkt);
      seen->push_back(std::move(pkt));
      if (hit) return true;
    }
  }
  return false;
}

// One line per packet, for a failure's message.
inline std::string describe(const std::vector<std::string>& pkts) {
  std::string s;
  for (const std::string& p : pkts) {
    if (p.size() < 20) {
      s += "a runt of " + std::to_string(p.size()) + " bytes\n";
      continue;
    }
    const auto* b = reinterpret_cast<const std::uint8_t*>(p.data());
    char line[128];
    std::snprintf(line, sizeof line, "%u.%u.%u.%u -> %u.%u.%u.%u protocol %u, %zu bytes\n", b[12],
                  b[13], b[14], b[15], b[16], b[17], b[18], b[19], b[9], p.size());
    s += line;
  }
  return s;
}

// A datagram that arrives on out0 as an outside host sends it (no UDP
// checksum, which IPv4 allows).
inline bool arrives(const std::uint8_t src[4], std::uint16_t sport, const std::uint8_t dst[4],
                    std::uint16_t dport, const std::string& data) {
  std::vector<std::uint8_t> p(28 + data.size());
  p[0] = 0x45;
  p[2] = std::uint8_t(p.size() >> 8);
  p[3] = std::uint8_t(p.size());
  p[8] = 64;
  p[9] = 17;
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  std::uint16_t c = eth::checksum(p.data(), 20);
  p[10] = std::uint8_t(c >> 8);
  p[11] = std::uint8_t(c);
  p[20] = std::uint8_t(sport >> 8);
  p[21] = std::uint8_t(sport);
  p[22] = std::uint8_t(dport >> 8);
  p[23] = std::uint8_t(dport);
  std::size_t udp = 8 + data.size();
  p[24] = std::uint8_t(udp >> 8);
  p[25] = std::uint8_t(udp);
  std::memcpy(&p[28], data.data(), data.size());
  return write(state().tun, p.data(), p.size()) == ssize_t(p.size());
}

}  // namespace watched
