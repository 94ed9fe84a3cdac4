#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "code.h"
#include "machine.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;

// Handlers at the IRQ vectors that record the order they ran in and, unless
// told otherwise, end the interrupt as a real handler does.
class PicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pc::outp(0x20, 0x11);  // ICW1: reset, ICW4 follows, cascade
    pc::outp(0x21, 0x08);  // ICW2: IRQ0 at vector 08h
    pc::outp(0x21, 0x04);  // ICW3
    pc::outp(0x21, 0x01);  // ICW4: 8086 mode
    for (int irq = 0; irq < 8; ++irq) {
      old_[irq] = pc::get_vector(byte(8 + irq));
      pc::set_vector(byte(8 + irq), pc::make_entry([this, irq](pc::Regs&) {
        if (!pc::machine().cpu().in_interrupt()) outside_++;
        std::lock_guard<std::mutex> g(m_);
        order_.push_back(irq);
        threads_.push_back(std::this_thread::get_id());
        if (!(hold_eoi_ & (1 << irq))) pc::outp(0x20, 0x20);
      }));
    }
  }
  void TearDown() override {
    pc::outp(0x21, 0xFF);
    for (int irq = 0; irq < 8; ++irq) pc::set_vector(byte(8 + irq), old_[irq]);
    pc::outp(0x20, 0x11);
    pc::outp(0x21, 0x08);
    pc::outp(0x21, 0x04);
    pc::outp(0x21, 0x01);
    pc::outp(0x21, 0xFF);
  }
  std::vector<int> order() {
    std::lock_guard<std::mutex> g(m_);
    return order_;
  }
  std::size_t count() { return order().size(); }
  std::thread::id thread_of(std::size_t i) {
    std::lock_guard<std::mutex> g(m_);
    return threads_.at(i);
  }

  pc::Pic& pic = pc::pic();
  std::atomic<int> hold_eoi_{0};
  std::atomic<int> outside_{0};
  std::mutex m_;
  std::vector<int> order_;
  std::vector<std::thread::id> threads_;
  far_void old_[8];
};

TEST_F(PicTest, MaskedRequestWaitsInIrrAndUnmaskingDeliversIt) {
  pc::outp(0x21, 0x08);  // mask IRQ3
  pic.raise_irq(3);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(count(), 0u);
  EXPECT_EQ(pic.irr() & 0x08, 0x08);
  EXPECT_EQ(pc::inp(0x21), 0x08);
  pc::outp(0x21, 0x00);
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  EXPECT_EQ(order()[0], 3);
  EXPECT_EQ(pic.irr(), 0);
  EXPECT_EQ(pic.isr(), 0) << "the handler's EOI ends it";
  EXPECT_EQ(outside_.load(), 0);
}

TEST_F(PicTest, PendingRequestsGoInPriorityOrderOnceInterruptsAreOn) {
  pc::Cpu& cpu = pc::machine().cpu();
  cpu.cli();
  pic.raise_irq(5);
  pic.raise_irq(2);
  pic.raise_irq(7);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count(), 0u) << "nothing is delivered while IF=0";
  cpu.sti();
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  // Raised as 5, 2, 7 but delivered by priority, where the lower number wins.
  EXPECT_EQ(order(), (std::vector<int>{2, 5, 7}));
}

TEST_F(PicTest, InServiceLevelHoldsBackLowerOnesUntilEoi) {
  hold_eoi_ = 1 << 3;
  pic.raise_irq(3);
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  EXPECT_EQ(pic.isr(), 0x08);
  pic.raise_irq(6);  // lower priority: waits
  pic.raise_irq(3);  // equal: waits
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(count(), 1u);
  pic.raise_irq(1);  // higher: goes through
  ASSERT_TRUE(eventually([&] { return count() == 2; }));
  // Must come before the EOI: that EOI releases the second IRQ3, whose handler has to send its own
  // or IRQ6 would stay blocked.
  hold_eoi_ = 0;
  pc::outp(0x20, 0x20);  // non-specific EOI ends IRQ3
  ASSERT_TRUE(eventually([&] { return count() == 4; }));
  EXPECT_EQ(order(), (std::vector<int>{3, 1, 3, 6}));
  EXPECT_EQ(pic.isr(), 0);
}

