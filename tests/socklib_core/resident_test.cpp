// The library starts and ends on the real resident stack with the example
// SOCKET.CFG, and the file's settings reach the stack.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "core_fixture.h"
#include "machine.h"

std::unique_ptr<pc::Component> load_resident_stack();

namespace {

TEST(Resident, OpensAndClosesWithTheExampleConfiguration) {
  for (const char* v : {"MYIP", "REMIP", "NETMASK"}) unsetenv(v);
  core::reset_library();
  std::unique_ptr<pc::Component> stack = load_resident_stack();
  ASSERT_TRUE(stack) << "stack did not load";
  core::ConfigDir dir(nullptr);
  std::filesystem::copy_file(EXAMPLE_SOCKET_CFG, "SOCKET.CFG");

  ASSERT_EQ(open_sock_lib(core::block(), 10000), 4) << global_socket_error;
  shared_set(tcp_api_inuse, 1);
  const uint8* ip = get_ip_config(1).get();
  EXPECT_EQ(ip[0], 10);
  EXPECT_EQ(ip[1], 0);
  EXPECT_EQ(ip[2], 2);
  EXPECT_EQ(ip[3], 15);
  const uint8* gw = get_ip_config(3).get();
  EXPECT_EQ(gw[3], 2);
  shared_set(tcp_api_inuse, 0);
  EXPECT_EQ(close_sock_lib(), 0);
  core::reset_library();
}

}  // namespace
