/*
 * Provides the DOS services the program calls through interrupts: console input and output, date
 * and time, vectors, and read-only files. Constructing Dos writes an environment block and a PSP
 * into low memory and hooks INT 21h, 23h and 28h; destroying it undoes the hooks. int21 picks the
 * service by AH and answers in the caller's registers. Waiting for keys goes through
 * foreground_idle, which runs INT 28h and then halts the CPU until an interrupt, while check_break
 * is where a pending break becomes INT 23h.
 */
#include "dos.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <mutex>

#include "bios.h"
#include "console.h"
#include "screen.h"
#include "trace.h"

extern char** environ;

namespace pc {

namespace {

// The cause of the last break taken; it keeps its value when the program carries on.
std::atomic<int> g_cause{0};
std::atomic<Dos*> g_dos{nullptr};

std::vector<std::string> process_environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string program_path() {
  char buf[4096];
  // readlink adds no terminator, so the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, std::size_t(n)) : std::string("PROGRAM.EXE");
}

// The arguments are separated by zero bytes, with the program name first. "prog", "a", "b c"
// become " a b c": a leading space before each argument, as in a DOS command tail, and no quoting.
std::string command_tail() {
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string tail;
  std::size_t first = all.find('\0');
  if (first == std::string::npos) return tail;
  for (std::size_t p = first + 1; p < all.size();) {
    std::size_t e = all.find('\0', p);
    if (e == std::string::npos) e = all.size();
    tail += ' ';
    tail += all.substr(p, e - p);
    p = e + 1;
  }
  return tail;
}

// Bytes at a far address that DOS may read or write: nullptr if the range
// leaves the memory the address names.
byte* far_bytes(word seg, word off, std::size_t n) {
  // Segments below kFirstSelector count 16-byte paragraphs, so 0040:0010 is linear 410h. For a
  // selector the range must stay within 64 KiB: at offset FFF0h, 16 bytes fit and 17 do not.
  if (seg < Memory::kFirstSelector) {
    std::size_t linear = (std::size_t(seg) << 4) + off;
    if (linear + n > Memory::kLowSize) return nullptr;
  } else if (std::size_t(off) + n > 0x10000) {
    return nullptr;
  }
  return static_cast<byte*>(pc_far_resolve(seg, off));
}

// DOS reports failure as carry set with the code in AX. ok() leaves AX alone, so a service puts
// its count or handle there itself.
void fail(Regs& r, word code) {
  r.ax = code;
  r.set_carry(true);
}

void ok(Regs& r) { r.set_carry(false); }

Video* screen() {
  Bios* b = bios();
  return b ? &b->video() : nullptr;
}

void show(byte c) {
  // Marks the program as busy, so that its next empty keyboard poll returns without halting (see
  // poll_idle).
  machine().cpu().note_work();
  if (Video* v = screen()) {
    v->teletype(c);
  } else {
    std::fputc(c, stdout);
    std::fflush(stdout);
  }
}

}  // namespace

// ---- waiting points and break ----

InterruptsOn::InterruptsOn() {
  Cpu& cpu = machine().cpu();
  // Only a foreground that had interrupts off is switched, and only then does the destructor
  // switch back, so nesting is harmless. An INT handler starts with interrupts off; waiting like
  // that would lock out the threads that deliver keys.
  reenabled_ = !cpu.interrupts_enabled() && !cpu.in_interrupt();
  if (reenabled_) cpu.sti();
}

InterruptsOn::~InterruptsOn() {
  if (reenabled_) machine().cpu().cli();
}

int break_cause() { return g_cause.load(); }

Dos* dos() { return g_dos.load(); }

void require_dos() {
  static std::mutex m;
  // Keeps two threads from both finding no Dos and adding one each.
  std::lock_guard<std::mutex> g(m);
  if (dos() == nullptr) machine().add(std::make_unique<Dos>());
}

// Returns true if a break was taken and the program goes on. At interrupt time the break stays
// pending for a later call from the foreground.
bool check_break() {
  if (machine().cpu().in_interrupt()) return false;  // INT 23h is the foreground's
  int cause = take_break();
  if (cause == 0) return false;
  g_cause = cause;
  tracef(Trace::Dos, "break (signal %d): INT 23h", cause);
  // DOS shows a CTRL-C it takes; the raw terminal did not echo it, and the
  // shell's prompt then starts on a line of its own.
  Console* c = console();
  if (cause == SIGINT && c != nullptr && c->terminal())
    for (char ch : {'^', 'C', '\r', '\n'}) show(byte(ch));
  InterruptsOn on;
  // INT 23h can strike in the middle of another DOS call, so the registers are put back
  // afterwards. Carry is cleared first, so a handler that leaves it alone means "continue"; the
  // default handler sets it, and SIGINT then exits with 130.
  Regs saved = regs();
  regs().set_carry(false);
  int86(0x23);
  bool end = regs().carry();
  regs() = saved;
  if (end) std::exit(128 + cause);
  return true;
}

// INT 28h, as DOS issues it while it waits for a key: resident programs
// hook it to do their work the moment the foreground has nothing to do.
void idle_interrupt() {
  far_void h = get_vector(0x28);
  // Calling an address without a routine is fatal, so an unclaimed vector is skipped.
  if (h.is_null() || !machine().code().has_routine(h)) return;
  Regs saved = regs();
  int86(0x28);
  regs() = saved;
}

// A key that arrives between the caller's check and the halt is not missed: its interrupt has
// raised the count that idle() compares, and idle() then returns at once.
void foreground_idle(std::chrono::milliseconds limit) {
  Cpu& cpu = machine().cpu();
  if (cpu.in_interrupt()) {
    std::this_thread::yield();
    return;
  }
  InterruptsOn on;
  idle_interrupt();
  // a halt that will sleep: what the program wrote is on the screen first
  if (!cpu.interrupt_since_idle()) screen::before_wait();
  cpu.idle(limit);
}

void poll_idle() {
  // True once per burst of output, so the first empty poll after printing returns at once and the
  // next one halts.
  if (machine().cpu().worked_since_last_poll()) return;
  foreground_idle();
}

void dos_idle() {
  check_break();
  foreground_idle();
}

// Loops because any interrupt ends the halt, not just a key. An extended key takes two calls, the
// first returning 0. With no console at all the answer is 1Ah, as at the end of input.
int wait_key(bool with_break) {
  for (;;) {
    if (with_break) check_break();
    Console* c = console();
    if (c && c->key_ready()) return c->read_key();
    if (!c || c->input_ended()) return 0x1A;
    foreground_idle();
  }
}

// ---- DOS ----

Dos::Dos() : Dos(process_environment(), program_path(), command_tail()) {}

Dos::Dos(const std::vector<std::string>& env, const std::string& program,
         const std::string& tail) {
  for (int& f : fds_) f = -1;
  Memory& m = machine().memory();
  Cpu& cpu = machine().cpu();
  bool was = cpu.save_and_cli();

  byte* e = m.low() + (std::size_t(kEnvSegment) << 4);
  std::size_t room = kEnvMax - program.size() - 4;  // \0 1 0 path \0
  std::size_t at = 0;
  for (const std::string& v : env) {
    // Needs room for the string, its zero and one spare byte, which also keeps `room - at` from
    // wrapping. An entry that does not fit is left out, but a shorter one after it may still go
    // in.
    if (v.find('=') == std::string::npos || v.size() + 1 + 1 > room - at) continue;
    std::memcpy(e + at, v.c_str(), v.size() + 1);
    at += v.size() + 1;
  }
  if (at == 0) e[at++] = 0;  // an empty block still ends in two zeros
  // A second zero ends the list, then come the word 1 and the program path. With only "A=1" the
  // zeros are at 3 and 4, the word at 5, and the path starts at 7.
  e[at++] = 0;
  e[at++] = 1;
  e[at++] = 0;
  std::memcpy(e + at, program.c_str(), program.size() + 1);

  byte* p = m.low() + (std::size_t(kPspSegment) << 4);
  std::memset(p, 0, 256);
  p[0] = 0xCD;  // INT 20h
  p[1] = 0x20;
  m.poke16((dword(kPspSegment) << 4) + 0x2C, kEnvSegment);
  // With 126 characters the closing carriage return lands at 81h + 7Eh = FFh, the last byte of the
  // PSP. The count at 80h leaves it out.
  std::size_t n = tail.size() < 126 ? tail.size() : 126;
  p[0x80] = byte(n);
  std::memcpy(p + 0x81, tail.data(), n);
  p[0x81 + n] = 0x0D;
  cpu.restore(was);

  previous_ = g_dos.exchange(this);
  hook(0x21, [this](Regs& r) { int21(r); });
  hook(0x23, [](Regs& r) { r.set_carry(true); });  // end the program
  // The idle interrupt: nothing of DOS's own; whoever was there first runs.
  hook(0x28, [prev = get_vector(0x28)](Regs&) {
    // Checked at each call, because the earlier owner may have removed its routine since.
    if (!prev.is_null() && machine().code().has_routine(prev)) call_as_interrupt(prev);
  });
}

Dos::~Dos() {
  Dos* self = this;
  g_dos.compare_exchange_strong(self, previous_);
  // Undone in reverse order. A vector that someone else has taken over since is left to them, but
  // our entry is removed either way.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (get_vector(it->vector) == it->mine) set_vector(it->vector, it->old);
    machine().code().remove(it->mine);
  }
  for (int& f : fds_) {
    if (f >= 0) ::close(f);
    f = -1;
  }
}

