#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>

#include "boot.h"
#include "machine.h"
#include "threads.h"

namespace {

TEST(FarPointer, RoundTripsHostObjects) {
  static int a[4] = {1, 2, 3, 4};
  far_ptr<int> f = far_of(&a[2]);
  EXPECT_EQ(f.get(), &a[2]);
  EXPECT_EQ(far_of(&a[2]), f) << "one far address per object";
  EXPECT_GE(f.seg, pc::Memory::kFirstSelector);
  EXPECT_TRUE(far_ptr<int>::null().is_null());
  EXPECT_EQ(far_ptr<int>::null().get(), nullptr);
}

TEST(FarPointer, LowSegmentsAreRealModeMemory) {
  pc::Memory& m = pc::machine().memory();
  m.poke32(0x46C, 0x12345678);
  auto* p = static_cast<dword*>(pc_far_resolve(0x0040, 0x006C));
  EXPECT_EQ(*p, 0x12345678u);
  EXPECT_EQ(pc_far_resolve(0, 0x46C), p);
}

TEST(Vectors, SoftwareInterruptRunsWithInterruptsOffAndRestoresFlag) {
  pc::Cpu& cpu = pc::machine().cpu();
  bool inside_enabled = true;
  word seen_cx = 0;
  far_void h = pc::make_entry([&](pc::Regs& r) {
    inside_enabled = cpu.interrupts_enabled();
    seen_cx = r.cx;
    r.ax = 0x55;
  });
  pc::set_vector(0x62, h);
  EXPECT_EQ(pc::get_vector(0x62), h);
  pc::regs().cx = 0x1234;
  ASSERT_TRUE(cpu.interrupts_enabled());
  pc::int86(0x62);
  EXPECT_FALSE(inside_enabled);
  EXPECT_EQ(seen_cx, 0x1234);
  EXPECT_EQ(pc::regs().ax, 0x55);
  EXPECT_TRUE(cpu.interrupts_enabled());
  cpu.cli();
  pc::int86(0x62);
  EXPECT_FALSE(cpu.interrupts_enabled()) << "IRET restores IF=0";
  cpu.sti();
  EXPECT_TRUE(cpu.interrupts_enabled());
}

TEST(Cpu, InterruptSourceNeverRunsInsideCliSection) {
  pc::Cpu& cpu = pc::machine().cpu();
  std::atomic<bool> in_section{false};
  std::atomic<int> overlaps{0}, runs{0};
  std::atomic<bool> stop{false};
  int shared = 0;  // plain word: the lock is the only guard
  std::thread source([&] {
    while (!stop.load()) {
      pc::InterruptContext ic(cpu);
      if (in_section.load()) overlaps++;
      shared++;
      runs++;
    }
  });
  for (int i = 0; i < 2000; ++i) {
    cpu.cli();
    in_section = true;
    shared++;
    in_section = false;
    cpu.sti();
  }
  while (runs.load() < 100) std::this_thread::yield();
  stop = true;
  source.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_GT(shared, 2000);
}

TEST(Cpu, IdleReturnsAfterAnInterrupt) {
  pc::Cpu& cpu = pc::machine().cpu();
  cpu.idle(std::chrono::milliseconds(1));  // consume anything earlier
  std::thread source([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    pc::InterruptContext ic(cpu);
  });
  auto t0 = std::chrono::steady_clock::now();
  cpu.idle(std::chrono::seconds(5));
  auto waited = std::chrono::steady_clock::now() - t0;
  source.join();
  EXPECT_LT(waited, std::chrono::seconds(4));
  // An interrupt already seen does not wake the next idle at once, a new one does.
  std::thread again([&] { pc::InterruptContext ic(cpu); });
  again.join();
  t0 = std::chrono::steady_clock::now();
  cpu.idle(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

// An idle interrupt that did work on the foreground's own thread keeps the
// halt after it from sleeping, once; the next halt sleeps again.
TEST(Cpu, WorkOfAnIdleInterruptOnTheForegroundKeepsItsHaltFromSleeping) {
  pc::Cpu& cpu = pc::machine().cpu();
  cpu.idle(std::chrono::milliseconds(1));  // consume anything earlier
  cpu.note_interrupt_work();
  auto t0 = std::chrono::steady_clock::now();
  cpu.idle(std::chrono::seconds(5));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1)) << "it slept";
  t0 = std::chrono::steady_clock::now();
  cpu.idle(std::chrono::milliseconds(200));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150))
      << "the work was counted for more than one halt";
}

