// The modem program (tools/modem: the built-in modem on a pty) in a call:
// its pty loop, the modem's online data both ways and the +++ escape. The
// target starts the program once, opens its link as a program would (raw,
// no echo: ATE0), sets the guard time to 200 ms (ATS12=10) and dials a
// listener of its own on 127.0.0.1; the call stays up from input to input.
//
// Input: records of an operation byte, a length and that many bytes:
//   0  the PC sends the bytes
//   1  the far end sends the bytes
//   2  the escape: a guard time of quiet, "+++", a guard time of quiet
// Online, every byte must reach the other side as sent, the PC's "+"s
// too, and the PC must hear nothing but the far end's bytes; the escape
// must be answered OK, after which ATO takes the call back online. Bytes
// are sent quickly enough that only operation 2 is an escape.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kGuard = 200ms;  // ATS12=10
pid_t g_modem = -1;
std::string g_dir;

void check(bool ok, const char* what, const std::string& detail = "") {
  if (ok) return;
  std::fprintf(stderr, "modem_online fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// Reads from fd until `out` holds n bytes or `want` appears, up to 5 s.
bool read_more(int fd, std::string* out, std::size_t n, const std::string& want = "") {
  auto end = Clock::now() + 5s;
  while (Clock::now() < end) {
    if (want.empty() ? out->size() >= n : out->find(want) != std::string::npos) return true;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 20) != 1) continue;
    char buf[4096];
    ssize_t k = read(fd, buf, sizeof buf);
    if (k > 0) out->append(buf, std::size_t(k));
    else if (k == 0) return false;
  }
  return want.empty() ? out->size() >= n : out->find(want) != std::string::npos;
}

// The CONNECT result line, whole: what came must be it alone.
void connect_line(int fd) {
  std::string got;
  auto whole = [&] {
    std::size_t at = got.find("CONNECT");
    return at != std::string::npos && got.find("\r\n", at) != std::string::npos;
  };
  while (!whole()) check(read_more(fd, &got, got.size() + 1), "no CONNECT", got);
  std::size_t at = got.find("CONNECT");
  check(got.rfind("\r\n", at) == 0 && got.find("\r\n", at) + 2 == got.size(),
        "other bytes than the CONNECT line", got);
}

void write_all(int fd, const std::string& s) {
  for (std::size_t done = 0; done < s.size();) {
    ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n > 0) done += std::size_t(n);
    else if (n < 0 && errno != EAGAIN && errno != EINTR) check(false, "a write failed");
  }
}

struct World {
  std::string dir, link;
  int listener = -1, far = -1, term = -1;
  pid_t pid = -1;
  bool online = false;
  Clock::time_point last_write{};

  World() {
    char tmpl[] = "/tmp/modemfz-XXXXXX";
    dir = mkdtemp(tmpl);
    link = dir + "/line";
    listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    check(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(listener, 1) == 0 &&
              getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len) == 0,
          "no listener");
    std::uint16_t port = ntohs(a.sin_port);

    setenv("PC_ISOLATE", "1", 1);
    unsetenv("PC_TRACE");
    std::string path = MODEM_PATH;
    char* argv[] = {path.data(), link.data(), nullptr};
    pid_t parent = getpid();
    pid = fork();
    check(pid >= 0, "no modem program");
    if (pid == 0) {
      // the modem outlives the programs on its link: it ends with this one
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      execve(path.c_str(), argv, environ);
      _exit(127);
    }
    std::atexit([] {
      kill(g_modem, SIGTERM);
      waitpid(g_modem, nullptr, 0);
      unlink((g_dir + "/line").c_str());
      rmdir(g_dir.c_str());
    });
    g_modem = pid;
    g_dir = dir;
    struct stat st;
    for (int i = 0; i < 500 && lstat(link.c_str(), &st) != 0; ++i) std::this_thread::sleep_for(10ms);
    term = open(link.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    check(term >= 0, "the modem's link did not open");
    termios t{};
    tcgetattr(term, &t);
    cfmakeraw(&t);
    cfsetspeed(&t, B115200);
    tcsetattr(term, TCSANOW, &t);

    std::string got;
    write_all(term, "ATE0S12=10\r");
    check(read_more(term, &got, 0, "OK\r\n"), "no OK to the set-up", got);
    got.clear();
    write_all(term, "ATDT127.0.0.1:" + std::to_string(port) + "\r");
    far = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    check(far >= 0, "the modem did not call");
    connect_line(term);
    online = true;
    last_write = Clock::now();
  }

  void back_online() {
    if (online) return;
    write_all(term, "ATO\r");
    connect_line(term);
    online = true;
    last_write = Clock::now();
  }

  void pc_sends(std::string data) {
    back_online();
    // a write that starts with "+" after a quiet spell could begin an escape
    if (!data.empty() && data[0] == '+' && Clock::now() - last_write > kGuard / 4)
      data.insert(data.begin(), '.');
    write_all(term, data);
    last_write = Clock::now();
    std::string got;
    check(read_more(far, &got, data.size()), "the PC's bytes did not all reach the far end");
    check(got == data, "the far end got other bytes than the PC sent");
  }

  void far_sends(const std::string& data) {
    back_online();
    write_all(far, data);
    std::string got;
    check(read_more(term, &got, data.size()), "the far end's bytes did not all reach the PC");
    check(got == data, "the PC got other bytes than the far end sent", got);
  }

  void escape() {
    back_online();
    std::this_thread::sleep_for(kGuard + 100ms);
    write_all(term, "+++");
    std::string got;
    check(read_more(term, &got, 0, "OK\r\n"), "the escape was not answered", got);
    check(got == "\r\nOK\r\n", "other bytes than OK after the escape", got);
    std::string sent;
    check(read_more(far, &sent, 3) && sent == "+++", "the escape's +++ did not reach the far end");
    online = false;
    last_write = Clock::now();
  }
};

World& world() {
  static World* w = new World();  // the modem program ends with the process
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  for (std::size_t i = 0; i + 2 <= size;) {
    std::uint8_t op = data[i] % 3;
    std::size_t n = std::min<std::size_t>(data[i + 1], size - i - 2);
    std::string bytes(reinterpret_cast<const char*>(data) + i + 2, n);
    i += 2 + n;
    if (op == 0 && n > 0) w.pc_sends(bytes);
    else if (op == 1 && n > 0) w.far_sends(bytes);
    else if (op == 2) w.escape();
  }
  return 0;
}