void Dos::hook(byte vector, Routine r) {
  static const byte code[] = {0xFB, 0xCF};  // STI; IRET
  // The routine is bound before the vector points at it, and the old vector is saved before it is
  // overwritten.
  far_void mine = machine().code().install(code, std::move(r));
  saved_.push_back(Saved{vector, get_vector(vector), mine});
  set_vector(vector, mine);
}

// -1 covers both a handle out of range and a free slot. Slots 0 to 4 are never filled, so reading
// from handle 0 fails with code 6.
int Dos::host_fd(word handle) const {
  return handle < kHandles ? fds_[handle] : -1;
}

void Dos::open(Regs& r) {
  const byte* p = far_bytes(r.ds, r.dx, 1);
  if (p == nullptr) return fail(r, 3);
  std::string name;
  for (std::size_t i = 0; i < 128; ++i) {
    // Fetched a byte at a time because the length is unknown; the offset wraps within the segment.
    const byte* c = far_bytes(r.ds, word(r.dx + i), 1);
    if (c == nullptr || *c == 0) break;
    name += *c == '\\' ? '/' : char(*c);
  }
  if (name.empty()) return fail(r, 2);
  // The low three bits of AL are the access mode, 0 being read. The sharing bits above them are
  // ignored.
  if ((r.al() & 7) != 0) return fail(r, 5);  // the PC's files are read-only
  int slot = -1;
  // DOS reserves handles 0 to 4 for its standard devices.
  for (int h = 5; h < kHandles; ++h)
    if (fds_[h] < 0) {
      slot = h;
      break;
    }
  if (slot < 0) return fail(r, 4);

  std::string lower = name, upper = name;
  for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
  for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  int fd = -1, err = 0;
  // DOS names ignore case but the host's may not: "Data/Read.me" is tried as given, then as
  // "data/read.me", then as "DATA/READ.ME". Only "not found" leads to the next try; another error
  // is reported as it is.
  for (const std::string* n : {&name, &lower, &upper}) {
    // O_NONBLOCK keeps the open from hanging on a FIFO before fstat can reject it; the flag is
    // cleared again once the file is accepted.
    fd = ::open(n->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 || errno != ENOENT) break;
  }
  // Saved now, as the trace and access() below may change errno.
  err = errno;
  if (fd < 0) {
    tracef(Trace::Dos, "open %s: %s", name.c_str(), std::strerror(err));
    std::size_t slash = name.rfind('/');
    // The host has one error where DOS has two: 2 for a missing file, 3 for a missing path.
    // "DATA/X.TXT" gives 3 if DATA does not exist.
    bool dir_there = slash == std::string::npos || slash == 0 ||
                     access(name.substr(0, slash).c_str(), F_OK) == 0;
    return fail(r, err == ENOENT ? (dir_there ? 2 : 3)
                   : err == ENOTDIR ? 3
                   : (err == EMFILE || err == ENFILE) ? 4
                                                      : 5);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // no directories, FIFOs, devices
    ::close(fd);
    return fail(r, 5);
  }
  fcntl(fd, F_SETFL, 0);
  fds_[slot] = fd;
  tracef(Trace::Dos, "open %s -> handle %d", name.c_str(), slot);
  r.ax = word(slot);
  ok(r);
}

