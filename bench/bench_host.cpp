// The host side of the benchmarks, all on 127.0.0.1: it drives a server
// through its host forward, plays the sink or the silent peer a program
// talks to, runs the kernel's own loopback echo as the ceiling, and reads a
// process's CPU time. Each measuring mode prints one line of key=value.
//
//   bench_host port                          a free port
//   bench_host echo PORT MIB                 bulk echo, every byte checked: mibps
//   bench_host echo-all MIB PORT...          bulk echoes through every PORT at once:
//                                            mibps (all of them), jain (fairness of
//                                            their rates), each (the rates)
//   bench_host echo-for PORT SECONDS         bulk echo for SECONDS: mibps, stalls (gaps
//                                            of over 200 ms with nothing back), pauses
//                                            (over 50 ms), worst_ms
//   bench_host echo-at ADDR PORT MIB         bulk echo to ADDR (a namespace's own)
//   bench_host serve ADDR PORT SECONDS       a kernel echo server on ADDR for SECONDS
//   bench_host rtt PORT ROUNDS CONNS         1-byte round trips: p50_us p99_us first_us
//   bench_host kernel MIB ROUNDS CONNS       the same two against a kernel echo
//   bench_host sink PORT [BYTES]             takes one connection to its end (or to
//                                            BYTES, then closes), every byte checked
//                                            against the pattern: mibps bps bytes
//   bench_host source PORT MIB               sends MIB of the pattern to one connection
//                                            and waits for its close: mibps
//   bench_host stream MIB SEND RECV          the kernel's loopback, one way, in calls of
//                                            SEND and RECV bytes, every byte checked: mibps
//   bench_host hold PORT SECONDS             connects and stays silent
//   bench_host quiet-listen PORT SECONDS     accepts and stays silent
//   bench_host quiet-udp PORT SECONDS        a UDP port that never answers
//   bench_host cpu PID SECONDS               cpu_pct of PID over SECONDS
//   bench_host conns PORT N PAR [PID]        N new connections, PAR at a time, each
//                                            connect, 1 byte echoed, close: rate
//                                            first_p50_us (the byte's round trip),
//                                            cpu_us (PID's CPU per connection),
//                                            rate_first500 and rate_last500
//   bench_host flood PORT N                  1-byte round trips on one open connection
//                                            while N connects (8 at a time) flood
//                                            the port: worst_ms p50_us done
//   bench_host rss PID                       rss_kib of PID
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

uint16_t bound_port(int fd) {
  sockaddr_in a{};
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  return ntohs(a.sin_port);
}

int listener(uint16_t port, in_addr_t on = htonl(INADDR_LOOPBACK)) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a = loopback(port);
  a.sin_addr.s_addr = on;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    std::perror("bench_host: listen");
    std::exit(1);
  }
  return fd;
}

