// `faulty_line FAULT SEED PROGRAM [ARGS...]`: a serial line with a wire's
// faults, for the serial-link tests. Run as the far end of a COM port
// (PC_COMn=exec:...), it starts PROGRAM (a SLIP server) on a terminal of
// its own and carries bytes both ways; on the way to the PC it puts FAULT
// on the line, between packets and inside them alike:
//   noise  a burst of 1 to 6 random bytes after every END (the idle line
//          before the next packet) and one random byte in 4000 inside one
//   flips  one bit in 4000 flipped
//   drops  one byte in 4000 lost
// SEED makes a run repeatable.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

bool write_all(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w < 0 && errno == EAGAIN) {
        pollfd q{fd, POLLOUT, 0};
        poll(&q, 1, 1000);
        continue;
      }
      return false;
    }
    p += w;
    n -= std::size_t(w);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: faulty_line noise|flips|drops SEED PROGRAM [ARGS...]\n");
    return 2;
  }
  const std::string fault = argv[1];
  if (fault != "noise" && fault != "flips" && fault != "drops") {
    std::fprintf(stderr, "faulty_line: unknown fault %s\n", argv[1]);
    return 2;
  }
  std::mt19937 rng(std::uint32_t(std::strtoul(argv[2], nullptr, 10)));

  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  pid_t child = forkpty(&master, nullptr, &raw, nullptr);
  if (child < 0) {
    std::perror("faulty_line: forkpty");
    return 1;
  }
  if (child == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives the line
    execvp(argv[3], argv + 3);
    std::perror("faulty_line: exec");
    _exit(127);
  }
  // The PC's side is our own terminal: bytes, not text.
  termios ours{};
  if (tcgetattr(0, &ours) == 0) {
    cfmakeraw(&ours);
    tcsetattr(0, TCSANOW, &ours);
  }

  std::uniform_int_distribution<int> byte(0, 255), one_in_4000(0, 3999),
      burst(1, 6);
  bool after_end = false;  // the last byte to the PC was END
  std::vector<std::uint8_t> out;
  std::uint8_t buf[4096];
  for (;;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {master, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) {  // the PC to the server: as it is
      ssize_t n = read(0, buf, sizeof buf);
      if (n <= 0 || !write_all(master, buf, std::size_t(n))) break;
    }
    if (fds[1].revents != 0) {  // the server to the PC: with the faults
      ssize_t n = read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.clear();
      for (ssize_t i = 0; i < n; ++i) {
        std::uint8_t b = buf[i];
        if (fault == "noise") {
          if (after_end && b != 0xC0) {  // the gap before a packet
            for (int k = burst(rng); k > 0; --k) out.push_back(std::uint8_t(byte(rng)));
          } else if (!after_end && b != 0xC0 && one_in_4000(rng) == 0) {
            out.push_back(std::uint8_t(byte(rng)));
          }
        } else if (fault == "flips" && one_in_4000(rng) == 0) {
          b ^= std::uint8_t(1u << (byte(rng) % 8));
        } else if (fault == "drops" && one_in_4000(rng) == 0) {
          continue;
        }
        after_end = b == 0xC0;
        out.push_back(b);
      }
      if (!write_all(1, out.data(), out.size())) break;
    }
  }
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  return 0;
}
