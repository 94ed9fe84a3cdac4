// A port on a real vde2 switch: frames both ways, broadcast, the switch
// ending, and every way of not getting a port.
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "port_io.h"
#include "scratch_dir.h"
#include "vde_switch.h"

namespace {

using namespace std::chrono_literals;
using namespace vdetest;
using eth::Frame;
using eth::Mac;

// The first byte 0x02 marks a locally administered, single-host address. They exist only in the
// frames built here; no port is told that it has one.
const Mac kA{0x02, 0, 0, 0, 0, 0x0a}, kB{0x02, 0, 0, 0, 0, 0x0b};

// Builds the 14-byte header, then fills from byte 14 with a pattern that depends on seed and
// position: seed 1 gives 1 + 14 * 7 = 99 first. The final resize matters only for len below 14,
// where it cuts into the header; len 0 gives an empty frame.
Frame frame_of(std::size_t len, const Mac& dst, const Mac& src, std::uint8_t seed) {
  Frame f = eth::header(dst, src, 0x88b5);  // local experimental type
  for (std::size_t i = 14; i < len; ++i) f.push_back(std::uint8_t(seed + i * 7));
  f.resize(len);
  return f;
}

// Names left in the switch's folder by ports (ours must be gone at once).
std::vector<std::string> our_leftovers(const std::string& dir) {
  std::vector<std::string> left;
  // With an error code a missing folder yields an empty walk instead of an exception; the "no
  // folder" case below relies on that.
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(dir, ec))
    if (e.path().filename().string().rfind(".socklib", 0) == 0) left.push_back(e.path());
  return left;
}

TEST(VdePort, TwoPortsCarryFramesBothWaysWhole) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::string why;
  auto a = open_port(sw.dir(), &why);
  ASSERT_TRUE(a) << why;
  auto b = open_port(sw.dir(), &why);
  ASSERT_TRUE(b) << why;
  EXPECT_GE(a->number(), 1);
  EXPECT_NE(a->number(), b->number());
  EXPECT_EQ(a->describe(), "vde2 switch " + sw.dir() + " port " + std::to_string(a->number()));
  EXPECT_TRUE(our_leftovers(sw.dir()).empty());
  // Nothing waits yet, so the wake-up seen after the first send is due to that frame.
  EXPECT_FALSE(readable(*b, 0ms));

  // Includes the shortest and the longest frame that send accepts; one byte beyond either is
  // refused, as a later test checks.
  for (std::size_t len : {VdePort::kMinFrame, std::size_t(60), std::size_t(1514), VdePort::kMaxFrame}) {
    SCOPED_TRACE(len);
    Frame ab = frame_of(len, kB, kA, 1), ba = frame_of(len, kA, kB, 2);
    ASSERT_EQ(a->send(ab.data(), ab.size()), VdePort::Result::ok);
    // Checked apart from next_frame, which tries receive before it polls and so would not show
    // that the descriptor wakes.
    EXPECT_TRUE(readable(*b, 5s));
    EXPECT_EQ(next_frame(*b), ab);
    ASSERT_EQ(b->send(ba.data(), ba.size()), VdePort::Result::ok);
    EXPECT_EQ(next_frame(*a), ba);
  }

  // Frames queued together come out one by one, in order.
  std::vector<Frame> burst;
  for (std::uint8_t i = 0; i < 8; ++i) {
    // Length (100 to 107) and seed both change with i, so no two frames are equal and a swap, loss
    // or merge fails the comparison.
    burst.push_back(frame_of(100 + i, kB, kA, i));
    ASSERT_EQ(a->send(burst.back().data(), burst.back().size()), VdePort::Result::ok);
  }
  for (auto& f : burst) EXPECT_EQ(next_frame(*b), f);

  std::uint8_t buf[VdePort::kMaxFrame];
  // 0 means nothing is waiting; an ended switch gives -1 instead.
  EXPECT_EQ(b->receive(buf, sizeof buf), 0);
  EXPECT_FALSE(readable(*b, 0ms));
  EXPECT_FALSE(b->gone());
}