// A PC_ variable that is no setting is named with the nearest one; known
// settings, other variables and a lower-case pc_ prefix are left alone.
TEST(Settings, AnUnknownNameIsSaidWithTheNearestSetting) {
  struct Case {
    const char* entry;
    const char* nearest;  // nullptr: nothing said
  } cases[] = {
      {"PC_ISOLTE=1", "PC_ISOLATE"},    {"PC_FORWARDS=", "PC_FORWARD"},
      {"PC_UARTFIFO=1", "PC_UART_FIFO"}, {"PC_MODEMBOOK=1=h:1", "PC_MODEM_BOOK"},
      {"PC_DNSPORT=53", "PC_DNS_PORT"},  {"PC_isolate=1", "PC_ISOLATE"},
      {"PC_COM5=modem", "PC_COM1"},      {"PC_X", "PC_LAN"},
      {"PC_ISOLATE=1", nullptr},         {"PC_COM4=none", nullptr},
      {"PC_TRACE=", nullptr},            {"PCISOLATE=1", nullptr},
      {"pc_isolate=1", nullptr},         {"HOME=/root", nullptr},
  };
  for (const Case& c : cases) {
    std::string entry = c.entry;
    char* env[] = {entry.data(), nullptr};
    std::vector<std::string> lines = pc::unknown_settings(env);
    if (c.nearest == nullptr) {
      EXPECT_TRUE(lines.empty()) << c.entry;
      continue;
    }
    std::string name = entry.substr(0, entry.find('='));
    EXPECT_EQ(lines, std::vector<std::string>{name + " is no setting and is ignored; the nearest is " +
                                              c.nearest})
        << c.entry;
  }
}

}  // namespace

// Writes to a pipe whose reader is gone, with SIGPIPE at its default (as a
// shell leaves it), in a child; returns how the child ended.
namespace sigpipe {

bool write_to_closed_pipe() {
  int p[2];
  if (pipe(p) != 0) return false;
  close(p[0]);
  char b = 'x';
  bool epipe = write(p[1], &b, 1) < 0 && errno == EPIPE;
  close(p[1]);
  return epipe;
}

}  // namespace sigpipe

TEST(HostWrites, AWriteToAGonePeerIsAnErrorInsideTheGuardAndOnDeviceThreads) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        bool guarded;
        {
          pc::NoSigpipe g;
          guarded = sigpipe::write_to_closed_pipe();
          pc::NoSigpipe nested;  // a guard inside a guard restores nothing early
          guarded = guarded && sigpipe::write_to_closed_pipe();
        }
        // in a turn the first guard holds it back to the turn's end
        {
          pc::SigpipeTurn turn;
          { pc::NoSigpipe g; }
          guarded = guarded && sigpipe::write_to_closed_pipe();
          pc::NoSigpipe again;
          guarded = guarded && sigpipe::write_to_closed_pipe();
        }
        bool device = false;
        pc::start_thread([&] { device = sigpipe::write_to_closed_pipe(); }).join();
        std::_Exit(guarded && device ? 0 : 3);  // a SIGPIPE raised meanwhile would end it here
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(HostWrites, TheProgramsOwnWriteToAClosedPipeStillEndsIt) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        { pc::NoSigpipe g; }
        {
          pc::SigpipeTurn turn;
          pc::NoSigpipe g;
        }
        { pc::SigpipeTurn nothing_written; }
        sigpipe::write_to_closed_pipe();
        std::_Exit(0);
      },
      ::testing::KilledBySignal(SIGPIPE), "");
}
