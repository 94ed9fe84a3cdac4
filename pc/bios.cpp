/*
 * Models the text screen in memory and answers the BIOS interrupts from the host's clock, keyboard
 * and output. Bios installs its routines on the interrupt vectors when built and puts the old
 * vectors back when destroyed. INT 10h requests go to its Video, INT 16h to the console, and INT
 * 1Ah works on the tick count in low memory. Timer's thread raises IRQ0 as the host clock passes
 * ticks, and INT 08h then refreshes the count and ages Video's held messages. In Video, out_m_
 * orders what reaches the host and m_ guards cells and cursor; where both are needed out_m_ is
 * taken first, since the reverse order could deadlock.
 */
#include "bios.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "console.h"
#include "screen.h"
#include "dos.h"
#include "threads.h"
#include "trace.h"

namespace pc {

// ---- screen ----

Video::Video(Output out, bool colour)
    : out_(std::move(out)), colour_(colour),
      cells_(std::size_t(kCols) * kRows, Cell{' ', kDefaultAttr}) {}

bool Video::stdout_wants_colour() {
  const char* nc = std::getenv("NO_COLOR");
  return isatty(STDOUT_FILENO) && (nc == nullptr || *nc == '\0');
}

Video::Output Video::stdout_output() {
  return [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
}

// Attribute 0x1E, for example, has foreground 14 and background 1, which gives 93 (90 + 3) and 44
// (40 + 4). Bit 7 is masked off. A background of 0 sends no code, so the terminal's own background
// shows through.
std::string Video::ansi(byte ch, byte attr) {
  if (attr == kDefaultAttr) return std::string(1, char(ch));
  static const int to_ansi[8] = {0, 4, 2, 6, 1, 5, 3, 7};  // CGA order -> SGR order
  int fg = to_ansi[attr & 7] + ((attr & 8) ? 90 : 30);
  int bg = (attr >> 4) & 7;
  char buf[32];
  if (bg != 0)
    std::snprintf(buf, sizeof buf, "\x1b[%d;%dm", fg, 40 + to_ansi[bg]);
  else
    std::snprintf(buf, sizeof buf, "\x1b[%dm", fg);
  std::string s(buf);
  s += char(ch);
  s += "\x1b[0m";
  return s;
}

// Both descriptors must be terminals with the same device number, so redirecting either one makes
// this false.
bool Video::stderr_shares_terminal() {
  struct stat out {}, err {};
  return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
         fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

Video::~Video() {
  std::lock_guard<std::mutex> o(out_m_);
  write_held(true);
}

void Video::hold_messages(Output err) {
  std::lock_guard<std::mutex> o(out_m_);
  err_ = std::move(err);
}

void Video::message(const std::string& line) {
  std::lock_guard<std::mutex> o(out_m_);
  if (!err_) {
    std::fputs(line.c_str(), stderr);
    return;
  }
  bool text;
  {
    std::lock_guard<std::mutex> g(m_);
    text = line_text_;
  }
  // The second test keeps messages in order. A wrap at column 80 clears line_text_ without
  // releasing held lines, so a new message must still queue behind them.
  if (!text && held_.empty()) {
    err_(line);
    return;
  }
  // The count starts with the first line held, so later arrivals do not prolong its wait.
  if (held_.empty()) held_ticks_ = 0;
  held_.push_back(line);
}

void Video::tick() {
  std::lock_guard<std::mutex> o(out_m_);
  if (!held_.empty() && ++held_ticks_ >= kHoldTicks) write_held(true);
}

// The caller holds out_m_; m_ is taken here only long enough to read line_text_. The lines are
// joined so that they go out in a single call.
void Video::write_held(bool own_line) {
  if (held_.empty()) return;
  bool text;
  {
    std::lock_guard<std::mutex> g(m_);
    text = line_text_;
  }
  std::string all = own_line && text ? "\n" : "";
  for (const std::string& l : held_) all += l;
  held_.clear();
  if (err_) err_(all);
  else std::fputs(all.c_str(), stderr);
}

// The caller holds m_. The column stays as it is, and col_ must be below kCols because it indexes
// a cell here; teletype sets it to 0 before a wrap for that reason.
void Video::line_feed() {
  line_text_ = false;
  if (++row_ < kRows) return;
  row_ = kRows - 1;
  // The row scrolled in takes the attribute found at the cursor on the bottom row, read before the
  // erase shifts the cells.
  byte blank = cells_[std::size_t(row_) * kCols + col_].attr;
  cells_.erase(cells_.begin(), cells_.begin() + kCols);
  cells_.insert(cells_.end(), kCols, Cell{' ', blank});
}

// out_m_ is held throughout, so no message can slip between the model's change and the bytes that
// show it. m_ is released before the output call, so a slow host write does not block readers of
// the cells.
void Video::teletype(byte ch) {
  std::lock_guard<std::mutex> o(out_m_);
  std::string shown;
  bool fed = false;
  {
    std::lock_guard<std::mutex> g(m_);
    switch (ch) {
      case 7:
        shown = "\a";
        break;
      case 8:
        if (col_ > 0) --col_;
        shown = "\b";
        break;
      case 10:
        line_feed();
        shown = "\n";
        fed = true;
        break;
      case 13:
        col_ = 0;
        shown = "\r";
        break;
      default: {
        Cell& c = cells_[std::size_t(row_) * kCols + col_];
        // Only the character changes; the cell keeps the attribute set earlier, for instance
        // through AH=09h.
        c.ch = ch;
        line_text_ = true;
        if (!colour_) {
          shown = std::string(1, char(ch));
        } else {
          // Only the host's copy is replaced by '?'; the cell keeps the real byte. Tab passes
          // unchanged.
          bool inert = (ch < 0x20 && ch != 9) || ch == 0x7F;
          shown = ansi(inert ? byte('?') : ch, c.attr);
        }
        if (++col_ == kCols) {
          col_ = 0;
          line_feed();
        }
      }
    }
  }
  if (out_) out_(shown);
  if (fed) write_held(false);
}

// The cursor does not move and nothing goes to the host. The run crosses row ends and stops at the
// last cell: from row 24, column 70, a count of 20 fills 10 cells.
void Video::write_char_attr(byte ch, byte attr, word n) {
  std::lock_guard<std::mutex> g(m_);
  std::size_t at = std::size_t(row_) * kCols + col_;
  for (word i = 0; i < n && at < cells_.size(); ++i, ++at) cells_[at] = Cell{ch, attr};
}

void Video::write_char(byte ch, word n) {
  std::lock_guard<std::mutex> g(m_);
  std::size_t at = std::size_t(row_) * kCols + col_;
  for (word i = 0; i < n && at < cells_.size(); ++i, ++at) cells_[at].ch = ch;
}

word Video::read_char_attr() const {
  std::lock_guard<std::mutex> g(m_);
  const Cell& c = cells_[std::size_t(row_) * kCols + col_];
  return word((c.attr << 8) | c.ch);
}

// A position off the screen is ignored whole, which keeps row_ and col_ valid as an index into
// cells_.
void Video::set_cursor(int row, int col) {
  std::lock_guard<std::mutex> g(m_);
  if (row >= 0 && row < kRows && col >= 0 && col < kCols) {
    row_ = row;
    col_ = col;
  }
}

int Video::row() const {
  std::lock_guard<std::mutex> g(m_);
  return row_;
}

int Video::col() const {
  std::lock_guard<std::mutex> g(m_);
  return col_;
}

Video::Cell Video::cell(int row, int col) const {
  std::lock_guard<std::mutex> g(m_);
  return cells_.at(std::size_t(row) * kCols + col);
}

// ---- BIOS services ----

namespace {

std::atomic<Bios*> g_bios{nullptr};

// Packs two decimal digits, so 59 becomes 0x59. The value must lie in 0..99.
byte bcd(int v) { return byte(((v / 10) << 4) | (v % 10)); }

std::tm local_now(long* nanos) {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  auto since = now.time_since_epoch() - std::chrono::seconds(t);
  if (nanos) *nanos = long(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count());
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

// Noon is 43200 seconds and gives 786520. The clamp matters for a leap second: 23:59:60 would give
// 1573040, one past the last tick of the day.
dword Bios::host_ticks() {
  long ns = 0;
  std::tm tm = local_now(&ns);
  double secs = tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + ns / 1e9;
  auto t = dword(secs * kTicksPerDay / 86400.0);
  return t < kTicksPerDay ? t : kTicksPerDay - 1;
}

Bios::Bios() : Bios(Video::stdout_output(), Video::stdout_wants_colour()) {
  if (Video::stderr_shares_terminal())
    video_.hold_messages([](std::string_view s) {
      std::fwrite(s.data(), 1, s.size(), stderr);
    });
}

Bios::Bios(Video::Output out, bool colour) : video_(std::move(out), colour) {
  // localtime_r need not read the time zone itself, so it is loaded before the first host_ticks().
  tzset();
  Memory& m = machine().memory();
  // Interrupts stay off while the low-memory fields are filled, so no handler sees them half set.
  bool was = machine().cpu().save_and_cli();
  m.poke32(kTickCount, host_ticks());
  m.low()[kMidnight] = 0;
  m.low()[0x449] = 3;  // video mode: 80x25 colour text
  m.poke16(0x44A, Video::kCols);
  m.low()[0x484] = Video::kRows - 1;
  machine().cpu().restore(was);
  previous_ = g_bios.exchange(this);
  hook(0x08, [this](Regs& r) { int08(r); });
  hook(0x10, [this](Regs& r) { int10(r); });
  hook(0x16, [this](Regs& r) { int16(r); });
  hook(0x1A, [this](Regs& r) { int1a(r); });
  // The other IRQ lines: a handler that only ends the interrupt, so a
  // device nobody serves cannot hold the controller's lower levels.
  for (byte v = 0x09; v <= 0x0F; ++v) hook(v, [](Regs&) { outp(Pic::kCommandPort, Pic::kEoi); });
}

Bios::~Bios() {
  Bios* self = this;
  // Steps back to the previous Bios only if this one is still the newest.
  g_bios.compare_exchange_strong(self, previous_);
  // Give every vector back as found (if nobody has hooked it since).
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (get_vector(it->vector) == it->mine) set_vector(it->vector, it->old);
    machine().code().remove(it->mine);
  }
}

// The old vector is read before the new one is set, so the destructor can restore it.
void Bios::hook(byte vector, Routine r) {
  static const byte iret[] = {0xFB, 0xCF};  // STI; IRET
  far_void mine = machine().code().install(iret, std::move(r));
  saved_.push_back(Saved{vector, get_vector(vector), mine});
  set_vector(vector, mine);
}

void Bios::int08(Regs&) {
  Memory& m = machine().memory();
  dword old = m.peek32(kTickCount);
  dword now = (host_ticks() + offset_) % kTicksPerDay;
  // Only a fall of more than half a day counts as midnight, as from 1573039 to 0. A small backward
  // step of the host clock leaves the flag alone.
  if (now < old && old - now > kTicksPerDay / 2) m.low()[kMidnight] = 1;
  m.poke32(kTickCount, now);
  video_.tick();
  // The program's tick hook runs before the EOI, so on an 8259 IRQ0 is still in service meanwhile.
  int86(0x1C);
  outp(Pic::kCommandPort, Pic::kEoi);
}

void Bios::int1a(Regs& r) {
  Memory& m = machine().memory();
  switch (r.ah()) {
    case 0x00: {
      dword t = m.peek32(kTickCount);
      r.cx = word(t >> 16);
      r.dx = word(t);
      r.set_al(m.low()[kMidnight]);
      // Reading clears the flag, so one midnight is reported to one caller only.
      m.low()[kMidnight] = 0;
      break;
    }
    case 0x01: {
      dword t = ((dword(r.cx) << 16) | r.dx) % kTicksPerDay;
      // With the host at 1000 and 400 asked for, the offset is 1572440, and INT 08h gets (1000 +
      // 1572440) % 1573040 = 400. Adding a full day first keeps the unsigned subtraction from
      // wrapping. AH=02h and 04h read the host clock directly, so this offset does not move them.
      offset_ = (t + kTicksPerDay - host_ticks()) % kTicksPerDay;
      m.poke32(kTickCount, t);
      m.low()[kMidnight] = 0;
      break;
    }
    case 0x02: {
      std::tm tm = local_now(nullptr);
      r.set_ch(bcd(tm.tm_hour));
      r.set_cl(bcd(tm.tm_min));
      r.set_dh(bcd(tm.tm_sec));
      r.set_dl(tm.tm_isdst > 0 ? 1 : 0);
      r.set_carry(false);
      break;
    }
    case 0x04: {
      std::tm tm = local_now(nullptr);
      int year = tm.tm_year + 1900;
      r.set_ch(bcd(year / 100));
      r.set_cl(bcd(year % 100));
      r.set_dh(bcd(tm.tm_mon + 1));
      r.set_dl(bcd(tm.tm_mday));
      r.set_carry(false);
      break;
    }
    default:
      r.set_carry(true);
  }
}

void Bios::int10(Regs& r) {
  switch (r.ah()) {
    case 0x02:
      video_.set_cursor(r.dh(), r.dl());
      break;
    case 0x03:
      r.set_dh(byte(video_.row()));
      r.set_dl(byte(video_.col()));
      r.cx = 0x0607;
      break;
    case 0x08:
      r.ax = video_.read_char_attr();
      break;
    case 0x09:
      machine().cpu().note_work();
      video_.write_char_attr(r.al(), r.bl(), r.cx);
      break;
    case 0x0A:
      machine().cpu().note_work();
      video_.write_char(r.al(), r.cx);
      break;
    case 0x0E:
      machine().cpu().note_work();
      video_.teletype(r.al());
      break;
    case 0x0F:
      r.set_al(3);
      r.set_ah(Video::kCols);
      r.set_bh(0);
      break;
    default:
      tracef(Trace::Bios, "INT 10h AH=%02Xh not provided", r.ah());
  }
}

namespace {
// A key as INT 16h gives it: AL the character, or AL=0 and AH the scan code.
word key_word(Console& c, bool take) {
  int b = take ? c.read_key() : c.peek_key();
  if (b != 0) return word(b);
  // An extended key arrives as two reads, a 0 and then the scan code, so 0x48 becomes 0x4800. Both
  // are consumed together, or the scan code would pass for the next character.
  int scan = take ? c.read_key() : -1;
  if (!take) return 0;  // peek of an extended key: AL=0 is enough to know
  return word((scan < 0 ? 0 : scan) << 8);
}
}  // namespace

void Bios::int16(Regs& r) {
  Console* c = console();
  switch (r.ah()) {
    case 0x00:
    case 0x10:
      for (;;) {
        if (c && c->key_ready()) {
          r.ax = key_word(*c, true);
          return;
        }
        // With no console or no more input, the caller gets Ctrl-Z, the DOS end-of-file character,
        // instead of waiting forever.
        if (!c || c->input_ended()) {
          r.ax = 0x1A;
          return;
        }
        foreground_idle();
      }
    case 0x01:
    case 0x11:
      // Idles only when no key is waiting, then looks again, since one may have come in meanwhile.
      if (!c || !c->key_ready()) poll_idle();
      if (c && c->key_ready()) {
        r.ax = key_word(*c, false);
        r.flags &= word(~Regs::kZero);
      } else {
        r.flags |= Regs::kZero;
      }
      break;
    case 0x02:
      r.set_al(0);  // shift state
      break;
    default:
      break;
  }
}

Bios* bios() { return g_bios.load(); }

void device_message(const std::string& line) {
  if (Bios* b = bios()) b->video().message(line);
  else std::fputs(line.c_str(), stderr);
}

// ---- timer ----

Timer::Timer() {
  // Started in the body, when the lock, condition and flag that run() uses are already
  // initialised.
  thread_ = start_thread([this] { run(); });
}

Timer::~Timer() {
  {
    std::lock_guard<std::mutex> g(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // The thread is joined before the line is lowered, so it cannot raise IRQ0 again afterwards.
  thread_.join();
  pic().lower_irq(0);
}

void Timer::run() {
  using namespace std::chrono;
  constexpr double kTick = 86400.0 / Bios::kTicksPerDay;  // seconds
  dword last = Bios::host_ticks();
  std::unique_lock<std::mutex> g(m_);
  while (!stop_) {
    long ns = 0;
    std::tm tm = local_now(&ns);
    double secs = tm.tm_hour * 3600.0 + tm.tm_min * 60.0 + tm.tm_sec + ns / 1e9;
    double into = secs / kTick;
    // One second past midnight is tick 18.2065, so 0.7935 of a tick is left, about 0.0436 s.
    // Working this out afresh from the clock each time keeps wake-up errors from adding up.
    double left = (1.0 - (into - double(dword(into)))) * kTick;
    // The extra 0.2 ms aims just past the boundary, so that host_ticks() has already moved on.
    cv_.wait_for(g, duration<double>(left + 0.0002), [&] { return stop_; });
    if (stop_) break;
    dword now = Bios::host_ticks();
    if (now == last) continue;  // woke a little early
    // A late wake may skip several ticks and still raises one interrupt; INT 08h takes the count
    // from the clock, so it catches up.
    last = now;
    // The lock is not held while flushing or raising the interrupt, so the destructor can set
    // stop_ meanwhile.
    g.unlock();
    // a program that neither waits nor fills the screen's hold still shows
    // what it wrote within a tick
    if (screen::held() != 0) screen::flush();
    pic().lower_irq(0);  // a fresh edge each tick
    pic().raise_irq(0);
    g.lock();
  }
}

}  // namespace pc