TEST(VdePort, BroadcastReachesEveryOtherPort) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::vector<std::unique_ptr<VdePort>> ports;
  for (int i = 0; i < 4; ++i) {
    std::string why;
    ports.push_back(open_port(sw.dir(), &why));
    ASSERT_TRUE(ports.back()) << why;
  }
  Frame f = frame_of(60, eth::kBroadcast, kA, 9);
  ASSERT_EQ(ports[0]->send(f.data(), f.size()), VdePort::Result::ok);
  for (std::size_t i = 1; i < ports.size(); ++i) EXPECT_EQ(next_frame(*ports[i]), f) << "port " << i;
  std::uint8_t buf[VdePort::kMaxFrame];
  // Looked at last: the other ports have their copies, so the switch has already taken the frame.
  EXPECT_EQ(ports[0]->receive(buf, sizeof buf), 0) << "the sender hears its own broadcast";
}

// A switch that does not read for a while (stopped here, descheduled on a
// loaded machine) fills its socket; a burst is then kept, not lost, and
// handed over once it reads again.
TEST(VdePort, ABurstTheBusySwitchCannotTakeYetIsKeptAndHandedOver) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::string why;
  auto a = open_port(sw.dir(), &why);
  ASSERT_TRUE(a) << why;
  // A stopped process keeps its sockets open but reads nothing, so the port sees a slow switch and
  // not an ended one.
  ASSERT_EQ(kill(sw.pid(), SIGSTOP), 0);
  Frame f = frame_of(VdePort::kMaxFrame, kB, kA, 1);
  // Each call must say ok, also after the socket is full, because send_queued keeps what does not
  // fit.
  for (int i = 0; i < 400; ++i)  // 600 KB: more than a socket holds
    ASSERT_EQ(a->send_queued(f.data(), f.size()), VdePort::Result::ok) << i;
  EXPECT_TRUE(a->queued());
  // The same frame that send_queued accepts gets busy from send while the switch is not reading.
  EXPECT_EQ(a->send(f.data(), f.size()), VdePort::Result::busy) << "the socket took it all";
  ASSERT_EQ(kill(sw.pid(), SIGCONT), 0);
  auto end = std::chrono::steady_clock::now() + 10s;
  while (a->queued() && std::chrono::steady_clock::now() < end) {
    // Room to write is awaited on send_fd(), not on the fd() that readable polls for incoming
    // frames. The 100 ms limit brings the loop back to its deadline even if no room appears.
    pollfd p{a->send_fd(), POLLOUT, 0};
    if (poll(&p, 1, 100) == 1) {
      ASSERT_TRUE(a->flush());
    }
  }
  EXPECT_FALSE(a->queued()) << "the switch never took the rest";
}

// The switch keeps few frames for a port whose owner is busy (its socket
// holds ten) and drops the rest; the port drains its socket meanwhile, so a
// burst that arrives while the owner does not read is all there, in order.
// Sent at a pace a loaded machine's port keeps up with (the switch itself
// drops what a port cannot take while its thread waits for a CPU).
TEST(VdePort, ABurstWhileTheOwnerIsBusyIsAllThereAfterwards) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::string why;
  auto a = open_port(sw.dir(), &why), b = open_port(sw.dir(), &why);
  ASSERT_TRUE(a && b) << why;
  constexpr int kFrames = 800;  // within the inbox
  auto end = std::chrono::steady_clock::now() + 20s;
  for (int i = 0; i < kFrames; ++i) {
    Frame f = frame_of(1514, kB, kA, std::uint8_t(i));
    f[14] = std::uint8_t(i >> 8);
    f[15] = std::uint8_t(i);
    if (i % 16 == 15) std::this_thread::sleep_for(1ms);
    while (a->send_queued(f.data(), f.size()) == VdePort::Result::busy &&
           std::chrono::steady_clock::now() < end) {
      pollfd p{a->send_fd(), POLLOUT, 0};
      if (poll(&p, 1, 100) == 1) {
        ASSERT_TRUE(a->flush());
      }
    }
  }
  while (a->queued() && std::chrono::steady_clock::now() < end) {
    pollfd p{a->send_fd(), POLLOUT, 0};
    if (poll(&p, 1, 100) == 1) {
      ASSERT_TRUE(a->flush());
    }
  }
  ASSERT_FALSE(a->queued());
  std::this_thread::sleep_for(300ms);  // b's owner busy elsewhere
  for (int i = 0; i < kFrames; ++i) {
    auto f = next_frame(*b, 2s);
    ASSERT_TRUE(f) << "lost from frame " << i << " on";
    ASSERT_EQ((*f)[14] << 8 | (*f)[15], i);
  }
  EXPECT_FALSE(next_frame(*b, 100ms));
  EXPECT_EQ(b->inbox_full(), 0u);
}

