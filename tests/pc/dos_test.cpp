/*
 * Exercises the DOS services the way a real-mode program reaches them, by loading registers and
 * issuing INT 21h. Each test builds a pc::Dos and then reads the results from the registers or
 * from emulated memory. The register set is shared, so another call overwrites earlier results,
 * and values needed later, such as a file handle, are copied out first.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include "code.h"
#include "console.h"
#include "dos.h"
#include "wait.h"

namespace {

// AH selects the service and AL carries its parameter; the other registers must be loaded before
// the call.
pc::Regs& dos_call(word ax) {
  pc::regs().ax = ax;
  pc::int86(0x21);
  return pc::regs();
}

// mkstemp() replaces the X's with a unique suffix; the caller must unlink the file.
std::string temp_file(const std::string& content) {
  char name[] = "/tmp/pc_dos_testXXXXXX";
  int fd = mkstemp(name);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
  close(fd);
  return name;
}

TEST(Dos, EnvironmentBlockThroughThePsp) {
  pc::Dos dos({"MYIP=10.0.0.2", "NOEQUALS", "PATH=/bin"}, "/opt/kit/PROG", " /c:2");
  word psp = dos_call(0x6200).bx;
  pc::Memory& m = pc::machine().memory();
  // The PSP keeps the environment's segment at offset 2Ch; shifting the PSP segment left by 4
  // gives its linear address.
  word env = m.peek16((dword(psp) << 4) + 0x2C);
  const char* e = static_cast<const char*>(pc_far_resolve(env, 0));
  EXPECT_STREQ(e, "MYIP=10.0.0.2");
  e += std::strlen(e) + 1;
  // "NOEQUALS" has no '=' and is left out, so PATH comes directly after MYIP.
  EXPECT_STREQ(e, "PATH=/bin");
  e += std::strlen(e) + 1;
  EXPECT_EQ(*e, 0) << "block ends in an empty string";
  // A word of 1, low byte first, stands between the environment and the program's path.
  EXPECT_EQ(e[1], 1);
  EXPECT_EQ(e[2], 0);
  EXPECT_STREQ(e + 3, "/opt/kit/PROG");
  const byte* p = static_cast<const byte*>(pc_far_resolve(psp, 0));
  EXPECT_EQ(p[0], 0xCD);
  // The length byte counts the five characters of " /c:2" but not the carriage return that ends
  // them.
  EXPECT_EQ(p[0x80], 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(p + 0x81), 6), " /c:2\r");
}

TEST(Dos, FilesOpenReadCloseAndTheirErrors) {
  pc::Dos dos({}, "P", "");
  std::string path = temp_file("xy");
  std::string empty = temp_file("");
  static char name[256];
  static byte buf[4];
  auto open = [&](const std::string& n, byte mode) -> pc::Regs& {
    std::snprintf(name, sizeof name, "%s", n.c_str());
    far_text f = far_of(name);
    pc::regs().ds = f.seg;
    pc::regs().dx = f.off;
    return dos_call(word(0x3D00 | mode));
  };
  auto read = [&](word h, word n) -> pc::Regs& {
    far_void b = far_of(static_cast<void*>(buf));
    pc::regs().bx = h;
    pc::regs().cx = n;
    pc::regs().ds = b.seg;
    pc::regs().dx = b.off;
    return dos_call(0x3F00);
  };

  pc::Regs& r = open(path, 0);
  ASSERT_FALSE(r.carry());
  word h = r.ax;
  // Handles 0 to 4 are the DOS standard devices.
  EXPECT_GE(h, 5);
  EXPECT_EQ(read(h, 4).ax, 2);
  EXPECT_EQ(std::memcmp(buf, "xy", 2), 0);
  EXPECT_FALSE(read(h, 1).carry());
  EXPECT_EQ(pc::regs().ax, 0) << "end of file: no bytes, no error";
  pc::regs().bx = h;
  EXPECT_FALSE(dos_call(0x3E00).carry());
  EXPECT_TRUE(read(h, 1).carry()) << "closed";
  EXPECT_EQ(pc::regs().ax, 6);

  word e = open(empty, 0).ax;
  EXPECT_EQ(read(e, 1).ax, 0);
  pc::regs().bx = e;
  dos_call(0x3E00);

  struct Bad {
    std::string name;
    byte mode;
    word error;
  } bad[] = {{"/nonexistent-pc-test-file", 0, 2}, {path, 1, 5}, {path, 2, 5}, {"/tmp", 0, 5}};
  // Error 2 is file not found and 5 is access denied: opening for writing (modes 1 and 2) is
  // refused even though the file exists, and so is a directory.
  for (const Bad& b : bad) {
    pc::Regs& rr = open(b.name, b.mode);
    EXPECT_TRUE(rr.carry()) << b.name;
    EXPECT_EQ(rr.ax, b.error) << b.name;
  }
  unlink(path.c_str());
  unlink(empty.c_str());
}

TEST(Dos, VectorsThroughDos) {
  pc::Dos dos({}, "P", "");
  far_void h = pc::make_entry([](pc::Regs&) {});
  pc::regs().ds = h.seg;
  pc::regs().dx = h.off;
  dos_call(0x2565);
  EXPECT_EQ(pc::get_vector(0x65), h);
  pc::Regs& r = dos_call(0x3565);
  EXPECT_EQ(r.es, h.seg);
  EXPECT_EQ(r.bx, h.off);
  pc::set_vector(0x65, far_void{0, 0});
}

TEST(Dos, BreakRunsAHookedInt23OnceAtTheNextDosCall) {
  pc::Dos dos({}, "P", "");
  int runs = 0;
  bool enabled = false;
  far_void hook = pc::make_entry([&](pc::Regs& r) {
    runs++;
    enabled = pc::break_cause() == SIGTERM;
    r.set_carry(false);  // go on
  });
  pc::set_vector(0x23, hook);
  pc::request_break(SIGTERM);
  dos_call(0x3000);
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(enabled);
  // AH=30h returns the DOS major version in AL, so a 5 shows that the service went on after the
  // hook cleared carry.
  EXPECT_EQ(pc::regs().al(), 5) << "the call itself still ran";
  dos_call(0x3000);
  EXPECT_EQ(runs, 1);
}

TEST(DosDeathTest, DefaultBreakHandlerExits) {
  // This style runs the test binary afresh for the child with only this test, so no INT 23h hook
  // from another test is installed there.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        pc::Dos dos({}, "P", "");
        pc::request_break(SIGINT);
        pc::dos_idle();
      },
      ::testing::ExitedWithCode(128 + SIGINT), "");
}

}  // namespace
