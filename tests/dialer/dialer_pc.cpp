/*
 * Hooks the video and clock interrupts of the emulated machine so that a test can read back what a
 * program printed and choose the time it sees. The constructor saves the old vectors and the
 * destructor puts them back. The interrupt handlers and the port monitor append to strings and
 * lists under m_, and the accessors return copies under the same lock, so the program may run on
 * another thread while the test looks on.
 */
#include "dialer_pc.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "bios.h"
#include "console.h"
#include "dos.h"
#include "uart_bank.h"

DialerPc::DialerPc(std::array<std::unique_ptr<pc::Line>, 4> lines, bool fifo) {
  pc::Machine& m = pc::machine();
  pc::require_dos();
  // The BIOS's screen and clock are replaced below.
  auto bank = wired_uart_bank(std::move(lines), fifo);
  if (pipe(key_pipe_) != 0) std::abort();
  console_ = m.add(std::make_unique<pc::Console>(key_pipe_[0], false));
  bank_ = bank.get();
  owned_ = std::move(bank);

  old10_ = pc::get_vector(0x10);
  old1a_ = pc::get_vector(0x1A);
  // Service 09h only notes an attribute and 0Eh uses it up, so one paint colours one character: a
  // paint of 0Fh followed by 'A' and 'B' records "W-".
  pc::set_vector(0x10, pc::make_entry([this](pc::Regs& r) {
    std::lock_guard<std::mutex> g(m_);
    switch (r.ah()) {
      case 0x08: r.ax = word(0x0700 | ' '); break;
      case 0x09:
        painted_ = true;
        paint_ = r.bl();
        break;
      case 0x0E:
        text_ += char(r.al());
        colours_ += painted_ ? letter(paint_) : '-';
        painted_ = false;
        break;
      default: break;
    }
  }));
  pc::set_vector(0x1A, pc::make_entry([this](pc::Regs& r) {
    if (r.ah() != 0) return;
    std::uint32_t t = ticks();
    // The count is split into CX (high) and DX (low): 12345h gives CX=1 and DX=2345h. AL=0 reports
    // that no midnight has passed.
    r.cx = word(t >> 16);
    r.dx = word(t);
    r.set_al(0);
  }));
}

DialerPc::~DialerPc() {
  // The monitor and both handlers capture this, so they must be out of the machine before the
  // members go.
  stop_recording();
  pc::set_vector(0x10, old10_);
  pc::set_vector(0x1A, old1a_);
  owned_.reset();
  if (key_pipe_[1] >= 0) close(key_pipe_[1]);
  pc::machine().remove(console_);
  // The console was given this descriptor, so it is closed only after the console is removed.
  close(key_pipe_[0]);
}

void DialerPc::keys(const std::string& s) {
  // The bytes wait in the pipe until they are read, so a test may type before the program starts.
  ssize_t n = write(key_pipe_[1], s.data(), s.size());
  (void)n;
}

void DialerPc::end_keys() {
  close(key_pipe_[1]);
  // Tells the destructor that the write end is already closed.
  key_pipe_[1] = -1;
}

char DialerPc::letter(byte a) {
  switch (a) {
    case 0x0F: return 'W';
    case 0x0B: return 'C';
    case 0x0A: return 'G';
    case 0x04: return 'R';
    case 0x0E: return 'Y';
    case 0x07: return 's';
    default: return '?';
  }
}

std::string DialerPc::text() {
  std::lock_guard<std::mutex> g(m_);
  return text_;
}

std::string DialerPc::colours() {
  std::lock_guard<std::mutex> g(m_);
  return colours_;
}

void DialerPc::clear_screen() {
  std::lock_guard<std::mutex> g(m_);
  text_.clear();
  colours_.clear();
}

void DialerPc::manual(std::uint32_t t) {
  // The value goes in before the flag, so a reader that sees manual_ set also sees the test's
  // time.
  ticks_ = t;
  manual_ = true;
}

void DialerPc::advance(std::uint32_t n) {
  std::uint32_t t = ticks_.load() + n;
  // Wraps at midnight: the last tick of the day plus 1 gives 0. One subtraction is enough while
  // the sum stays below two days.
  if (t >= pc::Bios::kTicksPerDay) t -= pc::Bios::kTicksPerDay;
  ticks_ = t;
}

std::uint32_t DialerPc::ticks() { return manual_ ? ticks_.load() : pc::Bios::host_ticks(); }

void DialerPc::record(word first, word last, bool pic) {
  {
    std::lock_guard<std::mutex> g(m_);
    accesses_.clear();
  }
  pc::machine().ports().set_monitor([this, first, last, pic](word port, bool write, byte v) {
    bool wanted = (port >= first && port <= last) || (pic && (port == 0x20 || port == 0x21));
    if (!wanted) return;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s %03X %02X", write ? "out" : "in", port, v);
    std::lock_guard<std::mutex> g(m_);
    accesses_.push_back(buf);
  });
}

std::vector<std::string> DialerPc::accesses() {
  std::lock_guard<std::mutex> g(m_);
  return accesses_;
}

void DialerPc::stop_recording() { pc::machine().ports().set_monitor(nullptr); }

TempFile::TempFile(const std::string& content) {
  // mkstemp replaces the X's in place, so this must be a writable array; afterwards it holds the
  // real path.
  char name[] = "/tmp/dialer-test-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) std::abort();
  ssize_t n = write(fd, content.data(), content.size());
  (void)n;
  close(fd);
  path_ = name;
}

TempFile::~TempFile() { unlink(path_.c_str()); }