// Beyond the kept queue a frame is dropped, as on a busy wire, and counted.
TEST(VdePort, FramesBeyondTheKeptQueueAreDroppedAndCounted) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::string why;
  auto a = open_port(sw.dir(), &why);
  ASSERT_TRUE(a) << why;
  ASSERT_EQ(kill(sw.pid(), SIGSTOP), 0);
  Frame f = frame_of(VdePort::kMaxFrame, kB, kA, 1);
  int busy = 0;
  for (std::size_t i = 0; i < VdePort::kQueueLimit + 2000; ++i)
    if (a->send_queued(f.data(), f.size()) == VdePort::Result::busy) ++busy;
  ASSERT_EQ(kill(sw.pid(), SIGCONT), 0);
  EXPECT_GT(busy, 0) << "the socket and the queue took it all";
  EXPECT_EQ(a->dropped_busy(), std::uint64_t(busy));
}

TEST(VdePort, RefusesWhatTheSwitchWouldCutOrDrop) {
  VdeSwitch sw;
  ASSERT_TRUE(sw.ok()) << sw.failure();
  std::string why;
  auto a = open_port(sw.dir(), &why), b = open_port(sw.dir(), &why);
  ASSERT_TRUE(a && b) << why;
  // Nothing at all, one byte too short, one byte too long, and far too long.
  for (std::size_t len : {std::size_t(0), VdePort::kMinFrame - 1, VdePort::kMaxFrame + 1, std::size_t(9000)}) {
    Frame f = frame_of(len, kB, kA, 3);
    EXPECT_EQ(a->send(f.data(), f.size()), VdePort::Result::rejected) << len;
  }
  Frame ok = frame_of(60, kB, kA, 4);
  ASSERT_EQ(a->send(ok.data(), ok.size()), VdePort::Result::ok);
  // The first frame b gets is the valid one, which shows that none of the refused frames went out
  // before it.
  EXPECT_EQ(next_frame(*b), ok);

  // A frame longer than the reader's buffer is dropped, never handed on cut.
  Frame big = frame_of(600, kB, kA, 5), next = frame_of(60, kB, kA, 6);
  ASSERT_EQ(a->send(big.data(), big.size()), VdePort::Result::ok);
  ASSERT_EQ(a->send(next.data(), next.size()), VdePort::Result::ok);
  std::uint8_t small[100];
  long n = 0;
  // A result of 0 keeps the loop going, since the long frame may be dropped before the next one
  // has come; a frame or an error ends it.
  for (auto end = std::chrono::steady_clock::now() + 5s; n == 0 && std::chrono::steady_clock::now() < end;)
    if (readable(*b, 1s)) n = b->receive(small, sizeof small);
  EXPECT_EQ(b->dropped_long(), 1u);
  ASSERT_EQ(n, 60);
  EXPECT_EQ(Frame(small, small + n), next);
}

TEST(VdePort, TheSwitchEndingIsAnErrorNotAHang) {
  // 0 stands for closing the console instead of sending a signal. SIGKILL cannot be caught, so
  // there the switch gets no chance to say goodbye.
  for (int sig : {0, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == 0 ? "console closed" : strsignal(sig));
    VdeSwitch sw;
    ASSERT_TRUE(sw.ok()) << sw.failure();
    std::string why;
    auto a = open_port(sw.dir(), &why);
    ASSERT_TRUE(a) << why;
    const std::string dir = sw.dir();
    sw.end(sig);
    ASSERT_TRUE(readable(*a, 5s)) << "the port's descriptor did not wake";
    std::uint8_t buf[VdePort::kMaxFrame];
    // The wake-up alone does not tell a frame from the end of the switch; receive does, and gone()
    // and error() are read after it.
    EXPECT_EQ(a->receive(buf, sizeof buf), -1);
    EXPECT_TRUE(a->gone());
    EXPECT_EQ(a->error(), "the VDE switch at " + dir + " has ended");
    Frame f = frame_of(60, kB, kA, 1);
    EXPECT_EQ(a->send(f.data(), f.size()), VdePort::Result::gone);
    EXPECT_EQ(a->receive(buf, sizeof buf), -1);
    // Told once: the descriptor does not keep waking the owner's loop.
    EXPECT_FALSE(readable(*a, 0ms));
  }
}

