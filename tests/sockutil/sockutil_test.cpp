/*
 * Checks the library's low-level helpers on the emulated machine: byte swaps, the tick hook, the
 * tick count, vectors, the environment segment, file reads, byte copies and far pointers. The
 * tests share one machine and one call log, so vectors and the interrupt flag carry over from test
 * to test. Several tests turn interrupts off first, so that finding them on afterwards proves the
 * helper did it. File tests use real temporary files, which the fixture removes.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "code.h"
#include "dos.h"
#include "machine.h"
#include "sockutil.h"

// The library's per-tick work, recorded so the chain order shows.
static std::vector<std::string> g_calls;
// Kept outside the unnamed namespace so that the library's tick handler can link to it by name.
void socklib_do_int1C(void) { g_calls.push_back("socklib"); }

namespace {

pc::Cpu& cpu() { return pc::machine().cpu(); }

TEST(Sockutil, ByteOrderSwapsAndTwiceIsIdentity) {
  // The 16-bit checks use the low word of each value: 0x12345678 gives 0x5678, which must become
  // 0x7856.
  struct {
    uint32 v, swapped32;
  } cases[] = {{0x12345678u, 0x78563412u}, {0, 0}, {0xFF000001u, 0x010000FFu}};
  for (auto c : cases) {
    EXPECT_EQ(socklib_intel32(c.v), c.swapped32);
    EXPECT_EQ(socklib_intel32(socklib_intel32(c.v)), c.v);
    uint16 w = uint16(c.v);
    EXPECT_EQ(socklib_intel16(w), uint16((w >> 8) | (w << 8)));
    EXPECT_EQ(socklib_intel16(socklib_intel16(w)), w);
  }
}

// Has to run ahead of the hook test to mean anything: once a hook has been installed, the saved
// vector is kept and a restore has something to put back.
TEST(Sockutil, RestoreBeforeInstallLeavesTheTickVectorAlone) {
  far_void before = pc::get_vector(0x1C);
  cpu().cli();
  socklib_restore_old_1c_handler();
  EXPECT_TRUE(cpu().interrupts_enabled());
  EXPECT_EQ(pc::get_vector(0x1C), before);
}

TEST(Sockutil, TickHookRunsOurWorkThenThePreviousHandler) {
  // Logs the interrupt flag as it finds it. The plain "previous" expected below therefore also
  // demands that the old handler is entered with interrupts off.
  far_void previous = pc::make_entry([](pc::Regs&) {
    g_calls.push_back(cpu().interrupts_enabled() ? "previous with IF=1" : "previous");
  });
  pc::set_vector(0x1C, previous);
  cpu().cli();
  socklib_init_our_1c_handler();
  EXPECT_TRUE(cpu().interrupts_enabled()) << "returns with interrupts on";
  far_void ours = pc::get_vector(0x1C);
  EXPECT_NE(ours, previous);

  pc::regs().ax = 0x1234;
  pc::int86(0x1C);
  // The log is compared whole and is not cleared, so a tick raised earlier in this process would
  // fail here.
  EXPECT_EQ(g_calls, (std::vector<std::string>{"socklib", "previous"}));
  EXPECT_EQ(pc::regs().ax, 0x1234) << "registers saved and restored";

  socklib_restore_old_1c_handler();
  EXPECT_EQ(pc::get_vector(0x1C), previous);
  socklib_restore_old_1c_handler();  // the saved vector is kept: same again
  EXPECT_EQ(pc::get_vector(0x1C), previous);
}

TEST(Sockutil, GetTicksReadsTheBiosCountAndEnablesInterrupts) {
  pc::machine().memory().poke32(0x46C, 0x000ABCDEu);
  EXPECT_EQ(socklib_get_ticks(), 0x000ABCDEu);
  cpu().cli();
  EXPECT_EQ(socklib_get_ticks(), 0x000ABCDEu);
  EXPECT_TRUE(cpu().interrupts_enabled());
}

TEST(Sockutil, GetvectorGoesThroughDos) {
  far_void h = pc::make_entry([](pc::Regs&) {});
  pc::set_vector(0x66, h);
  EXPECT_EQ(socklib_getvector(0x66), h);
  pc::set_vector(0x66, far_void{0, 0});
  EXPECT_TRUE(socklib_getvector(0x66).is_null());
}

TEST(Sockutil, EnvironmentSegmentFromThePsp) {
  // The environment is a run of NUL-terminated strings closed by an empty one, which is what stops
  // the loop below.
  pc::Dos dos({"NETMASK=255.255.255.0", "MYIP=192.168.7.2"}, "/p/PROG", "");
  uint16 seg = socklib_get_env_segment();
  const char* env = static_cast<const char*>(pc_far_resolve(seg, 0));
  std::vector<std::string> vars;
  for (const char* e = env; *e; e += std::strlen(e) + 1) vars.emplace_back(e);
  EXPECT_EQ(vars, (std::vector<std::string>{"NETMASK=255.255.255.0", "MYIP=192.168.7.2"}));
}

class SockutilFile : public ::testing::Test {
 protected:
  std::string make(const std::string& content) {
    char name[] = "/tmp/sockutil_testXXXXXX";
    int fd = mkstemp(name);
    EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    close(fd);
    files_.push_back(name);
    return name;
  }
  int16 open(const std::string& path) {
    // The path is copied into a member so that the far pointer refers to storage that outlasts the
    // call, even when the caller passes a temporary string.
    std::snprintf(name_, sizeof name_, "%s", path.c_str());
    return socklib_open_file(far_of(name_), 0);
  }
  void TearDown() override {
    for (auto& f : files_) unlink(f.c_str());
  }
  std::vector<std::string> files_;
  char name_[256];
};

TEST_F(SockutilFile, ReadsEveryByteThenMinusOne) {
  // The explicit length keeps the NUL and what follows it. 0xFF must come back as 255, distinct
  // from the -1 that marks the end, and reading past the end must go on giving -1.
  int16 h = open(make(std::string("a\xFF\0z", 4)));
  ASSERT_GE(h, 0);
  std::vector<int> got;
  for (int i = 0; i < 6; ++i) got.push_back(socklib_read_file(h));
  EXPECT_EQ(got, (std::vector<int>{'a', 255, 0, 'z', -1, -1}));
  EXPECT_EQ(socklib_close_file(h), 0);
  EXPECT_EQ(socklib_read_file(h), -1) << "closed handle";
}

TEST_F(SockutilFile, EmptyAndMissingFiles) {
  // An empty file still opens with a valid handle and ends at the first read, while a missing one
  // fails at the open itself.
  int16 h = open(make(""));
  ASSERT_GE(h, 0);
  EXPECT_EQ(socklib_read_file(h), -1);
  socklib_close_file(h);
  EXPECT_EQ(open("/tmp/no-such-sockutil-file.cfg"), -1);
}

TEST(Sockutil, XferByteCopiesOddCountsWholeAndNothingMore) {
  for (uint16 n : {0, 1, 5, 6}) {
    static byte src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    static byte dst[8];
    // No source byte is 0xEE, so a byte written past the count shows: for n = 5, dst holds 1 to 5
    // and then three 0xEE.
    std::memset(dst, 0xEE, sizeof dst);
    socklib_xfer_byte(far_of(static_cast<void*>(dst)), far_of(static_cast<void*>(src)), n);
    for (uint16 i = 0; i < 8; ++i) EXPECT_EQ(dst[i], i < n ? src[i] : 0xEE) << n << " " << i;
  }
}

// Front to back within one buffer: a destination inside the source reads
// bytes it has already copied; one before it reads each byte before it is
// overwritten.
TEST(Sockutil, XferByteOverlapsCopyFrontToBack) {
  // With to = 2 and from = 0, A and B land at 2 and 3, are read again from there for 4 and 5, and
  // A ends at 6; H at 7 is untouched.
  struct Case {
    uint16 to, from, n;
    const char* want;
  } cases[] = {
      {1, 0, 5, "AAAAAAGH"},  // inside the source: the first byte repeats
      {2, 0, 5, "ABABABAH"},  // every second byte: the pair repeats
      {0, 2, 5, "CDEFGFGH"},  // before it: an ordinary move
      {3, 3, 4, "ABCDEFGH"},  // onto itself
  };
  for (const Case& k : cases) {
    static byte buf[9];
    // Nine bytes take in the terminating NUL that the string comparison needs.
    std::memcpy(buf, "ABCDEFGH", 9);
    socklib_xfer_byte(far_of(static_cast<void*>(buf + k.to)),
                      far_of(static_cast<void*>(buf + k.from)), k.n);
    EXPECT_STREQ(reinterpret_cast<char*>(buf), k.want) << k.to << " " << k.from;
  }
}

TEST(Sockutil, FarPointersRoundTrip) {
  static char text[] = "SOCKET.CFG";
  far_text f = far_of(text);
  far_void v = MK_FP(FP_SEG(far_void::cast(f)), FP_OFF(far_void::cast(f)));
  EXPECT_EQ(static_cast<char*>(v.get()), text);
  EXPECT_EQ(far_text::cast(v).get() + 6, far_of(text + 6).get());
  // The offset is given first, then the segment: 0x40 * 16 + 0x6C = 0x46C, the BIOS tick count.
  far_ptr<uint32> bda{0x006C, 0x0040};
  EXPECT_EQ(static_cast<void*>(bda.get()), pc_far_resolve(0, 0x46C));
}

}  // namespace