// Connects, retrying while the server is still starting.
int connect_to(uint16_t port, in_addr_t to = htonl(INADDR_LOOPBACK)) {
  auto end = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(port);
    a.sin_addr.s_addr = to;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    close(fd);
    if (Clock::now() >= end) {
      std::perror("bench_host: connect");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The stream's byte at offset i: a period prime to every buffer size, so a
// lost, doubled or misplaced piece shows.
constexpr std::size_t kPeriod = 251;
char pattern(std::size_t i) { return char(i % kPeriod); }

// Silences in a stream: a gap of more than kStallGap with nothing coming
// back is a stall (a retransmission timer, a burst lost for good); one of
// more than kPauseGap is most often a loss recovered by a quick resend.
constexpr auto kStallGap = std::chrono::milliseconds(200);
constexpr auto kPauseGap = std::chrono::milliseconds(50);
struct Gaps {
  int stalls = 0, pauses = 0;
  double worst_ms = 0;
  void saw(Clock::duration gap) {
    if (gap > kStallGap) ++stalls;
    if (gap > kPauseGap) ++pauses;
    worst_ms = std::max(worst_ms, std::chrono::duration<double, std::milli>(gap).count());
  }
};

// A bulk echo of MIB, or for SECONDS when that is not 0 (then what was
// sent by then comes back before it ends).
double echo(uint16_t port, double mib, in_addr_t to = htonl(INADDR_LOOPBACK),
            Clock::time_point* started = nullptr, Clock::time_point* ended = nullptr,
            Gaps* gaps = nullptr, double seconds = 0) {
  int fd = connect_to(port, to);
  auto total = seconds > 0 ? ~std::size_t(0) : std::size_t(mib * (1 << 20));
  std::vector<char> out(65536 + kPeriod), in(65536);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern(i);
  std::size_t sent = 0, got = 0;
  auto start = Clock::now(), last = start;
  auto stop_sending = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (got < total) {
    if (seconds > 0 && total != sent && Clock::now() >= stop_sending) total = sent;
    pollfd p{fd, short(POLLIN | (sent < total ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 10000) <= 0) break;
    if ((p.revents & POLLOUT) && sent < total) {
      ssize_t n = send(fd, out.data() + sent % kPeriod, std::min<std::size_t>(65536, total - sent),
                       MSG_DONTWAIT);
      if (n > 0) sent += std::size_t(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
      if (n <= 0) break;
      for (ssize_t j = 0; j < n; ++j) {
        if (in[std::size_t(j)] != pattern(got + std::size_t(j))) {
          std::fprintf(stderr, "bench_host: byte %zu came back wrong\n", got + std::size_t(j));
          close(fd);
          return 0;
        }
      }
      got += std::size_t(n);
      auto t = Clock::now();
      if (gaps) gaps->saw(t - last);
      last = t;
    }
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  if (started) *started = start;
  if (ended) *ended = Clock::now();
  close(fd);
  if (got < total) {
    std::fprintf(stderr, "bench_host: only %zu of %zu bytes came back\n", got, total);
    return 0;
  }
  return double(got) / double(1 << 20) / s;
}

// One byte out, the same byte back. `first` collects each connection's
// first exchange, which is part of `all` too.
bool round_trips(uint16_t port, int rounds, int conns, std::vector<double>* all,
                 std::vector<double>* first) {
  for (int k = 0; k < conns; ++k) {
    int fd = connect_to(port);
    int per = rounds / conns + (k < rounds % conns ? 1 : 0);
    for (int i = 0; i < per; ++i) {
      char b = char('a' + i % 26), r = 0;
      auto t0 = Clock::now();
      if (send(fd, &b, 1, MSG_NOSIGNAL) != 1) return false;
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 5000) != 1 || recv(fd, &r, 1, 0) != 1 || r != b) {
        std::fprintf(stderr, "bench_host: no echo of round trip %d\n", i);
        close(fd);
        return false;
      }
      double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
      all->push_back(us);
      if (i == 0) first->push_back(us);
      if (getenv("BENCH_DEBUG") && (i == 0 || us > 900)) std::fprintf(stderr, "conn %d round %d: %.0f us\n", k, i, us);
    }
    close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the server is back listening
  }
  return true;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = std::size_t(q * double(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void print_rtt(const std::vector<double>& all, const std::vector<double>& first) {
  std::printf("p50_us=%.0f p99_us=%.0f first_us=%.0f\n", percentile(all, 0.50),
              percentile(all, 0.99), first.empty() ? 0.0 : *std::max_element(first.begin(), first.end()));
}

void kernel_echo_server(int lfd, std::atomic<bool>* stop) {
  std::vector<std::thread> conns;
  while (!stop->load()) {
    pollfd p{lfd, POLLIN, 0};
    if (poll(&p, 1, 50) != 1) continue;
    int c = accept(lfd, nullptr, nullptr);
    if (c < 0) continue;
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    conns.emplace_back([c] {
      std::vector<char> b(65536);
      for (;;) {
        ssize_t n = recv(c, b.data(), b.size(), 0);
        if (n <= 0) break;
        for (ssize_t done = 0; done < n;) {
          ssize_t k = send(c, b.data() + done, std::size_t(n - done), MSG_NOSIGNAL);
          if (k <= 0) {
            close(c);
            return;
          }
          done += k;
        }
      }
      close(c);
    });
  }
  for (auto& t : conns) t.join();
}

// For bench/run, which starts a row's client only once its server listens.
void say_listening() {
  std::printf("listening\n");
  std::fflush(stdout);
}

// A bench peer whose program never came ends the row instead of waiting for
// ever: nobody connects, or a connection goes silent, for a minute.
constexpr int kPeerWaitMs = 60000;

int accept_within(int lfd, const char* who) {
  pollfd p{lfd, POLLIN, 0};
  if (poll(&p, 1, kPeerWaitMs) != 1) {
    std::fprintf(stderr, "bench_host: %s: nobody connected within %d s\n", who, kPeerWaitMs / 1000);
    std::exit(1);
  }
  return accept(lfd, nullptr, nullptr);
}

bool readable_within(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, kPeerWaitMs) == 1;
}

void sink(uint16_t port, std::size_t limit) {
  int lfd = listener(port);
  say_listening();
  int c = accept_within(lfd, "sink");
  std::vector<char> b(65536);
  std::size_t got = 0;
  Clock::time_point start{}, last{};
  bool wrong = false;
  while (!wrong) {
    if (!readable_within(c)) {
      std::fprintf(stderr, "bench_host: sink: nothing for %d s after %zu bytes\n", kPeerWaitMs / 1000, got);
      break;
    }
    ssize_t n = recv(c, b.data(), b.size(), 0);
    if (n <= 0) break;
    if (got == 0) start = Clock::now();
    // Counted up to the first byte off the pattern, which is said.
    for (ssize_t j = 0; j < n; ++j, ++got) {
      if (b[std::size_t(j)] != pattern(got)) {
        std::fprintf(stderr, "bench_host: sink: byte %zu is wrong\n", got);
        wrong = true;
        break;
      }
    }
    last = Clock::now();
    if (limit != 0 && got >= limit) break;
  }
  double s = std::chrono::duration<double>(last - start).count();
  std::printf("mibps=%.1f bps=%.0f bytes=%zu\n", s > 0 ? double(got) / double(1 << 20) / s : 0.0,
              s > 0 ? double(got) / s : 0.0, got);
  close(c);
  close(lfd);
}

// The pattern to one peer, which closes once it has it all (and checked
// it): the rate runs from the first byte to that close.
double source(uint16_t port, std::size_t mib) {
  int lfd = listener(port);
  say_listening();
  int c = accept_within(lfd, "source");
  const std::size_t total = mib << 20;
  std::vector<char> out(65536 + kPeriod);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern(i);
  std::size_t sent = 0;
  auto start = Clock::now();
  while (sent < total) {
    ssize_t n = send(c, out.data() + sent % kPeriod, std::min<std::size_t>(65536, total - sent),
                     MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += std::size_t(n);
  }
  char b[256];
  while (recv(c, b, sizeof b, 0) > 0) {
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  close(c);
  close(lfd);
  if (sent < total) {
    std::fprintf(stderr, "bench_host: the peer took only %zu of %zu bytes\n", sent, total);
    return 0;
  }
  return double(total) / double(1 << 20) / s;
}

// The kernel's loopback one way: a writer in calls of `send_call` bytes,
// a reader in calls of `recv_call` that checks every byte.
double stream(std::size_t mib, std::size_t send_call, std::size_t recv_call) {
  int lfd = listener(0);
  uint16_t port = bound_port(lfd);
  const std::size_t total = mib << 20;
  std::thread writer([&] {
    int fd = connect_to(port);
    std::vector<char> out(send_call + kPeriod);
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = pattern(i);
    std::size_t sent = 0;
    while (sent < total) {
      ssize_t n = send(fd, out.data() + sent % kPeriod, std::min(send_call, total - sent),
                       MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += std::size_t(n);
    }
    close(fd);
  });
  int c = accept(lfd, nullptr, nullptr);
  std::vector<char> in(recv_call), ref(recv_call + kPeriod);
  for (std::size_t i = 0; i < ref.size(); ++i) ref[i] = pattern(i);
  std::size_t got = 0;
  bool intact = true;
  auto start = Clock::now();
  while (got < total && intact) {
    ssize_t n = recv(c, in.data(), in.size(), 0);
    if (n <= 0) break;
    intact = std::memcmp(in.data(), ref.data() + got % kPeriod, std::size_t(n)) == 0;
    got += std::size_t(n);
  }
  double s = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  close(c);
  close(lfd);
  if (!intact || got < total) {
    std::fprintf(stderr, "bench_host: the stream came %s\n", intact ? "short" : "back wrong");
    return 0;
  }
  return double(total) / double(1 << 20) / s;
}

// CPU time of every thread of the process, in seconds.
double cpu_seconds(int pid) {
  double total = 0;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream f(dir + "/" + e->d_name + "/schedstat");
    unsigned long long ns = 0;
    if (f >> ns) total += double(ns) / 1e9;
  }
  closedir(d);
  return total;
}

// One short connection: connect, one byte there and back, close. The
// byte's round trip in microseconds, or a negative number on a failure.
double one_exchange(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  char b = 'x', r = 0;
  auto t0 = Clock::now();
  pollfd p{fd, POLLIN, 0};
  bool ok = send(fd, &b, 1, MSG_NOSIGNAL) == 1 && poll(&p, 1, 10000) == 1 &&
            recv(fd, &r, 1, 0) == 1 && r == b;
  double us = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
  close(fd);
  return ok ? us : -1;
}

// Connections `n` in all, `par` at a time; each one's end time is kept so
// the rate of the first and of the last 500 can be told apart.
bool connections(uint16_t port, int n, int par, int pid) {
  std::vector<double> first(std::size_t(n), 0);
  std::vector<Clock::time_point> ended(static_cast<std::size_t>(n));
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  double c0 = pid > 0 ? cpu_seconds(pid) : 0;
  auto t0 = Clock::now();
  std::vector<std::thread> ts;
  for (int k = 0; k < par; ++k)
    ts.emplace_back([&] {
      for (int i; !failed && (i = next++) < n;) {
        double us = one_exchange(port);
        if (us < 0) {
          std::fprintf(stderr, "bench_host: connection %d failed\n", i);
          failed = true;
        }
        first[std::size_t(i)] = us;
        ended[std::size_t(i)] = Clock::now();
      }
    });
  for (auto& t : ts) t.join();
  double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  double c1 = pid > 0 ? cpu_seconds(pid) : 0;
  if (failed) return false;
  std::sort(ended.begin(), ended.end());
  auto span = [&](int from, int to) {  // connections per second from end `from` to end `to`
    double s = std::chrono::duration<double>(ended[std::size_t(to)] -
                                             (from < 0 ? t0 : ended[std::size_t(from)]))
                   .count();
    return s > 0 ? double(to - from) / s : 0.0;
  };
  std::printf("rate=%.0f first_p50_us=%.0f cpu_us=%.0f", double(n) / wall,
              percentile(first, 0.5), pid > 0 ? (c1 - c0) * 1e6 / n : 0.0);
  if (n >= 1000) std::printf(" rate_first500=%.0f rate_last500=%.0f", span(-1, 499),
                             span(n - 501, n - 1));
  std::printf("\n");
  return true;
}

// Round trips on one open connection, each a millisecond after the last,
// while `n` connects (8 at a time, each closed at once) flood the same
// port. The server serves the open one: the others wait their turn.
bool flood(uint16_t port, int n) {
  int fd = connect_to(port);
  std::atomic<bool> done{false};
  std::atomic<int> made{0};
  std::vector<std::thread> ts;
  std::atomic<int> next{0};
  for (int k = 0; k < 8; ++k)
    ts.emplace_back([&] {
      while (next++ < n) {
        int c = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = loopback(port);
        if (connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) ++made;
        close(c);
      }
    });
  std::thread closer([&] {
    for (auto& t : ts) t.join();
    done = true;
  });
  std::vector<double> all;
  bool ok = true;
  for (int i = 0; !done || i < 100; ++i) {
    char b = char('a' + i % 26), r = 0;
    auto t0 = Clock::now();
    pollfd p{fd, POLLIN, 0};
    if (send(fd, &b, 1, MSG_NOSIGNAL) != 1 || poll(&p, 1, 20000) != 1 || recv(fd, &r, 1, 0) != 1 ||
        r != b) {
      std::fprintf(stderr, "bench_host: no echo of round trip %d during the flood\n", i);
      ok = false;
      break;
    }
    all.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  closer.join();
  close(fd);
  std::printf("worst_ms=%.1f p50_us=%.0f done=%d\n",
              all.empty() ? 0.0 : *std::max_element(all.begin(), all.end()) / 1000,
              percentile(all, 0.5), made.load());
  return ok;
}

long rss_kib(int pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long v = -1;
  while (f >> key) {
    if (key == "VmRSS:") {
      f >> v;
      break;
    }
    std::getline(f, key);
  }
  return v;
}

void hold_for(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_host port | echo PORT MIB | rtt PORT ROUNDS CONNS |\n"
               "       kernel MIB ROUNDS CONNS | sink PORT [BYTES] | source PORT MIB |\n"
               "       stream MIB SEND RECV | hold PORT SECONDS |\n"
               "       quiet-listen PORT SECONDS | quiet-udp PORT SECONDS | cpu PID SECONDS |\n"
               "       conns PORT N PAR [PID] | flood PORT N | rss PID\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  std::string mode = argv[1];
  auto arg = [&](int i) { return i < argc ? std::strtod(argv[i], nullptr) : 0.0; };
  if (mode == "port") {
    int fd = listener(0);
    std::printf("%u\n", bound_port(fd));
    close(fd);
    return 0;
  }
  if (mode == "echo" && argc == 4) {
    double m = echo(uint16_t(arg(2)), arg(3));
    std::printf("mibps=%.1f\n", m);
    return m > 0 ? 0 : 1;
  }
  if (mode == "echo-all" && argc >= 4) {
    std::size_t n = std::size_t(argc - 3);
    std::vector<double> rates(n);
    std::vector<Clock::time_point> starts(n), ends(n);
    std::vector<std::thread> ts;
    for (std::size_t i = 0; i < n; ++i)
      ts.emplace_back([&, i] {
        rates[i] = echo(uint16_t(arg(int(i) + 3)), arg(2), htonl(INADDR_LOOPBACK), &starts[i], &ends[i]);
      });
    for (auto& t : ts) t.join();
    // from the first echo's start to the last one's end
    double s = std::chrono::duration<double>(*std::max_element(ends.begin(), ends.end()) -
                                             *std::min_element(starts.begin(), starts.end()))
                   .count();
    double sum = 0, squares = 0;
    std::string each;
    for (double r : rates) {
      sum += r;
      squares += r * r;
      char b[32];
      std::snprintf(b, sizeof b, "%s%.1f", each.empty() ? "" : ",", r);
      each += b;
    }
    bool ok = std::all_of(rates.begin(), rates.end(), [](double r) { return r > 0; });
    // everything echoed over the time until the last one ended
    std::printf("mibps=%.1f jain=%.3f each=%s\n", arg(2) * double(rates.size()) / s,
                squares > 0 ? sum * sum / (double(rates.size()) * squares) : 0.0, each.c_str());
    return ok ? 0 : 1;
  }
  if (mode == "echo-for" && argc == 4) {
    Gaps g;
    double m = echo(uint16_t(arg(2)), 0, htonl(INADDR_LOOPBACK), nullptr, nullptr, &g, arg(3));
    std::printf("mibps=%.1f stalls=%d pauses=%d worst_ms=%.0f\n", m, g.stalls, g.pauses, g.worst_ms);
    return m > 0 ? 0 : 1;
  }
  if (mode == "echo-at" && argc == 5) {
    double m = echo(uint16_t(arg(3)), arg(4), inet_addr(argv[2]));
    std::printf("mibps=%.1f\n", m);
    return m > 0 ? 0 : 1;
  }
  if (mode == "serve" && argc == 5) {
    int lfd = listener(uint16_t(arg(3)), inet_addr(argv[2]));
    std::atomic<bool> stop{false};
    std::thread server(kernel_echo_server, lfd, &stop);
    say_listening();
    hold_for(arg(4));
    stop = true;
    server.join();
    close(lfd);
    return 0;
  }
  if (mode == "rtt" && argc == 5) {
    std::vector<double> all, first;
    bool ok = round_trips(uint16_t(arg(2)), int(arg(3)), int(arg(4)), &all, &first);
    print_rtt(all, first);
    return ok ? 0 : 1;
  }
  if (mode == "kernel" && argc == 5) {
    int lfd = listener(0);
    std::atomic<bool> stop{false};
    std::thread server(kernel_echo_server, lfd, &stop);
    uint16_t port = bound_port(lfd);
    double m = echo(port, std::size_t(arg(2)));
    std::vector<double> all, first;
    bool ok = round_trips(port, int(arg(3)), int(arg(4)), &all, &first);
    stop = true;
    server.join();
    close(lfd);
    std::printf("mibps=%.1f ", m);
    print_rtt(all, first);
    return ok && m > 0 ? 0 : 1;
  }
  if (mode == "sink" && (argc == 3 || argc == 4)) {
    sink(uint16_t(arg(2)), std::size_t(arg(3)));
    return 0;
  }
  if (mode == "source" && argc == 4) {
    double m = source(uint16_t(arg(2)), std::size_t(arg(3)));
    std::printf("mibps=%.1f\n", m);
    return m > 0 ? 0 : 1;
  }
  if (mode == "stream" && argc == 5 && arg(3) >= 1 && arg(4) >= 1) {
    double m = stream(std::size_t(arg(2)), std::size_t(arg(3)), std::size_t(arg(4)));
    std::printf("mibps=%.1f\n", m);
    return m > 0 ? 0 : 1;
  }
  if (mode == "hold" && argc == 4) {
    int fd = connect_to(uint16_t(arg(2)));
    hold_for(arg(3));
    close(fd);
    return 0;
  }
  if (mode == "quiet-listen" && argc == 4) {
    int lfd = listener(uint16_t(arg(2)));
    say_listening();
    pollfd p{lfd, POLLIN, 0};
    int c = poll(&p, 1, int(arg(3) * 1000)) == 1 ? accept(lfd, nullptr, nullptr) : -1;
    hold_for(arg(3));
    if (c >= 0) close(c);
    close(lfd);
    return 0;
  }
  if (mode == "quiet-udp" && argc == 4) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = loopback(uint16_t(arg(2)));
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("bench_host: udp");
      return 1;
    }
    say_listening();
    hold_for(arg(3));
    close(fd);
    return 0;
  }
  if (mode == "cpu" && argc == 4) {
    int pid = int(arg(2));
    double c0 = cpu_seconds(pid);
    auto t0 = Clock::now();
    hold_for(arg(3));
    double c1 = cpu_seconds(pid);
    double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    if (c0 < 0 || c1 < 0) {
      std::fprintf(stderr, "bench_host: no process %d\n", pid);
      return 1;
    }
    std::printf("cpu_pct=%.2f\n", 100.0 * (c1 - c0) / wall);
    return 0;
  }
  if (mode == "conns" && (argc == 5 || argc == 6) && arg(3) >= 1 && arg(4) >= 1)
    return connections(uint16_t(arg(2)), int(arg(3)), int(arg(4)), int(arg(5))) ? 0 : 1;
  if (mode == "flood" && argc == 4) return flood(uint16_t(arg(2)), int(arg(3))) ? 0 : 1;
  if (mode == "rss" && argc == 3) {
    long k = rss_kib(int(arg(2)));
    if (k < 0) return 1;
    std::printf("rss_kib=%ld\n", k);
    return 0;
  }
  return usage();
}
