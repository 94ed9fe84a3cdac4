// Bytes from a serial line through the emulated UART (a 16550 on COM1) and
// the stack's serial driver (serial_port), with the stack's own bytes
// going the other way and the far end's status pins moving.
//
// Input: records of an operation byte and its operand:
//   0 n, n bytes   the far end sends them
//   1 n, n bytes   the stack writes them to the port
//   2 pins         the far end sets its pins (CTS, DSR, RI, DCD as in MSR)
//   3              the far end stops reading, until the next operation 3
// Every byte the far end sent must reach the driver's host once, in
// order; every byte the stack wrote must reach the far end once, in
// order. The carrier's changes said must take turns, end where DCD ended
// and be no more than DCD made (changes quicker than the interrupt are
// seen only as the status register's change bit). Nothing may wait
// forever.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "fake_line.h"
#include "links/serial_port.h"
#include "serial_recorder.h"
#include "machine.h"
#include "uart_bank.h"
#include "uart_lines.h"

namespace {

using namespace std::chrono_literals;

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "serial_line fuzz: %s\n", what);
  std::abort();
}

using Host = SerialRecorder;

struct World {
  FakeLine* line = nullptr;
  std::unique_ptr<pc::UartBank> bank;
  Host host;
  std::unique_ptr<resident::SerialPort> port;
  std::string sent_in, sent_out, carrier;  // this input's
  std::size_t out_before = 0;                // what the line had before it
  bool dcd = false;  // as the far end last set it

  World() {
    std::array<std::unique_ptr<pc::Line>, 4> lines;
    auto l = std::make_unique<FakeLine>();
    line = l.get();
    lines[0] = std::move(l);
    bank = wired_uart_bank(std::move(lines));
    pc::Cpu& cpu = pc::machine().cpu();
    std::string error;
    bool was = cpu.save_and_cli();
    port = resident::open_serial_port(pc::machine(), resident::SerialSetting{1, 115200}, host, &error);
    cpu.restore(was);
    check(port != nullptr, "the port did not open");
    dcd = port->carrier();
  }

  // Writes all of it, waiting for room as a link does.
  void write(const std::string& s) {
    pc::Cpu& cpu = pc::machine().cpu();
    for (std::size_t done = 0; done < s.size();) {
      int before;
      {
        std::lock_guard<std::mutex> g(host.m_);
        before = host.writable_;
      }
      bool was = cpu.save_and_cli();
      done += port->write(reinterpret_cast<const std::uint8_t*>(s.data()) + done, s.size() - done);
      cpu.restore(was);
      if (done < s.size())
        check(host.wait([&] { return host.writable_ > before; }), "room never came back");
    }
  }
};

World& world() {
  static World* w = new World();  // the machine's threads use it to the end
  return *w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = world();
  w.sent_in.clear();
  w.sent_out.clear();
  w.carrier.clear();
  w.out_before = w.line->got().size();
  bool held = false;
  std::size_t budget = 600;  // bytes moved per input: the line runs at its baud
  for (std::size_t i = 0; i < size;) {
    std::uint8_t op = data[i++] % 4;
    if (op <= 1) {
      if (i >= size) break;
      std::size_t n = std::min<std::size_t>({data[i++], size - i, budget});
      std::string bytes(reinterpret_cast<const char*>(data) + i, n);
      i += n;
      budget -= n;
      if (op == 0) {
        w.sent_in += bytes;
        w.line->send(bytes);
      } else {
        w.sent_out += bytes;
        if (held) {
          // a port whose line stopped reading takes what fits in its queue
          // meanwhile; this one stays well inside it
          pc::Cpu& cpu = pc::machine().cpu();
          bool was = cpu.save_and_cli();
          std::size_t took = w.port->write(reinterpret_cast<const std::uint8_t*>(bytes.data()), n);
          cpu.restore(was);
          check(took == n, "the queue took less than it had room for");
        } else {
          w.write(bytes);
        }
      }
    } else if (op == 2) {
      if (i >= size) break;
      byte pins = byte(data[i++] & 0xF0);
      bool dcd = (pins & pc::kMsrDcd) != 0;
      if (dcd != w.dcd) w.carrier += dcd ? 'U' : 'D';
      w.dcd = dcd;
      w.line->pins(pins);
    } else {
      held = !held;
      if (held) w.line->hold();
      else w.line->release();
    }
  }
  if (held) w.line->release();
  std::string in = w.sent_in, carrier = w.carrier;
  check(w.host.wait([&] { return w.host.got_.size() >= in.size(); }),
        "the far end's bytes did not all arrive");
  if (!carrier.empty()) {
    char last = w.dcd ? 'U' : 'D';
    check(w.host.wait([&] { return !w.host.carrier_.empty() && w.host.carrier_.back() == last; }),
          "the carrier's last change was not said");
  }
  if (!carrier.empty()) {
    // what the port's interrupt says of these changes is said by now: none
    // may be left over for the next input
    for (std::size_t said = 0;;) {
      std::this_thread::sleep_for(30ms);
      std::lock_guard<std::mutex> g(w.host.m_);
      if (w.host.carrier_.size() == said) break;
      said = w.host.carrier_.size();
    }
  }
  check(w.line->wait_for(w.out_before + w.sent_out.size(), 10s), "the stack's bytes did not all leave");
  {
    std::lock_guard<std::mutex> g(w.host.m_);
    check(w.host.got_ == in, "the far end's bytes arrived otherwise than sent");
    const std::string& said = w.host.carrier_;
    check(said.size() <= carrier.size(), "more carrier changes said than made");
    for (std::size_t k = 0; k < said.size(); ++k)
      check(said[k] == (k == 0 ? carrier[0] : (said[k - 1] == 'U' ? 'D' : 'U')),
            "carrier changes said out of turn");
    w.host.got_.clear();
    w.host.carrier_.clear();
  }
  check(w.line->got().substr(w.out_before) == w.sent_out, "the stack's bytes left otherwise than written");
  return 0;
}