TEST_F(PicTest, SpecificEoiAndWithdrawnRequest) {
  hold_eoi_ = 1 << 4;
  pic.raise_irq(4);
  ASSERT_TRUE(eventually([&] { return count() == 1; }));
  pc::outp(0x20, 0x0B);  // OCW3: read ISR
  // 10h is bit 4, the level still in service.
  EXPECT_EQ(pc::inp(0x20), 0x10);
  pc::outp(0x20, 0x0A);  // back to IRR
  // 60h is the specific EOI command and the low three bits name the level, 4.
  pc::outp(0x20, 0x64);  // specific EOI, level 4
  EXPECT_EQ(pic.isr(), 0);

  pc::Cpu& cpu = pc::machine().cpu();
  cpu.cli();
  pic.raise_irq(5);
  pic.lower_irq(5);  // gone before it was taken
  cpu.sti();
  std::this_thread::sleep_for(30ms);
  // The one run counted is the earlier IRQ4; the IRQ5 request left no trace.
  EXPECT_EQ(count(), 1u);
}

TEST_F(PicTest, HandlersNeverRunInsideForegroundCliSections) {
  pc::Cpu& cpu = pc::machine().cpu();
  std::atomic<bool> in_section{false};
  std::atomic<int> overlaps{0}, runs{0};
  far_void h = pc::make_entry([&](pc::Regs&) {
    if (in_section.load()) overlaps++;
    runs++;
    pc::outp(0x20, 0x20);
  });
  // Replaces the fixture's IRQ0 hook; TearDown() restores the original vector.
  pc::set_vector(0x08, h);
  std::atomic<bool> stop{false};
  std::thread source([&] {
    while (!stop.load()) {
      pc::pic().raise_irq(0);
      std::this_thread::yield();
    }
  });
  // Goes on past 3000 sections until 50 handlers have run, so that a lack of overlaps means
  // something; the yield inside the section widens the window for one.
  for (int i = 0; i < 3000 || runs.load() < 50; ++i) {
    cpu.cli();
    in_section = true;
    std::this_thread::yield();
    in_section = false;
    cpu.sti();
  }
  stop = true;
  source.join();
  EXPECT_EQ(overlaps.load(), 0);
}

// A device thread serving its own request runs the handler itself, at
// once and as an interrupt; what it cannot deliver now (masked, or its own
// thread holding the CPU) is not lost but goes to the controller's thread.
TEST_F(PicTest, ARequestServedHereRunsOnItsThreadOrFallsBackToTheController) {
  far_void chained = pc::make_entry([this](pc::Regs&) {
    {
      std::lock_guard<std::mutex> g(m_);
      order_.push_back(3);
      threads_.push_back(std::this_thread::get_id());
    }
    pic.raise_irq(6);  // inside the handler: the same scope serves it next
    pc::outp(0x20, 0x20);
  });
  pc::set_vector(0x0B, chained);
  std::thread::id device;
  std::size_t right_after = 0;
  std::thread t([&] {
    device = std::this_thread::get_id();
    {
      pc::Pic::ServedHere here;
      pic.raise_irq(3);
    }
    right_after = count();
  });
  t.join();
  ASSERT_EQ(right_after, 2u) << "delivered before the scope's end returned";
  EXPECT_EQ(order(), (std::vector<int>{3, 6}));
  EXPECT_EQ(thread_of(0), device);
  EXPECT_EQ(thread_of(1), device);

  // Raised on this thread, which outlives the delivery: a thread's id is
  // its own only while it runs.
  pc::outp(0x21, 0x20);  // IRQ5 masked: the controller's once unmasked
  {
    pc::Pic::ServedHere here;
    pic.raise_irq(5);
  }
  EXPECT_EQ(count(), 2u);
  pc::outp(0x21, 0x00);
  ASSERT_TRUE(eventually([&] { return count() == 3; }));
  EXPECT_NE(thread_of(2), std::this_thread::get_id());

  // A thread that holds the CPU cannot take an interrupt: after its STI
  // the controller delivers it, never inside the section.
  std::atomic<bool> in_section{false};
  far_void watched = pc::make_entry([&](pc::Regs&) {
    if (in_section.load()) outside_++;
    std::lock_guard<std::mutex> g(m_);
    order_.push_back(4);
    pc::outp(0x20, 0x20);
  });
  pc::set_vector(0x0C, watched);
  std::thread held([&] {
    pc::Cpu& cpu = pc::machine().cpu();
    cpu.cli();
    in_section = true;
    {
      pc::Pic::ServedHere here;
      pic.raise_irq(4);
    }
    in_section = false;
    cpu.sti();
  });
  held.join();
  ASSERT_TRUE(eventually([&] { return count() == 4; }));
  EXPECT_EQ(outside_.load(), 0);
}

}  // namespace