// Accepts one connection and closes it: something at DIR/ctl that is no switch.
class NotASwitch {
 public:
  // Listening starts before the thread does, so a client can connect as soon as the constructor
  // returns, even if accept has not been reached. If bind or listen fails no thread is started,
  // which the destructor allows for.
  explicit NotASwitch(const std::string& dir) {
    std::filesystem::create_directories(dir);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = dir + "/ctl";
    std::memcpy(a.sun_path, p.data(), p.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) return;
    thread_ = std::thread([this] {
      int c = accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        // Takes the client's request before closing, so the client sees the connection end without
        // an answer instead of a reset over unread data.
        char buf[512];
        (void)!recv(c, buf, sizeof buf, 0);
        close(c);
      }
    });
  }
  ~NotASwitch() {
    // Shutdown wakes a thread still blocked in accept, which would otherwise make join wait
    // forever. The descriptor is closed only after the join, so the thread cannot use a number
    // that has been given to something else.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

TEST(VdePort, NoPortFailsClearlyAndLeavesNothing) {
  ScratchDir scratch("socklib_novde");
  ASSERT_TRUE(scratch.ok());
  std::filesystem::create_directories(scratch / "empty");
  VdeSwitch killed;
  ASSERT_TRUE(killed.ok()) << killed.failure();
  killed.end(SIGKILL);  // its ctl stays, with nobody listening
  NotASwitch impostor(scratch / "impostor");
  VdeSwitch one_port(SwitchOptions::with_ports(2));
  ASSERT_TRUE(one_port.ok()) << one_port.failure();
  std::string why;
  // Holds the only port this switch has to give, and must stay open until the loop below has run
  // its "every port taken" case.
  auto taken = open_port(one_port.dir(), &why);
  ASSERT_TRUE(taken) << why;

  struct Case {
    const char* what;
    std::string dir;
    // Searched for anywhere in the error, so it may be just a part: the entry for the empty folder
    // stops at the bracket and leaves the reason open.
    std::string said;
  } cases[] = {
      {"no folder", scratch / "missing", "no VDE switch at " + (scratch / "missing") + " (" + (scratch / "missing") + "/ctl: No such file or directory)"},
      {"no switch in the folder", scratch / "empty", "no VDE switch at " + (scratch / "empty") + " ("},
      {"a switch that was killed", killed.dir(), "/ctl: Connection refused)"},
      {"not a switch", scratch / "impostor", "the VDE switch at " + (scratch / "impostor") + " refused the port request"},
      {"every port taken", one_port.dir(), "the VDE switch at " + one_port.dir() + " gave no port within 300 ms (are all its ports in use?)"},
      {"a name too long", "/tmp/" + std::string(110, 'x'), "VDE switch folder name empty or too long"},
      {"no name", "", "VDE switch folder name empty or too long"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string error;
    auto start = std::chrono::steady_clock::now();
    // The 300 ms limit given here is the one quoted in the message expected when every port is
    // taken.
    auto p = VdePort::open(c.dir, "test port", &error, 300);
    EXPECT_FALSE(p);
    EXPECT_NE(error.find(c.said), std::string::npos) << error;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "open hung";
    if (!c.dir.empty()) {
      EXPECT_TRUE(our_leftovers(c.dir).empty());
    }
  }
}

TEST(VdePort, ClosingGivesThePortBack) {
  VdeSwitch sw(SwitchOptions::with_ports(2));  // one port to hand out
  ASSERT_TRUE(sw.ok()) << sw.failure();
  // With a single port to hand out, the second and third rounds can succeed only if the round
  // before gave it back.
  for (int round = 0; round < 3; ++round) {
    std::string why;
    auto p = VdePort::open(sw.dir(), "test port", &why, 2000);
    ASSERT_TRUE(p) << "round " << round << ": " << why;
    // The same number each round shows that the freed port itself is handed out again.
    EXPECT_EQ(p->number(), 1);
    EXPECT_EQ(sw.ports_in_use(), 1);
    p.reset();
    // The switch answers a request made while it is full never, even once
    // a port is free: wait until it has seen the port go.
    auto end = std::chrono::steady_clock::now() + 5s;
    while (sw.ports_in_use() > 0 && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(2ms);
    ASSERT_EQ(sw.ports_in_use(), 0) << "the port was not given back";
  }
}

}  // namespace
