// What the compiler cannot check about the shared headers: the kit's error
// numbers win over the C library's whatever the include order, while the
// standard library's own inline code keeps the host's numbers.
#include <cerrno>

namespace {
// The host's values, taken before the kit's header redefines the names.
constexpr int kHostTimedOut = ETIMEDOUT;
constexpr int kHostWouldBlock = EWOULDBLOCK;
constexpr int kHostInvalid = EINVAL;
}  // namespace

#include "socket.h"

// Included again after it, directly and through other standard headers.
#include <errno.h>

#include <cerrno>
#include <chrono>
#include <semaphore>
#include <string>
#include <system_error>

#include "api.h"
#include "socklib.h"

#include <gtest/gtest.h>

namespace {

struct ErrorName {
  const char* name;
  int value;
  int expected;
};

TEST(SocketHeader, ErrorCodesHaveTheKitsNumbers) {
  const ErrorName table[] = {
      {"EFAULT", EFAULT, 14},
      {"EINVAL", EINVAL, 22},
      {"EWOULDBLOCK", EWOULDBLOCK, 35},
      {"ENOTSOCK", ENOTSOCK, 38},
      {"EDESTADDRREQ", EDESTADDRREQ, 39},
      {"EMSGSIZE", EMSGSIZE, 40},
      {"ENOPROTOOPT", ENOPROTOOPT, 42},
      {"ESOCKTNOSUPPORT", ESOCKTNOSUPPORT, 44},
      {"EOPNOTSUPP", EOPNOTSUPP, 45},
      {"EAFNOSUPPORT", EAFNOSUPPORT, 47},
      {"EADDRINUSE", EADDRINUSE, 48},
      {"ENETDOWN", ENETDOWN, 50},
      {"ECONNRESET", ECONNRESET, 54},
      {"ENOBUFS", ENOBUFS, 55},
      {"EISCONN", EISCONN, 56},
      {"ENOTCONN", ENOTCONN, 57},
      {"ETIMEDOUT", ETIMEDOUT, 60},
      {"ECONFIGFILE", ECONFIGFILE, 94},
      {"ESMALLBLOCK", ESMALLBLOCK, 95},
      {"ENOBLOCK", ENOBLOCK, 96},
      {"EALREADYOPEN", EALREADYOPEN, 97},
      {"ENOSOCKREC", ENOSOCKREC, 98},
      {"ENOTOPEN", ENOTOPEN, 99},
  };
  for (const ErrorName& e : table) {
    EXPECT_EQ(e.value, e.expected) << e.name;
  }
}

TEST(SocketHeader, StandardLibraryKeepsTheHostsNumbers) {
  // errc and the inline code of the threading headers were compiled before
  // the redefinition, so they still mean what the C library reports.
  EXPECT_EQ(static_cast<int>(std::errc::timed_out), kHostTimedOut);
  EXPECT_EQ(static_cast<int>(std::errc::operation_would_block),
            kHostWouldBlock);
  EXPECT_EQ(static_cast<int>(std::errc::invalid_argument), kHostInvalid);

  // A timed wait that runs out sees the host's ETIMEDOUT from the kernel;
  // compiled against the kit's 60 it would throw instead of returning.
  std::binary_semaphore sem(0);
  EXPECT_FALSE(sem.try_acquire_for(std::chrono::milliseconds(2)));
}

TEST(SocketHeader, InAddrViewsShareTheBytes) {
  in_addr a{};
  a.s_b1 = 192;
  a.s_b2 = 168;
  a.s_b3 = 0;
  a.s_b4 = 1;
  const uint8* bytes = reinterpret_cast<const uint8*>(&a);
  EXPECT_EQ(bytes[0], 192);
  EXPECT_EQ(bytes[3], 1);
  EXPECT_EQ(a.S_addr, a.s_addr);
  EXPECT_EQ(a.s_w1, 0xA8C0);  // little-endian word of 192, 168
  EXPECT_EQ(a.S_addr, 0x0100A8C0u);
}

}  // namespace
