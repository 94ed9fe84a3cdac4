// The round trip of one byte through the stack's serial driver: written to
// the port, echoed by the line's far end, back through the port's
// interrupt. Run with the far end an echo, e.g. PC_COM1='exec:cat'.
//   serial_rtt [ROUNDS] [BAUD]     prints p50_us= p99_us= char_us=
//   serial_rtt --bulk KIB [BAUD]   KIB through and back: bps= share= (of baud/10)
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "bios.h"
#include "links/serial_port.h"
#include "machine.h"
#include "uart_lines.h"

namespace {

// Counts the bytes that come back and the port's reports of room, and wakes main, which waits on
// cv for either count to move. Both counts are guarded by m; the bytes themselves are not
// compared.
class Echoed : public resident::SerialPortHost {
 public:
  void bytes_from_port(const std::uint8_t*, std::size_t n) override {
    {
      std::lock_guard<std::mutex> g(m);
      got += n;
    }
    cv.notify_all();
  }
  void carrier_changed(bool) override {}
  void port_writable() override {
    {
      std::lock_guard<std::mutex> g(m);
      ++writable;
    }
    cv.notify_all();
  }
  // A count, not a flag: a waiter compares it with the value it read earlier, so a report that
  // came in between is not lost.
  int writable = 0;
  std::mutex m;
  std::condition_variable cv;
  std::size_t got = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool bulk = argc > 1 && std::string(argv[1]) == "--bulk";
  int at = bulk ? 2 : 1;
  // In bulk mode this same number is the KiB to send.
  int rounds = argc > at ? std::atoi(argv[at]) : 1000;
  unsigned baud = argc > at + 1 ? unsigned(std::atoi(argv[at + 1])) : 115200;
  pc::Machine& m = pc::machine();
  m.add(std::make_unique<pc::Bios>([](std::string_view) {}, false));
  std::string fault;
  auto bank = std::make_unique<pc::UartBank>(m, pc::UartBank::from_environment(&fault));
  if (!fault.empty()) {
    std::fprintf(stderr, "serial_rtt: %s\n", fault.c_str());
    return 2;
  }
  pc::Pic* pic = &m.pic();
  bank->set_irq_sink([pic](int irq, bool high) {
    if (high) pic->raise_irq(irq);
    else pic->lower_irq(irq);
  });
  Echoed host;
  std::string error;
  // The port is opened, and later written, with interrupts off; restore() puts back the state
  // found before.
  bool was = m.cpu().save_and_cli();
  auto port = resident::open_serial_port(m, resident::SerialSetting{1, baud}, host, &error);
  m.cpu().restore(was);
  if (!port) {
    std::fprintf(stderr, "serial_rtt: %s\n", error.c_str());
    return 1;
  }
  double char_us = std::chrono::duration<double, std::micro>(bank->port(1)->char_time()).count();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the far end is up
  if (bulk) {
    std::vector<std::uint8_t> data(std::size_t(rounds) << 10, 'b');
    std::size_t done = 0;
    auto t0 = std::chrono::steady_clock::now();
    while (done < data.size()) {
      int before;
      {
        std::lock_guard<std::mutex> g(host.m);
        // Read before the write, so that room reported while write() runs already satisfies the
        // wait below.
        before = host.writable;
      }
      was = m.cpu().save_and_cli();
      // write() may take only part of the data; done moves on by what it took, and the rest is
      // offered again after a report of room or 100 ms.
      done += port->write(data.data() + done, data.size() - done);
      m.cpu().restore(was);
      std::unique_lock<std::mutex> g(host.m);
      host.cv.wait_for(g, std::chrono::milliseconds(100), [&] { return host.writable > before; });
    }
    std::unique_lock<std::mutex> g(host.m);
    if (!host.cv.wait_for(g, std::chrono::seconds(30), [&] { return host.got >= data.size(); })) {
      std::fprintf(stderr, "serial_rtt: %zu of %zu bytes came back\n", host.got, data.size());
      return 1;
    }
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double bps = double(data.size()) / s;
    // A byte costs ten bits on the line with its start and stop bits, so 115200 baud carries 11520
    // bytes a second; 5760 measured gives a share of 0.50. bps is bytes per second.
    std::printf("bps=%.0f share=%.2f\n", bps, bps / (baud / 10.0));
    return 0;
  }
  std::vector<double> us;
  const std::uint8_t b = 'x';
  for (int i = 0; i < rounds; ++i) {
    std::size_t want;
    {
      std::lock_guard<std::mutex> g(host.m);
      // The target is set before the write, so an echo that arrives before the wait begins still
      // counts.
      want = host.got + 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    was = m.cpu().save_and_cli();
    port->write(&b, 1);
    // Interrupts must be back on before the wait, since the echo arrives through the port's
    // interrupt.
    m.cpu().restore(was);
    std::unique_lock<std::mutex> g(host.m);
    if (!host.cv.wait_for(g, std::chrono::seconds(2), [&] { return host.got >= want; })) {
      std::fprintf(stderr, "serial_rtt: no echo after %d rounds\n", i);
      return 1;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  // Taken from the sorted times by index: of 1000 rounds, entries 500 and 990.
  std::printf("p50_us=%.0f p99_us=%.0f char_us=%.1f\n", us[us.size() / 2], us[us.size() * 99 / 100],
              char_us);
  // Torn down in reverse order of creation: the port, the UARTs under it, then the machine.
  port.reset();
  bank.reset();
  m.shutdown();
  return 0;
}
