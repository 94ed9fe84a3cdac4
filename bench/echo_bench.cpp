// Echo throughput of the resident stack through a host forward: a client of
// the stack echoes on guest port 7, and a host thread pushes data through
// 127.0.0.1:PORT and reads it back.
//
//   resident_echo_bench [MEGABYTES [RING_BYTES]]     (defaults 64, 16384)
//   resident_echo_bench --serve PORT RING_BYTES      echo on 127.0.0.1:PORT for
//                                                    bench_host, until SIGTERM
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "code.h"
#include "dos.h"
#include "machine.h"
#include "resident/stack.h"

namespace {

// The echo client's state; touched only with the CPU held (in its entry
// points, or by the foreground between cli and sti).
struct Echo {
  std::vector<uint8> ring;
  // The ring's oldest byte is at head and count bytes wait from there, wrapping at the end.
  // Keeping a count instead of a second index tells a full ring from an empty one.
  std::size_t head = 0, count = 0;
  int16 tid = -1;
  bool up = false, ended = false, window_closed = false;
  bool window_short = false;  // the last window answered was less than the whole ring
  std::uint64_t echoed = 0;

  std::size_t room() const { return ring.size() - count; }
  // Appends n bytes, in two copies when they run past the end; the caller keeps n within room().
  // With a ring of 16384, head 16000 and count 300, 200 bytes start at 16300: 84 go there and 116
  // to the front.
  void put(const uint8* p, std::size_t n) {
    std::size_t at = (head + count) % ring.size();
    std::size_t first = std::min(n, ring.size() - at);
    std::memcpy(&ring[at], p, first);
    std::memcpy(&ring[0], p + first, n - first);
    count += n;
  }
  // Removes the n oldest bytes, split at the end as in put(); the caller keeps n within count.
  // echoed grows here, so it counts bytes handed to the stack for sending.
  void take(uint8* p, std::size_t n) {
    std::size_t first = std::min(n, ring.size() - head);
    std::memcpy(p, &ring[head], first);
    std::memcpy(p + first, &ring[0], n - first);
    head = (head + n) % ring.size();
    count -= n;
    echoed += n;
  }
} echo_state;

uint8 g_vector = 0;
int16 g_client = 0;
std::atomic<bool> g_stop{false};

// Makes one API call: fills the header that block must begin with, puts the block's far address in
// DX:CX and raises the stack's interrupt. return_code starts at -1, so a call that nobody answers
// reads as a failure.
int16 call(void* block, int16 len, uint8 major, uint8 minor) {
  auto* h = static_cast<API_CTRL*>(block);
  h->length = len;
  h->clientid = g_client;
  h->majorfunct = major;
  h->minorfunct = minor;
  h->return_code = -1;
  far_void f = far_of(block);
  pc::regs().cx = f.off;
  pc::regs().dx = f.seg;
  pc::int86(g_vector);
  return h->return_code;
}

// Binds to port 0 so the kernel picks a free port, reads the number back, and closes the socket so
// that the stack's forward can listen there.
uint16_t pick_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

int main(int argc, char** argv) {
  bool serve = argc > 1 && std::strcmp(argv[1], "--serve") == 0;
  std::size_t megabytes = serve ? 1 : argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  std::size_t ring = argc > 2 ? std::strtoul(argv[serve ? 3 : 2], nullptr, 10) : 16384;
  // The ring's size and free room travel in 16-bit fields, hence the limit of 65535.
  if ((serve && argc != 4) || megabytes == 0 || ring < 64 || ring > 65535) {
    std::fprintf(stderr, "usage: resident_echo_bench [MEGABYTES [RING_BYTES 64..65535]]\n"
                         "       resident_echo_bench --serve PORT RING_BYTES\n");
    return 2;
  }
  echo_state.ring.resize(ring);
  uint16_t port = serve ? uint16_t(std::strtoul(argv[2], nullptr, 10)) : pick_port();
  resident::Settings s = resident::Settings::defaults();
  s.isolate = true;
  s.forwards = {resident::Forward{false, 0x7F000001, port, 7}};
  auto stack = resident::Stack::load(pc::machine(), s);
  if (!stack) return 1;
  g_vector = stack->vector();
  pc::Cpu& cpu = pc::machine().cpu();

  API_REGISTER_STRUCT reg{};
  // Follows the current connection only: an event with another tid is dropped. Status 0 means
  // established; any other status counts as the end.
  reg.client_tcp_status_notify = pc::make_entry([](pc::Regs& r) {
    auto* e = static_cast<API_CB_CTRL*>(pc_far_resolve(r.dx, r.cx));
    if (e->id != echo_state.tid) return;
    if (e->status == 0) echo_state.up = true;
    else echo_state.ended = true;
  });
  // Takes what fits and reports the rest as not consumed. The window is the room left afterwards:
  // 1460 bytes into an empty ring of 16384 answer 14924. Both flags remember a reduced window,
  // because it is the foreground that has to widen it again.
  reg.client_tcp_receive_notify = pc::make_entry([](pc::Regs& r) {
    auto* e = static_cast<API_CB_RX*>(pc_far_resolve(r.dx, r.cx));
    std::size_t n = std::min<std::size_t>(e->net_len, echo_state.room());
    echo_state.put(e->net_ptr.get(), n);
    e->consumed_len = uint16(n);
    e->window_size = uint16(echo_state.room());
    echo_state.window_closed = echo_state.room() == 0;
    echo_state.window_short = echo_state.room() < echo_state.ring.size();
  });
  // Fills the stack's buffer with at most net_len bytes from the ring; what is left waits for a
  // later call. Room gained here is not announced until the foreground's next pass.
  reg.client_tcp_transmit_notify = pc::make_entry([](pc::Regs& r) {
    auto* e = static_cast<API_CB_TX*>(pc_far_resolve(r.dx, r.cx));
    std::size_t n = std::min<std::size_t>(e->net_len, echo_state.count);
    echo_state.take(e->net_ptr.get(), n);
    e->filled_len = uint16(n);
    e->urgent_flag = 0;
  });
  // No id exists before registration, so this first call goes out as -1; later calls carry the id
  // the stack wrote into reg.
  g_client = -1;
  if (call(&reg, API_LEN_REGISTER, API_MAJOR_CLIENT, API_CLIENT_REGISTER) != 0) return 1;
  g_client = reg.client_id;
  static API_TCPOPEN_STRUCT lb{};  // stays put while the connection lives
  auto listen = [&] {
    lb = API_TCPOPEN_STRUCT{};
    lb.dst_port = 7;
    lb.max_rxbuf_size = uint16(ring);
    echo_state.head = echo_state.count = 0;
    echo_state.up = echo_state.ended = echo_state.window_closed = false;
    echo_state.window_short = false;
    // Interrupts stay off until tid is stored. A status arriving earlier would be compared with
    // the old tid and dropped, leaving up false.
    cpu.cli();
    call(&lb, API_LEN_TCPOPEN, API_MAJOR_TCP, API_TCP_LISTEN);
    echo_state.tid = lb.tid;
    cpu.sti();
  };
  listen();
  if (serve) {
    std::signal(SIGTERM, [](int) { g_stop = true; });
    std::signal(SIGINT, [](int) { g_stop = true; });
    std::printf("listening on port %u\n", unsigned(port));  // bench/run starts the row now
    std::fflush(stdout);
  }

  const std::size_t total = megabytes << 20;
  std::atomic<bool> done{false};
  double seconds = 0;
  std::thread host([&] {
    if (serve) {  // bench_host is the other side
      while (!g_stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      done = true;
      return;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("connect");
      done = true;
      return;
    }
    std::vector<char> out(65536, 'e'), in(65536);
    std::size_t sent = 0, got = 0;
    auto start = std::chrono::steady_clock::now();
    while (got < total) {
      // Ask for POLLOUT only while there is something to send; a writable socket would otherwise
      // end each poll at once and make the loop spin.
      pollfd p{fd, short(POLLIN | (sent < total ? POLLOUT : 0)), 0};
      if (poll(&p, 1, 10000) <= 0) break;
      if ((p.revents & POLLOUT) && sent < total) {
        // This thread also reads the echo, so it must not block in send: with the ring and socket
        // buffers full, nothing would drain them.
        ssize_t n = send(fd, out.data(), std::min(out.size(), total - sent), MSG_DONTWAIT);
        if (n > 0) sent += std::size_t(n);
      }
      if (p.revents & POLLIN) {
        ssize_t n = recv(fd, in.data(), in.size(), MSG_DONTWAIT);
        if (n <= 0) break;
        got += std::size_t(n);
      }
    }
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (got < total) std::fprintf(stderr, "only %zu of %zu bytes came back\n", got, total);
    close(fd);
    done = true;
  });

  // The foreground: announce what waits in the ring, reopen a closed window.
  while (!done.load()) {
    cpu.cli();
    bool again = serve && echo_state.ended;
    cpu.sti();
    // listen() does its own cli and sti, so the CPU is released before it. Only serve mode listens
    // again; a benchmark run has a single connection.
    if (again) listen();
    cpu.cli();
    if (echo_state.up && !echo_state.ended) {
      if (echo_state.count > 0) {
        API_TCPSEND_STRUCT b{};
        b.tid = echo_state.tid;
        // Only a length is announced; the bytes leave the ring when the transmit callback asks for
        // them.
        b.datalen = uint16(std::min<std::size_t>(echo_state.count, 0xFFFF));
        call(&b, API_LEN_TCPSEND, API_MAJOR_TCP, API_TCP_SEND);
      }
      // A closed window reopens once there is room; an empty ring says so,
      // so the stack knows every byte has been read.
      if ((echo_state.window_closed && echo_state.room() > 0) ||
          (echo_state.window_short && echo_state.count == 0)) {
        API_TCPREAD_STRUCT b{};
        b.tid = echo_state.tid;
        b.window_size = uint16(echo_state.room());
        // The flags change before the call, so a receive callback that runs during it has the last
        // word. With 4000 of 16384 bytes waiting, the window becomes 12384 and window_short stays
        // set; once the ring is empty, another read announces the full 16384.
        echo_state.window_closed = false;
        echo_state.window_short = echo_state.count > 0;
        call(&b, API_LEN_TCPREAD, API_MAJOR_TCP, API_TCP_READ);
      }
    }
    cpu.sti();
    pc::foreground_idle(std::chrono::milliseconds(5));  // a DOS program's wait: INT 28h, HLT
  }
  host.join();
  // The stack is still loaded and its callbacks may run, so the total is read with the CPU held,
  // before the stack goes.
  cpu.cli();
  std::uint64_t echoed = echo_state.echoed;
  cpu.sti();
  stack.reset();
  if (serve) return 0;
  double mb = double(echoed) / double(1 << 20);
  std::printf("echo through a host forward: %.1f MiB in %.2f s = %.1f MiB/s each way "
              "(client ring %zu bytes)\n",
              mb, seconds, seconds > 0 ? mb / seconds : 0.0, ring);
  return echoed >= total ? 0 : 1;
}