void Dos::read(Regs& r) {
  int fd = host_fd(r.bx);
  if (fd < 0) return fail(r, 6);
  byte* buf = far_bytes(r.ds, r.dx, r.cx);
  if (buf == nullptr && r.cx != 0) return fail(r, 5);
  std::size_t got = 0;
  // Short host reads are continued, so a count below CX means the end of the file, and 0 means
  // nothing was left.
  while (got < r.cx) {
    ssize_t n = ::read(fd, buf + got, r.cx - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(r, 5);
    if (n == 0) break;
    got += std::size_t(n);
  }
  r.ax = word(got);
  ok(r);
}

void Dos::write(Regs& r) {
  const byte* buf = far_bytes(r.ds, r.dx, r.cx);
  if (buf == nullptr && r.cx != 0) return fail(r, 5);
  if (r.bx == 1) {
    for (word i = 0; i < r.cx; ++i) show(buf[i]);
  } else if (r.bx == 2) {
    // What the program printed before stays before it on a shared terminal.
    std::fflush(stdout);
    std::fwrite(buf, 1, r.cx, stderr);
  } else {
    // An open file is read-only, hence 5 (access denied); anything else is not a handle, hence 6.
    return fail(r, host_fd(r.bx) >= 0 ? 5 : 6);
  }
  r.ax = r.cx;
  ok(r);
}

void Dos::close(Regs& r) {
  int fd = host_fd(r.bx);
  if (fd < 0 || r.bx < 5) return fail(r, 6);
  ::close(fd);
  fds_[r.bx] = -1;
  ok(r);
}

void Dos::int21(Regs& r) {
  byte fn = r.ah();
  // Functions 06h and 07h do not act on a break; it stays pending for a later call.
  if (fn != 0x06 && fn != 0x07) check_break();
  if (machine().loaders_pending()) {
    InterruptsOn on;  // a loader may wait for threads that take the CPU
    machine().run_loaders();
  }
  Console* con = console();
  switch (fn) {
    case 0x01: {
      int k = wait_key(true);
      show(byte(k));
      r.set_al(byte(k));
      break;
    }
    case 0x02:
      show(r.dl());
      break;
    case 0x06:
      if (r.dl() != 0xFF) {
        show(r.dl());
        break;
      }
      if (!con || !con->key_ready()) poll_idle();
      // Looks again, since a key may have ended the halt. The zero flag tells "no key" from a key
      // that reads as 0.
      if (con && con->key_ready()) {
        r.set_al(byte(con->read_key()));
        r.flags &= word(~Regs::kZero);
      } else {
        r.set_al(0);
        r.flags |= Regs::kZero;
      }
      break;
    case 0x07:
      r.set_al(byte(wait_key(false)));
      break;
    case 0x08:
      r.set_al(byte(wait_key(true)));
      break;
    case 0x09:
      for (word i = 0;; ++i) {
        const byte* c = far_bytes(r.ds, word(r.dx + i), 1);
        // The test for FFFFh stops a string without '$' after one pass over the segment; a word
        // index would otherwise wrap to 0 and never end.
        if (c == nullptr || *c == '$' || i == 0xFFFF) break;
        show(*c);
      }
      r.set_al('$');
      break;
    case 0x0B:
      if (!con || !con->key_ready()) {  // nothing yet: HLT until an interrupt
        poll_idle();
        // The break may have come during the halt, so it is taken in this same call.
        check_break();
      }
      r.set_al(con && con->key_ready() ? 0xFF : 0x00);
      break;
    case 0x25:
      set_vector(r.al(), far_void{r.dx, r.ds});
      break;
    case 0x2A: {
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      localtime_r(&t, &tm);
      // tm counts years from 1900 and months from 0, while DOS wants the full year and 1 to 12.
      // The weekday needs no change, as both have Sunday as 0.
      r.cx = word(tm.tm_year + 1900);
      r.set_dh(byte(tm.tm_mon + 1));
      r.set_dl(byte(tm.tm_mday));
      r.set_al(byte(tm.tm_wday));
      break;
    }
    case 0x2C: {
      auto now = std::chrono::system_clock::now();
      std::time_t t = std::chrono::system_clock::to_time_t(now);
      std::tm tm{};
      localtime_r(&t, &tm);
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    now.time_since_epoch()).count() % 1000;
      r.set_ch(byte(tm.tm_hour));
      r.set_cl(byte(tm.tm_min));
      r.set_dh(byte(tm.tm_sec));
      // DOS counts hundredths of a second: 987 ms gives 98.
      r.set_dl(byte(ms / 10));
      break;
    }
    case 0x30:
      r.ax = 0x0005;  // DOS 5.0
      r.bx = 0;
      r.cx = 0;
      break;
    case 0x35: {
      far_void v = get_vector(r.al());
      r.es = v.seg;
      r.bx = v.off;
      break;
    }
    case 0x3D:
      open(r);
      break;
    case 0x3E:
      close(r);
      break;
    case 0x3F:
      read(r);
      break;
    case 0x40:
      write(r);
      break;
    case 0x4C:
      std::fflush(stdout);
      std::exit(r.al());
    case 0x62:
      r.bx = kPspSegment;
      break;
    default:
      tracef(Trace::Dos, "INT 21h AH=%02Xh not provided", fn);
      fail(r, 1);
  }
}

}  // namespace pc
